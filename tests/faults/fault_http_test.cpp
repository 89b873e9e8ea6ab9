// Broker HTTP replies that break off, are not HTTP at all or never end,
// against the built binary: each command gives its own message,
// and a failed call leaves the session file as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "base/json_reader.h"
#include "broker_fixture.h"
#include "session/broker.h"

namespace kst::test {
namespace {

using testbroker::Reply;
using Clock = std::chrono::steady_clock;

const std::string kValidSession = R"({"ok":true,"expires_at":4102444800})";
const std::string kLoginReply =
    R"({"ok":true,"token":"t2","expires_at":4102444800})";

Reply cutShort(const std::string& body) {
  Reply r{200, body};
  r.announcedLength = 4096;
  return r;
}

// Bytes of another protocol where the status line should be.
Reply garbage() {
  static constexpr char kNoise[] = "\x16\x03\x01\x02\x00\x01\xfc junk\r\n\r\n";
  Reply r;
  r.body = std::string(kNoise, sizeof kNoise - 1);
  r.raw = true;
  return r;
}

// A JSON array that is opened and never closed: the body, then the fill
// over and over.
Reply endlessArray(const std::string& body, const std::string& element) {
  Reply r{200, body};
  r.endless = true;
  for (int i = 0; i < 1000; ++i) r.endlessFill += element + ",";
  return r;
}

class BrokerReplyFaultTest : public BrokerTest {
 protected:
  BrokerReplyFaultTest() {
    broker().addTarget(kTargetSSH, 0);
    broker().addLab(kLab, kLab);
    login();
  }

  std::string sessionDir() const {
    return sessionFile().substr(0, sessionFile().rfind('/'));
  }
};

TEST_F(BrokerReplyFaultTest, CutOrGarbledReplies) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    Reply reply;
    std::string wantErr;  // "" : success
    std::string wantOut;
  };
  const std::string invalid = "broker returned an invalid response";
  const std::string unreachable = "could not reach the Kestrova Connect broker";
  const std::string lab = R"({"ok":true,"lab":{"id":"l1","name":"lab1"}})";
  const std::vector<Case> cases = {
      // args                 call                    reply
      {{"targets"},
       "GET",
       "/v1/session",
       cutShort(R"({"ok":true,"expires_)"),
       invalid,
       ""},
      // Reading stops at the end of the value, before the cut.
      {{"targets"},
       "GET",
       "/v1/session",
       cutShort(kValidSession),
       "",
       "No running lab targets are available.\n"},
      {{"targets"}, "GET", "/v1/session", garbage(), unreachable, ""},
      {{"lab", "--lab", "l1"},
       "GET",
       "/v1/labs/l1",
       cutShort(lab.substr(0, 30)),
       "broker returned an invalid lab topology",
       ""},
      {{"lab", "--lab", "l1"},
       "GET",
       "/v1/labs/l1",
       garbage(),
       unreachable,
       ""},
      {{"routed", "list"},
       "GET",
       "/v1/routed-access",
       cutShort(R"({"ok":true,"routes":[{"devi)"),
       invalid,
       ""},
      {{"login", "--json", "--server", broker().url()},
       "POST",
       "/v1/session",
       cutShort(R"({"ok":true,"token":"t2","exp)"),
       invalid,
       ""},
      {{"login", "--json", "--server", broker().url()},
       "POST",
       "/v1/session",
       garbage(),
       unreachable,
       ""},
      {{"revoke"}, "POST", "/v1/session/revoke", garbage(), unreachable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " for " + c.args[0]);
    const std::string saved = readFile(sessionFile());
    broker().clearReplies();
    broker().reply(c.method, c.path, c.reply);
    RunResult r = run(c.args, c.args[0] == "login" ? kCredentials : "");
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.wantOut);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    if (c.args[0] == "targets" || c.args[0] == "login" ||
        c.args[0] == "revoke") {
      EXPECT_EQ(readFile(sessionFile()), saved);
    }
    EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
  }

  // The revoke reply's body is never read: a cut one is still a revoke.
  broker().clearReplies();
  broker().reply("POST", "/v1/session/revoke", cutShort("{"));
  RunResult r = run({"revoke"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local session revoked.\n");
  EXPECT_FALSE(fileExists(sessionFile()));
}

TEST_F(BrokerReplyFaultTest, EndlessLabReplyStopsAtTheByteLimit) {
  broker().reply("GET", "/v1/labs/l1",
                 endlessArray(R"({"ok":true,"lab":{"id":"l1","nodes":[)",
                              R"({"id":"n","name":"node"})"));
  const auto start = Clock::now();
  RunResult r = run({"lab", "--lab", "l1", "--json"});
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid lab topology\n");
  EXPECT_LT(took, 10) << "stopped by the time-out, not by the limit";
}

// Other replies have a ceiling of their own: an endless array fails long
// before the time-out, with the previous session intact.
TEST_F(BrokerReplyFaultTest, EndlessTargetsReplyStopsAtTheCeiling) {
  const std::string saved = readFile(sessionFile());
  broker().reply("GET", "/v1/session",
                 endlessArray(R"({"ok":true,"targets":[)", R"({"id":"t"})"));
  const auto start = Clock::now();
  RunResult r = run({"targets"});
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
  EXPECT_LT(took, 10) << "stopped by the time-out, not by the ceiling";
  EXPECT_EQ(readFile(sessionFile()), saved);
  EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
}

// Redirects against the built binary: the token, the password and state-
// changing calls stay with the broker's origin. A and B are two brokers on
// one host, S an https broker, and N names A through a proxy
// (http://broker.test:A) so that subdomains can be tried on loopback.
class BrokerRedirectFaultTest : public BrokerTest {
 protected:
  BrokerRedirectFaultTest() {
    broker().addTarget(kTargetSSH, 0);
    tls_ = std::make_unique<testbroker::TestBroker>([] {
      testbroker::Options o;
      o.tls = true;
      return o;
    }());
    tls_->addAccount("alice", "secret");
  }

  enum class From { A, S, N };

  std::string serverFor(From from) const {
    switch (from) {
      case From::A:
        return broker_->url();
      case From::S:
        return tls_->url();
      case From::N:
        return "http://broker.test:" + std::to_string(portA());
    }
    return "";
  }

  RunOptions optionsFor(From from, const std::string& input = "") const {
    RunOptions o = options(input);
    if (from == From::S) o.env["SSL_CERT_FILE"] = tls_->caFile();
    if (from == From::N) {
      o.env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy_.port());
    }
    return o;
  }

  int portA() const { return broker_->port(); }
  int portB() const { return other_.port(); }

  testbroker::TestBroker other_;
  std::unique_ptr<testbroker::TestBroker> tls_;
  testbroker::ConnectProxy proxy_;
};

TEST_F(BrokerRedirectFaultTest, CredentialsAndStateChangesStayWithTheBroker) {
  // The call each command makes that the first broker answers with the
  // redirect.
  struct Call {
    std::vector<std::string> args;
    std::string method, path;
  };
  const std::map<std::string, Call> calls = {
      {"targets", {{"targets"}, "GET", "/v1/session"}},
      {"login", {{"login", "--json", "--server"}, "POST", "/v1/session"}},
      {"revoke", {{"revoke"}, "POST", "/v1/session/revoke"}},
      {"routed remove",
       {{"routed", "remove", "--target", "t-ssh"},
        "DELETE",
        "/v1/routed-access/d-ssh"}},
  };
  const std::string a = broker().url() + "/moved";
  const std::string b = other_.url() + "/moved";
  const std::string subA =
      "http://a.broker.test:" + std::to_string(portA()) + "/moved";
  const std::string subB =
      "http://a.broker.test:" + std::to_string(portB()) + "/moved";
  const std::string plainB =
      "http://localhost:" + std::to_string(portB()) + "/moved";
  struct Case {
    From from;
    std::string command;
    int status;
    std::string location;
    bool toB;  // the location leads to B, else to A
    bool followed, withToken, withBody;
    std::string arrivesAs;  // the method the followed request has
  };
  // clang-format off
  const Case cases[] = {
      // from  command          status location toB followed token body method
      {From::A, "targets", 302, a, false, true, true, false, "GET"},
      {From::A, "targets", 302, b, true, true, false, false, "GET"},
      {From::N, "targets", 302, subA, false, true, true, false, "GET"},
      {From::N, "targets", 301, subB, true, true, false, false, "GET"},
      // https to http: never, token or not.
      {From::S, "targets", 302, plainB, true, false, false, false, ""},
      // The password goes again within the origin only.
      {From::A, "login", 308, "/moved", false, true, false, true, "POST"},
      {From::A, "login", 307, b, true, false, false, false, ""},
      // A success from elsewhere would report a change the broker never
      // made.
      {From::A, "revoke", 302, b, true, false, false, false, ""},
      {From::A, "routed remove", 307, b, true, false, false, false, ""},
      // Within the origin 307 keeps the method and 303 makes it a GET.
      {From::A, "revoke", 307, "/moved", false, true, true, false, "POST"},
      {From::A, "revoke", 303, "/moved", false, true, true, false, "GET"},
      // Back to the call itself until the hops run out.
      {From::A, "targets", 302, "/v1/session", false, false, false, false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " -> " + std::to_string(c.status) + " " +
                 c.location);
    const Call& call = calls.at(c.command);
    broker().clearReplies();
    RunResult r = runBinary({"login", "--json", "--server", serverFor(c.from)},
                            optionsFor(c.from, kCredentials));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string saved = readFile(sessionFile());

    Reply redirect{c.status, ""};
    redirect.headers = {{"Location", c.location}};
    (c.from == From::S ? *tls_ : broker())
        .reply(call.method, call.path, redirect);
    for (testbroker::TestBroker* t : {&broker(), &other_}) {
      t->reply("GET", "/moved", Reply{200, kValidSession});
      t->reply("POST", "/moved", Reply{200, kLoginReply});
      t->reply("DELETE", "/moved", Reply{200, R"({"ok":true})"});
    }
    testbroker::TestBroker& dest = c.toB ? other_ : broker();
    const std::size_t seen = dest.requests().size();

    std::vector<std::string> args = call.args;
    if (c.command == "login") args.push_back(serverFor(c.from));
    r = runBinary(args, optionsFor(c.from, kCredentials));

    std::vector<testbroker::Request> arrived;
    const auto all = dest.requests();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].target == "/moved") arrived.push_back(all[i]);
    }
    if (!c.followed) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "kst-connect: could not reach the Kestrova Connect broker\n");
      EXPECT_TRUE(arrived.empty()) << "the redirect was followed";
      EXPECT_EQ(readFile(sessionFile()), saved);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, c.arrivesAs);
    EXPECT_EQ(arrived[0].hasHeader("authorization"), c.withToken);
    EXPECT_EQ(arrived[0].body.find("secret") != std::string::npos, c.withBody);
  }
}

// Header values come from the broker (the token it issued) and the session
// file. Whatever they hold, no control byte reaches the wire, where it could
// end a header line and start headers or a request of its own.
TEST(BrokerHeaderFaultTest, ControlBytesInAHeaderValueAreNeverSent) {
  testbroker::TestBroker broker;
  struct Case {
    std::string token;
    bool sent;
  };
  // clang-format off
  const Case cases[] = {
      // bearer token                                   sent
      {"t1\r\nX-Injected: 1", false},
      {"t1\r\n\r\nGET /v1/session/revoke HTTP/1.1", false},
      {"t1\nX-Injected: 1", false},
      {std::string("t1\0x", 4), false},
      {"t1\x1b[2J", false},
      {"t1\x7f", false},
      {"t1\tx", true},
      {"t1\xC3\xA9", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    const std::size_t seen = broker.requests().size();
    int status = 0;
    Status err = brokerCall(
        BrokerRequest{"GET", broker.url() + "/v1/session", c.token, {}},
        nullptr, &status);
    const auto all = broker.requests();
    if (!c.sent) {
      ASSERT_TRUE(err);
      EXPECT_EQ(message(*err), "could not reach the Kestrova Connect broker");
      EXPECT_EQ(all.size(), seen);
      continue;
    }
    EXPECT_FALSE(err);
    ASSERT_EQ(all.size(), seen + 1);
    EXPECT_EQ(all.back().header("authorization"), "Bearer " + c.token);
  }
}

// A broker URL may hold a blank or other bytes a request line cannot carry:
// every request for it, the tunnel's upgrade included, names the path in
// its escaped form, with the escapes it already had.
TEST_F(BrokerReplyFaultTest, ServerPathIsEscapedOnTheRequestLine) {
  struct Case {
    std::string typed, wire;
  };
  // clang-format off
  const Case cases[] = {
      // path typed after the host   path on the wire
      {"/a b", "/a%20b"},
      {"/x%2Fy z\xC3\xA9", "/x%2Fy%20z%C3%A9"},
  };
  // clang-format on
  const std::string refreshed = std::string(R"({"ok":true,)") +
                                R"("expires_at":4102444800,"targets":[)" +
                                kTargetSSH + "]}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    broker().clearReplies();
    broker().reply("POST", c.wire + "/v1/session", Reply{200, kLoginReply});
    broker().reply("GET", c.wire + "/v1/session", Reply{200, refreshed});
    const std::size_t seen = broker().requests().size();
    RunResult r = run({"login", "--json", "--server", broker().url() + c.typed},
                      kCredentials);
    ASSERT_EQ(r.status, 0) << r.err;
    // The broker has no tunnel under that path: the probe fails after the
    // upgrade request has been read.
    run({"probe", "--target", "t-ssh"});
    std::vector<std::string> got;
    for (const auto& req : requestsSince(seen)) {
      got.push_back(req.method + " " + req.target);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"POST " + c.wire + "/v1/session",
                                             "GET " + c.wire + "/v1/session",
                                             "GET " + c.wire + "/v1/tunnel"}));
  }

  // Through a proxy the target names the whole URL, but never its user
  // information, which is not the proxy's to see.
  testbroker::ConnectProxy proxy;
  RunOptions o = options(kCredentials);
  o.env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string named = "broker.test:" + std::to_string(broker().port());
  runBinary({"login", "--json", "--server", "http://u:pw@" + named + "/a b"},
            o);
  EXPECT_EQ(proxy.connectTargets(),
            std::vector<std::string>{"http://" + named + "/a%20b/v1/session"});
}

// Every part of the framing that the reader keeps until it ends is bounded,
// so a peer that never ends one fails the call at once, with memory flat,
// instead of growing the client until the time-out.
TEST_F(BrokerReplyFaultTest, EndlessFramingFailsAtItsBound) {
  struct Case {
    const char* what;
    Reply::Framing framing;
    std::string wantErr;
  };
  const std::string unreachable = "could not reach the Kestrova Connect broker";
  const std::string invalid = "broker returned an invalid response";
  // clang-format off
  const Case cases[] = {
      // what              framing                          wantErr
      {"header block",     Reply::Framing::headerBlock,     unreachable},
      {"chunk-size line",  Reply::Framing::chunkSizeLine,   invalid},
      {"chunk extension",  Reply::Framing::chunkExtension,  invalid},
      {"trailer",          Reply::Framing::trailer,         invalid},
  };
  // clang-format on
  const std::string saved = readFile(sessionFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value still open, so that only the framing can end the reading.
    Reply reply{200, R"({"ok":true,)"};
    reply.endlessFraming = c.framing;
    broker().reply("GET", "/v1/session", reply);
    const auto start = Clock::now();
    RunResult r = run({"targets"});
    const double took =
        std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    EXPECT_LT(took, 5) << "stopped by the time-out, not by a bound";
    if (residentBoundsApply()) {
      EXPECT_LT(r.peakResidentKiB, 32 * 1024);
    }
    EXPECT_EQ(readFile(sessionFile()), saved);
  }
}

// Tiny list elements each decode into a whole record and some two hundred
// bytes of session file: a list cap keeps any reply under the ceiling small
// in memory and on disk.
TEST_F(BrokerReplyFaultTest, ManyEmptyRecordsStayWithinMemoryAndFileBounds) {
  const std::string head = R"({"ok":true,"expires_at":4102444800,)";
  // Empty records up to the byte ceiling, then the closing brackets.
  std::string emptyTargets = head + R"("targets":[)";
  while (emptyTargets.size() < (2u << 20) - 8) emptyTargets += "{},";
  emptyTargets += "{}]}";
  // Under the cap in every list, over it in all of them together.
  std::string nodes = R"({"nodes":[)";
  for (std::size_t i = 0; i < kMaxListElements / 2; ++i) nodes += "{},";
  nodes += "{}]}";
  const std::string nestedLabs =
      head + R"("labs":[)" + nodes + "," + nodes + "," + nodes + "]}";
  // As many records as are accepted, the rest of the ceiling taken by
  // characters that the session file writes escaped, six bytes each.
  std::string atTheCap = head + R"("targets":[)";
  for (std::size_t i = 1; i < kMaxListElements; ++i) atTheCap += "{},";
  atTheCap += R"({"name":")";
  atTheCap += std::string((2u << 20) - atTheCap.size() - 4, '<') + R"("}]})";

  struct Case {
    const char* what;
    const std::string& reply;
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      // what                       reply         accepted
      {"2 MiB of empty targets", emptyTargets, false},
      {"labs of nodes", nestedLabs, false},
      {"at the cap", atTheCap, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.reply.size(), 2u << 20);
    const std::string saved = readFile(sessionFile());
    broker().reply("GET", "/v1/session", Reply{200, c.reply});
    RunResult r = run({"targets"});
    if (residentBoundsApply()) {
      EXPECT_LT(r.peakResidentKiB, 64 * 1024);
    }
    const std::string file = readFile(sessionFile());
    EXPECT_LT(file.size(), 16u << 20);
    EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
    // Not EXPECT_EQ: a diff of two such files would take gigabytes.
    EXPECT_TRUE(file == saved) << "the session file changed";
  }
}

// A UDP socket on a loopback address that takes name queries and never
// answers them.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 53 is the only one a resolver configuration can name; the
    // address varies, so that parallel runs do not collide.
    for (int i = 0; fd_ >= 0 && i < 64; ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      address_ = "127.53." + std::to_string((getpid() + i) % 250 + 1) + ".1";
      inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        bound_ = true;
        return;
      }
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string address_;
};

// The name look-up counts against the request's time-out: a name server
// that never answers ends the command at 15 s, not when the system's
// resolver gives up. The binary runs in a mount namespace of its own that
// points the resolver at the silent server.
TEST_F(BrokerReplyFaultTest, NameServerThatNeverAnswers) {
  if (skipSlow()) GTEST_SKIP() << "slow: 15 s";
  SilentNameServer dns;
  if (!dns.bound()) GTEST_SKIP() << "cannot bind a loopback port 53";
  if (runProgram({"unshare", "-m", "true"}).status != 0) {
    GTEST_SKIP() << "cannot make a mount namespace (needs root)";
  }
  const std::string conf = home() + "/resolv.conf";
  writeFile(conf, "nameserver " + dns.address() +
                      "\noptions timeout:30 attempts:1\n");
  const std::string saved = readFile(sessionFile());
  const auto start = Clock::now();
  RunResult r = runProgram(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", conf, KST_BINARY,
       "targets", "--server", "http://broker.invalid.test:1"},
      options());
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kst-connect: could not reach the Kestrova Connect broker\n");
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 20) << "waited for the resolver";
  EXPECT_EQ(readFile(sessionFile()), saved);
}

}  // namespace
}  // namespace kst::test
