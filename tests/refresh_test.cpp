/*
 * Runs the client's commands against test brokers and checks exit status, both output streams, the
 * requests that arrived and the session file left behind. A typical case logs in, installs a
 * canned reply for one method and path, then runs targets or revoke, since both commands start
 * from the session that login saved. Later cases repeat the exchange over TLS, a CONNECT proxy, a
 * small SOCKS5 proxy defined here and an HTTP/2 file server. The canned replies must be installed
 * after login and before the command that is meant to meet them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "broker_fixture.h"
#include "refresh.h"

namespace kst::test {
namespace {

using testbroker::Reply;

// Adds nothing to BrokerTest beyond a suite name. The fixture's default broker speaks plain HTTP,
// which the SOCKS5 test relies on when it builds its URL.
class RefreshTest : public BrokerTest {};

TEST_F(RefreshTest, TargetsRefreshesAndPrints) {
  broker().addTarget(kTargetSSH, 0);
  broker().addTarget(kTargetGateway, 0);
  broker().addLab(kLab, kLab);
  login();
  // Login has already sent requests, so this count lets requestsSince() pick out just those of the
  // command under test.
  const std::size_t before = broker().requests().size();

  RunResult r = run({"targets", "ignored", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each row has six tab-separated fields. A target without a node number still prints "node -",
  // so the columns after it keep their places.
  EXPECT_EQ(r.out,
            "t-ssh\tsrv1\tssh\tnode 3\t/Shared/lab1.unl\tlinux\n"
            "t-gw\tgw\teve-console\tnode -\t/Shared/lab1.unl\tvyos\n");
  auto reqs = requestsSince(before);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/session");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The token after the prefix is left unchecked.
  EXPECT_EQ(reqs[0].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(reqs[0].hasHeader("content-type"));
  EXPECT_FALSE(reqs[0].hasHeader("accept"));

  r = run({"targets", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the start is compared, because the expiry that follows depends on when the broker issued
  // the session.
  EXPECT_EQ(r.out.rfind(R"({"ok":true,"username":"alice","expires_at":)", 0),
            0u);
  EXPECT_NE(r.out.find(R"("labs":[{"id":"l1","name":"lab1","node_count":4,)"),
            std::string::npos);
}

// The body is decoded before the status counts. A 500 carrying valid JSON reads as an expired
// session, while a 500 carrying HTML reads as an invalid response. A string where expires_at needs
// a number fails the decode, so that case is invalid even with status 200 and ok true.
TEST_F(RefreshTest, ReplyRules) {
  login();
  struct Case {
    int status;
    std::string body;
    std::string wantErr;
  };
  const std::string expired = "session expired; run kst-connect login";
  const Case cases[] = {
      {201, R"({"ok":true,"expires_at":4102444800})", expired},
      {500, R"({"ok":true})", expired},
      {200, R"({"ok":false})", expired},
      {500, "<html>oops</html>", "broker returned an invalid response"},
      {200, R"({"ok":true,"expires_at":"soon"})",
       "broker returned an invalid response"},
  };
  // A failed refresh must leave the file byte for byte as login wrote it. That is also why one
  // login serves every case in the loop.
  const std::string saved = readFile(sessionFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    broker().reply("GET", "/v1/session", Reply{c.status, c.body});
    RunResult r = run({"targets"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    EXPECT_EQ(readFile(sessionFile()), saved);
  }
}

TEST_F(RefreshTest, MinimalReplyKeepsNameAndTokenButEmptiesLists) {
  broker().addTarget(kTargetSSH, 0);
  login();
  // The reply has an empty username, a token, and neither an expiry nor lists. The empty name must
  // not replace "alice" and the token must not be stored, but the absent expiry and lists do
  // overwrite the saved ones, as 0 and null.
  broker().reply("GET", "/v1/session",
                 Reply{200, R"({"ok":true,"username":"","token":"other"})"});
  RunResult r = run({"targets"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No running lab targets are available.\n");
  const std::string file = readFile(sessionFile());
  EXPECT_NE(file.find("\"username\": \"alice\""), std::string::npos);
  EXPECT_EQ(file.find("other"), std::string::npos);
  EXPECT_NE(file.find("\"expires_at\": 0,\n  \"targets\": null,\n  \"labs\": null"),
            std::string::npos)
      << file;
  // The first run saved an expiry of 0, which counts as past, so this run asks for a new login.
  r = run({"targets"});
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");

  login();
  broker().reply("GET", "/v1/session",
                 Reply{200, R"({"ok":true,"username":"bob","expires_at":4102444800})"});
  // A username that is not empty does replace the saved one. Lists missing from the reply are left
  // out of the JSON output, although the session file writes them as null.
  r = run({"targets", "--json"});
  EXPECT_EQ(r.out, R"({"ok":true,"username":"bob","expires_at":4102444800})" "\n");
}

TEST_F(RefreshTest, ServerOverrideIsKeptOnlyAfterASuccessfulRefresh) {
  login();
  const std::string original = broker().url();
  testbroker::TestBroker other;
  other.reply("GET", "/v1/session", Reply{200, R"({"ok":true,"expires_at":4102444800})"});

  // Surrounding spaces and trailing slashes are dropped before the address is used and saved. The
  // search below includes the closing quote, so a leftover slash would fail it.
  RunResult r = run({"targets", "--server", " " + other.url() + "/// "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(sessionFile()).find("\"server\": \"" + other.url() + "\""),
            std::string::npos);

  other.reply("GET", "/v1/session", Reply{401, R"({"ok":false})"});
  r = run({"targets", "--server", original});
  EXPECT_EQ(r.status, 0) << r.err;  // the original broker still knows alice
  // The run before this one succeeded and put the original address back in the file. This one is
  // refused with 401, so the original address must still be there afterwards.
  r = run({"targets", "--server", other.url()});
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
  EXPECT_NE(readFile(sessionFile()).find("\"server\": \"" + original + "\""),
            std::string::npos);

  // A blank value is an error of its own and does not fall back to the saved server.
  r = run({"targets", "--server", "   "});
  EXPECT_EQ(r.err, "kst-connect: server URL is required\n");
  r = run({"targets", "--server", "ftp://x"});
  EXPECT_EQ(r.err, "kst-connect: server URL must be an http or https URL\n");
}

// Two things are wrong at once here: no session is saved and the URL has an unusable scheme. The
// session is checked first, and the command stops before sending a request.
TEST_F(RefreshTest, SessionErrorsComeBeforeTheServerFlag) {
  RunResult r = run({"targets", "--server", "ftp://x"});
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(RefreshTest, Revoke) {
  login();
  RunResult r = run({"revoke"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local session revoked.\n");
  // The local file goes once the broker has answered 200. The refused revoke further down keeps
  // it.
  EXPECT_FALSE(fileExists(sessionFile()));
  auto reqs = broker().requests();
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/v1/session/revoke");
  EXPECT_FALSE(reqs.back().hasHeader("content-type"));
  EXPECT_EQ(reqs.back().body, "");

  // With the file gone the message is "not logged in", not "session expired".
  r = run({"revoke"});
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");

  login();
  // 204 is a success status in HTTP, yet it is refused here. The session file stays, so the user
  // can try again.
  broker().reply("POST", "/v1/session/revoke", Reply{204, ""});
  r = run({"revoke", "--json"});
  EXPECT_EQ(r.err, "kst-connect: broker rejected the revoke request\n");
  EXPECT_TRUE(fileExists(sessionFile()));

  // No new login is needed, because the refused revoke kept the session. With status 200 the body
  // does not matter, even when it is not JSON.
  broker().reply("POST", "/v1/session/revoke", Reply{200, "not json at all"});
  r = run({"revoke", "--json"});
  EXPECT_EQ(r.out, R"({"ok":true,"revoked":true})" "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(RevokeReply, OnlyStatus200IsAccepted) {
  const std::string rejected = "broker rejected the revoke request";
  const std::pair<int, std::string> cases[] = {
      {200, ""}, {201, rejected}, {204, rejected}, {401, rejected},
      {500, rejected},
  };
  for (const auto& [status, wantErr] : cases) {
    SCOPED_TRACE(status);
    const Status err = revokeReplyError(status);
    // An empty Status means success, so the message is read only when there is an error to read it
    // from.
    EXPECT_EQ(err ? message(*err) : "", wantErr);
  }
}

TEST_F(RefreshTest, ExpiredSessionIsNotSent) {
  // The file is written by hand with an expiry long past, because a login would save a current
  // one. The broker must see no request from either command, so the expiry is judged from the file
  // alone.
  writeFile(sessionFile(), "{\"server\":\"" + broker().url() +
                               "\",\"token\":\"t\",\"expires_at\":1}");
  for (const char* cmd : {"targets", "revoke"}) {
    RunResult r = run({cmd});
    EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
  }
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(RefreshTest, BodyThatKeepsStreamingAfterItsValueDoesNotHold) {
  login();
  // The JSON value is complete but the broker keeps sending after it. The client has to stop
  // reading at the closing brace; if it waited for the end of the body, the run would hit the
  // limit set below.
  Reply endless{200, R"({"ok":true,"expires_at":4102444800})"};
  endless.endless = true;
  broker().reply("GET", "/v1/session", endless);
  RunResult r = runBinary({"targets"}, [&] {
    RunOptions o = options();
    o.timeoutSeconds = 10;  // well under the 15 s the client would allow
    return o;
  }());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(RefreshTest, RedirectsAreFollowedWithTheRightMethod) {
  login();
  // 307 keeps the method, so the revoke arrives at the new path as a POST, still with its
  // authorization header.
  Reply moved{307, ""};
  moved.headers = {{"Location", "/v2/session"}};
  broker().reply("POST", "/v1/session/revoke", moved);
  broker().reply("POST", "/v2/session", Reply{200, "{}"});
  RunResult r = run({"revoke"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = broker().requests();
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/v2/session");
  EXPECT_EQ(reqs.back().header("authorization").rfind("Bearer ", 0), 0u);

  // The revoke above removed the session, so each of the next parts needs its own login.
  login();
  // 303 turns the POST into a GET. The broker's normal answer to GET /v1/session has status 200,
  // and that is enough for revoke to succeed.
  Reply seeOther{303, ""};
  seeOther.headers = {{"Location", "/v1/session"}};
  broker().reply("POST", "/v1/session/revoke", seeOther);
  r = run({"revoke"});
  reqs = broker().requests();
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().target, "/v1/session");
  EXPECT_EQ(r.status, 0) << r.err;

  login();
  // The path redirects to itself, so the client gives up after its redirect limit. The user sees
  // the unreachable-broker message, not the one for an invalid response.
  Reply loop{302, ""};
  loop.headers = {{"Location", "/v1/session"}};
  broker().reply("GET", "/v1/session", loop);
  r = run({"targets"});
  EXPECT_EQ(r.err, "kst-connect: could not reach the Kestrova Connect broker\n");
}

TEST_F(RefreshTest, StalledBodyFailsAfterTheTimeOut) {
  if (skipSlow()) GTEST_SKIP() << "slow: 15 s";
  login();
  Reply stalled{200, R"({"ok":true,"expires_at":4102444800})"};
  // Status and headers arrive and only the body stalls, so the failure shows up as an invalid
  // response and not as an unreachable broker.
  stalled.stallBody = true;
  broker().reply("GET", "/v1/session", stalled);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"targets"});
  const double took = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
  // The lower bound proves that the client waited for its 15 s time-out, with half a second of
  // slack. The upper bound leaves room for a busy machine but would catch a second full wait,
  // which would take 30 s.
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 25);
}

// Starts the fixture's broker with TLS on. The client trusts it through SSL_CERT_FILE in the
// environment that options() supplies.
class TlsRefreshTest : public BrokerTest {
 protected:
  TlsRefreshTest() : BrokerTest(true) {}
};

TEST_F(TlsRefreshTest, LoginAndTargetsOverVerifiedTLS) {
  broker().addTarget(kTargetSSH, 0);
  login();
  RunResult r = run({"targets"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("t-ssh\t", 0), 0u);

  // Without the test CA as a trust root the same broker is refused.
  RunOptions o = options();
  o.env.erase("SSL_CERT_FILE");
  // Erasing the file setting alone could leave a default certificate directory in use, so the
  // directory is replaced as well.
  o.env["SSL_CERT_DIR"] = home();
  r = runBinary({"targets"}, o);
  EXPECT_EQ(r.err, "kst-connect: could not reach the Kestrova Connect broker\n");
}

TEST_F(TlsRefreshTest, CertificateForAnotherHostIsRefused) {
  TempDir certs;
  auto files = testbroker::makeTestCertificates(certs.path, "other.example");
  testbroker::Options opts;
  opts.tls = true;
  opts.certFile = files.serverCert;
  opts.keyFile = files.serverKey;
  testbroker::TestBroker wrongName(opts);
  RunOptions o = options(R"({"username":"alice","password":"secret"})");
  // The issuing CA is trusted here, which leaves the host name as the only mismatch: the
  // certificate says other.example and the URL says localhost.
  o.env["SSL_CERT_FILE"] = files.caCert;
  RunResult r = runBinary({"login", "--json", "--server",
                           "https://localhost:" + std::to_string(wrongName.port())},
                          o);
  EXPECT_EQ(r.err, "kst-connect: could not reach the Kestrova Connect broker\n");
  // The handshake fails before any HTTP is sent, so the credentials given on standard input never
  // reach this broker.
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST_F(TlsRefreshTest, ProxyIsUsedForNamedBrokersUnlessNoProxySaysOtherwise) {
  TempDir certs;
  auto files = testbroker::makeTestCertificates(certs.path, "broker.test");
  testbroker::Options opts;
  opts.tls = true;
  opts.certFile = files.serverCert;
  opts.keyFile = files.serverKey;
  testbroker::TestBroker named(opts);
  named.addAccount("alice", "secret");
  testbroker::ConnectProxy proxy;
  const std::string url = "https://broker.test:" + std::to_string(named.port());

  RunOptions o = options();
  o.env["SSL_CERT_FILE"] = files.caCert;
  o.env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  o.input = R"({"username":"alice","password":"secret"})";
  RunResult r = runBinary({"login", "--json", "--server", url}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The proxy is asked for the name and port rather than an address, so the client leaves the
  // lookup to it.
  auto via = proxy.connectTargets();
  ASSERT_EQ(via.size(), 1u);
  EXPECT_EQ(via[0], "broker.test:" + std::to_string(named.port()));

  // The lower-case variable names a different host and the upper-case one names this broker. The
  // login goes direct, so NO_PROXY takes effect even when no_proxy is set.
  o.env["no_proxy"] = "other.example";
  o.env["NO_PROXY"] = "broker.test";
  r = runBinary({"login", "--json", "--server", url}, o);
  // Without the proxy the made-up name does not resolve.
  EXPECT_EQ(r.err, "kst-connect: could not reach the Kestrova Connect broker\n");
  // The count is still the one from the first login, so the second run bypassed the proxy.
  EXPECT_EQ(proxy.connectTargets().size(), 1u);
}

}  // namespace
}  // namespace kst::test

namespace kst::test {
namespace {

// A free loopback port for a server that cannot report its own.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves sin_port at 0, which makes bind choose a free port. getsockname
  // then writes that choice back into this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A SOCKS5 proxy for one connection at a time: no authentication, every
// destination is the broker on loopback, whatever name the client asked for.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(int brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because serve() uses listen_ without a lock, so the socket must be
    // bound and listening by now.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown makes the blocked accept fail, which ends serve(), and join waits
  // for that. The descriptor is closed only afterwards, so its number cannot be reused while the
  // thread still holds it.
  ~Socks5Proxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // Returns a copy under the lock, since the proxy thread may be appending at the same time.
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  // A single read may return fewer bytes than asked for, so this loops until all n have arrived.
  // End of stream or an error before that gives false; n of 0 gives true at once.
  static bool readN(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    for (;;) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    unsigned char b[512];
    // The greeting is a version byte, a count of methods and that many method bytes. A count of
    // 255 still fits, as 2 + 255 is below 512.
    if (!readN(c, b, 2) || b[0] != 5 || !readN(c, b + 2, b[1])) return;
    if (::write(c, "\x05\x00", 2) != 2) return;
    // The first five bytes end with the address type, where 3 means a host name, and the name's
    // length. The name and a two-byte port follow: "broker.test" has 11 characters, so 13 more
    // bytes are read and the port sits in b[16] and b[17].
    if (!readN(c, b, 5) || b[3] != 3 || !readN(c, b + 5, b[4] + 2u)) return;
    const std::string host(reinterpret_cast<char*>(b + 5), b[4]);
    // The port comes high byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    const int port = b[5 + b[4]] << 8 | b[6 + b[4]];
    {
      // The lock covers only the append, so asked() does not have to wait while a connection is
      // being relayed.
      std::lock_guard lock(m_);
      asked_.push_back(host + ":" + std::to_string(port));
    }
    const int up = connectLoopback(brokerPort_);
    if (up < 0) return;
    const unsigned char ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (::write(c, ok, sizeof ok) == sizeof ok) {
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      // Relays both ways until either side closes or fails, or until 20 s pass with no traffic.
      for (bool open = true; open && ::poll(fds, 2, 20000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
          // The r > 0 test must come first: a negative r would become a huge length for the
          // string. 1 - i picks the opposite side.
          open = r > 0 && sendAll(fds[1 - i].fd, std::string(buf, r));
        }
      }
    }
    ::close(up);
  }

  int brokerPort_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

TEST_F(RefreshTest, Socks5ProxyResolvesTheBrokerName) {
  Socks5Proxy proxy(broker().port());
  RunOptions o = options(R"({"username":"alice","password":"secret"})");
  // The name in the URL does not resolve locally, so the login can succeed only if the client
  // hands the name to the proxy unresolved.
  o.env["HTTP_PROXY"] = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  const std::string url =
      "http://broker.test:" + std::to_string(broker().port());
  RunResult r = runBinary({"login", "--json", "--server", url}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{
                               "broker.test:" + std::to_string(broker().port())});
}

// A broker that offers HTTP/2 over TLS: a stock HTTP/2 file server whose
// files are the broker's replies.
TEST(Http2Broker, RepliesAreReadOverHttp2) {
  const char* server = "/usr/sbin/nghttpd";
  if (::access(server, X_OK) != 0) GTEST_SKIP() << "nghttpd is not installed";
  TempDir dir;
  auto files = testbroker::makeTestCertificates(dir.path, "localhost");
  ASSERT_EQ(::mkdir((dir.path + "/www").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path + "/www/v1").c_str(), 0755), 0);
  const std::string reply =
      std::string(R"({"ok":true,"username":"alice","token":"tok-2",)") +
      R"("expires_at":4102444800,"targets":[)" + kTargetSSH + "]}";
  {
    // The file's path under www mirrors the request path, so a GET of /v1/session returns exactly
    // this text.
    std::ofstream f(dir.path + "/www/v1/session");
    f << reply;
  }
  const int port = freePort();
  BackgroundRun h2({server, "-a", "127.0.0.1", "-d", dir.path + "/www",
                    std::to_string(port), files.serverKey, files.serverCert},
                   RunOptions{});
  int fd = -1;
  // Up to 1000 tries with 10 ms between them, so about 10 s at least before giving up. fd stays
  // negative if none succeeds.
  for (int i = 0; i < 1000 && (fd = connectLoopback(port)) < 0; ++i) {
    ::usleep(10000);  // until the server accepts connections
  }
  ASSERT_GE(fd, 0) << "nghttpd did not start: " << h2.err;
  ::close(fd);

  // Login needs a broker that checks a password, which a file server cannot do. It goes to this
  // broker, and only the refresh is sent to h2 through --server.
  testbroker::TestBroker broker;
  broker.addAccount("alice", "secret");
  RunOptions o;
  o.env["HOME"] = dir.path;
  o.env["TMPDIR"] = dir.path;
  o.env["SSL_CERT_FILE"] = files.caCert;
  o.input = R"({"username":"alice","password":"secret"})";
  RunResult r = runBinary({"login", "--json", "--server", broker.url()}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  o.input.clear();
  r = runBinary({"targets", "--server",
                 "https://localhost:" + std::to_string(port)},
                o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The login broker was given no targets, so this row can only come from the file that h2 serves.
  EXPECT_EQ(r.out.rfind("t-ssh\t", 0), 0u) << r.out;
}

}  // namespace
}  // namespace kst::test
