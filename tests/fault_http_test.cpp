// Broker HTTP replies that break off, are not HTTP at all, never end or
// trickle in, against the built binary: each command gives its own message,
// and a failed call leaves the session file as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "broker_fixture.h"
#include "json_reader.h"

namespace kst::test {
namespace {

using testbroker::Reply;
using Clock = std::chrono::steady_clock;

const std::string kValidSession = R"({"ok":true,"expires_at":4102444800})";
const std::string kCredentials = R"({"username":"alice","password":"secret"})";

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

// A reply that trickles a byte a second is stopped by the 15 s request
// time-out.
TEST_F(BrokerReplyFaultTest, TricklingReplyFailsAtTheTimeOut) {
  if (skipSlow()) GTEST_SKIP() << "slow: 15 s";
  const std::string saved = readFile(sessionFile());
  Reply trickle{200, R"({"ok":true,"token":"t2","expires_at":4102444800})"};
  trickle.trickleBytesPerSecond = 1;
  broker().reply("POST", "/v1/session", trickle);
  const auto start = Clock::now();
  RunResult r = run({"login", "--json", "--server", broker().url()},
                    kCredentials);
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 25);
  EXPECT_EQ(readFile(sessionFile()), saved);
  EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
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
  const Case cases[] = {
      // what              framing                          wantErr
      {"header block",     Reply::Framing::headerBlock,     unreachable},
      {"chunk-size line",  Reply::Framing::chunkSizeLine,   invalid},
      {"chunk extension",  Reply::Framing::chunkExtension,  invalid},
      {"trailer",          Reply::Framing::trailer,         invalid},
  };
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
    if (residentBoundsApply()) EXPECT_LT(r.peakResidentKiB, 32 * 1024);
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
  const Case cases[] = {
      // what                       reply         accepted
      {"2 MiB of empty targets", emptyTargets, false},
      {"labs of nodes", nestedLabs, false},
      {"at the cap", atTheCap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.reply.size(), 2u << 20);
    const std::string saved = readFile(sessionFile());
    broker().reply("GET", "/v1/session", Reply{200, c.reply});
    RunResult r = run({"targets"});
    if (residentBoundsApply()) EXPECT_LT(r.peakResidentKiB, 64 * 1024);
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
       "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", conf,
       KST_BINARY, "targets", "--server", "http://broker.invalid.test:1"},
      options());
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kst-connect: could not reach the Kestrova Connect broker\n");
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 20) << "waited for the resolver";
  EXPECT_EQ(readFile(sessionFile()), saved);
}

}  // namespace
}  // namespace kst::test
