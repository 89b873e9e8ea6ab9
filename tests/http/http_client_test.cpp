// The HTTP client in process against the test broker and stock servers:
// each step names itself when it fails, TLS checks the peer's name, a
// SOCKS5 proxy resolves the broker's name, and HTTP/2 is read when the
// server chooses it.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "broker_fixture.h"
#include "platform/environment.h"
#include "session/broker.h"
#include "session/records.h"
#include "tls/tls_context.h"

namespace kst::test {
namespace {

using testbroker::Reply;

const BodySink kReadAll = [](std::string_view) { return true; };

std::string failureText(const HttpReply& reply) {
  return reply.failure ? message(*reply.failure) : "";
}

// A free loopback port for a server that cannot report its own.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every step of an exchange that fails says which step and why.
TEST(HttpClient, EachFailedStepNamesItself) {
  testbroker::TestBroker broker;
  const std::string base = broker.url();
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  Reply cut{200, R"({"ok":true,"exp)"};
  cut.announcedLength = 4096;
  broker.reply("GET", "/cut", cut);
  Reply stalled{200, "{}"};
  stalled.stallBody = true;
  broker.reply("GET", "/stall", stalled);
  Reply garbage;
  garbage.body = "\x16\x03\x01 junk\r\n\r\n";
  garbage.raw = true;
  broker.reply("GET", "/garbage", garbage);
  Reply chunkedNonsense{200, "{"};
  chunkedNonsense.endlessFraming = Reply::Framing::chunkSizeLine;
  broker.reply("GET", "/framing", chunkedNonsense);

  struct Case {
    const char* what;
    std::string url, proxy, header;
    std::string want;  // the failure whole, or its start when it ends in ": "
  };
  // clang-format off
  const Case cases[] = {
      // what       url         proxy       header      failure
      {"refused", "http://" + closed + "/", "", "",
       "connect " + closed + ": connection refused"},
      {"bad URL", "http://b example/", "", "",
       R"(parse "http://b example/": invalid character " " in host name)"},
      {"not http", "ftp://127.0.0.1/", "", "", R"(unsupported scheme "ftp")"},
      {"proxy kind", base + "/", "ftp://127.0.0.1:1", "",
       R"(proxy: unsupported scheme "ftp")"},
      {"proxy down", base + "/", "http://" + closed, "",
       "proxy: connect " + closed + ": connection refused"},
      {"proxy refuses CONNECT", "https://b.example/", base, "",
       "proxy CONNECT: status 404"},
      {"not TLS", "https" + base.substr(4) + "/", "", "", "tls handshake: "},
      {"control byte", base + "/", "", "a\r\nb",
       "header X-Test: value holds a control byte"},
      {"not HTTP", base + "/garbage", "", "", "read reply head: "},
      {"cut short", base + "/cut", "", "",
       "read body: connection closed before the body ended"},
      {"bad chunk", base + "/framing", "", "",
       "read body: bad chunked framing"},
      {"stalled", base + "/stall", "", "", "read body: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest req;
    req.method = "GET";
    req.url = c.url;
    req.proxy = c.proxy;
    if (!c.header.empty()) req.headers = {{"X-Test", c.header}};
    req.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    HttpReply reply;
    httpExchange(req, kReadAll, &reply);
    const std::string got = failureText(reply);
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      EXPECT_GT(got.size(), c.want.size()) << "no reason given";
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(reply.bodyEnded);
  }

  // A whole reply leaves nothing behind.
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/v1/labs/none";
  req.headers = {{"Authorization", "Bearer " + broker.issueToken("alice")}};
  req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  HttpReply reply;
  httpExchange(req, kReadAll, &reply);
  EXPECT_EQ(failureText(reply), "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(reply.bodyEnded);
}
// clang-format on

// Sets the broker client up with a CA file of the test's and a time-out
// short enough for the suite.
class BrokerClientTlsTest : public ::testing::Test {
 protected:
  void useTrustRoots(const std::string& caFile) {
    Environment env;
    env.sslCertFile = caFile;
    initBrokerClient(env, std::chrono::milliseconds(5000));
  }
  ~BrokerClientTlsTest() override { initBrokerClient(Environment{}); }
};

// The client offers the TLS 1.3 suites the library's configuration gives,
// AES-128-GCM first.
TEST(ClientTls, OffersTheConfiguredSuitesWithAes128First) {
  auto tls13 = [](SSL_CTX* ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      if (std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
        names.push_back(SSL_CIPHER_get_name(c));
      }
    }
    return names;
  };
  SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(plain, nullptr);
  std::vector<std::string> configured = tls13(plain);
  SSL_CTX_free(plain);
  std::vector<std::string> offered = tls13(clientTlsContext().native_handle());
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), "TLS_AES_128_GCM_SHA256");
  std::sort(configured.begin(), configured.end());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, configured);
}

TEST_F(BrokerClientTlsTest, CertificateForAnotherHostIsRefused) {
  TempDir certs;
  auto files = testbroker::makeTestCertificates(certs.path, "other.example");
  testbroker::TestBroker wrongName(testbroker::tlsOptions(files));
  useTrustRoots(files.caCert);
  int status = 0;
  Status cause;
  Status err = brokerCall(
      BrokerRequest{"POST",
                    "https://localhost:" + std::to_string(wrongName.port()) +
                        "/v1/session",
                    "", R"({"username":"alice","password":"secret"})"},
      nullptr, &status, &cause);
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "could not reach the Kestrova Connect broker");
  ASSERT_TRUE(cause);
  EXPECT_EQ(
      message(*cause).rfind("tls handshake: certificate verify failed", 0), 0u)
      << message(*cause);
  EXPECT_TRUE(wrongName.requests().empty());
}

// A body without a length runs until the connection closes; over TLS only
// the peer's close_notify says it is whole, and a connection that just
// drops has been cut short.
TEST_F(BrokerClientTlsTest, BodyUntilTheCloseIsWholeOnlyWithTheCloseNotify) {
  TempDir certs;
  auto files = testbroker::makeTestCertificates(certs.path);
  testbroker::TestBroker broker(testbroker::tlsOptions(files));
  useTrustRoots(files.caCert);
  Reply whole{200, R"({"ok":true})"};
  whole.untilClose = true;
  whole.closeNotify = true;
  broker.reply("GET", "/whole", whole);
  Reply dropped = whole;
  dropped.closeNotify = false;
  broker.reply("GET", "/dropped", dropped);

  struct Case {
    const char* path;
    std::string failure;
    bool ended;
  };
  const Case cases[] = {
      {"/whole", "", true},
      {"/dropped", "read body: stream truncated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.method = "GET";
    req.url = broker.url() + c.path;
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string body;
    HttpReply reply;
    httpExchange(
        req,
        [&](std::string_view piece) {
          body += piece;
          return true;
        },
        &reply);
    EXPECT_EQ(failureText(reply), c.failure);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.bodyEnded, c.ended);
    EXPECT_EQ(body, R"({"ok":true})");
  }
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
    thread_ = std::thread([this] { serve(); });
  }
  ~Socks5Proxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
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
    if (!readN(c, b, 2) || b[0] != 5 || !readN(c, b + 2, b[1])) return;
    if (::write(c, "\x05\x00", 2) != 2) return;
    if (!readN(c, b, 5) || b[3] != 3 || !readN(c, b + 5, b[4] + 2u)) return;
    const std::string host(reinterpret_cast<char*>(b + 5), b[4]);
    const int port = b[5 + b[4]] << 8 | b[6 + b[4]];
    {
      std::lock_guard lock(m_);
      asked_.push_back(host + ":" + std::to_string(port));
    }
    const int up = connectLoopback(brokerPort_);
    if (up < 0) return;
    const unsigned char ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (::write(c, ok, sizeof ok) == sizeof ok) {
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open && ::poll(fds, 2, 20000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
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

TEST(BrokerClientSocks, Socks5ProxyResolvesTheBrokerName) {
  testbroker::TestBroker broker;
  broker.addAccount("alice", "secret");
  Socks5Proxy proxy(broker.port());
  Environment env;
  env.httpProxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  initBrokerClient(env, std::chrono::milliseconds(5000));
  sessionResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  Status err = brokerCall(
      BrokerRequest{
          "POST",
          "http://broker.test:" + std::to_string(broker.port()) + "/v1/session",
          "", R"({"username":"alice","password":"secret"})"},
      &decoder, &status);
  initBrokerClient(Environment{});
  ASSERT_FALSE(err) << message(*err);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(decoder.state(), JsonStream::State::done);
  EXPECT_FALSE(reply.Token.empty());
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{
                               "broker.test:" + std::to_string(broker.port())});
}

// A broker that offers HTTP/2 over TLS: a stock HTTP/2 file server whose
// files are the broker's replies.
TEST_F(BrokerClientTlsTest, RepliesAreReadOverHttp2) {
  const char* server = "/usr/sbin/nghttpd";
  if (::access(server, X_OK) != 0) GTEST_SKIP() << "nghttpd is not installed";
  TempDir dir;
  auto files = testbroker::makeTestCertificates(dir.path, "localhost");
  ASSERT_EQ(::mkdir((dir.path + "/www").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path + "/www/v1").c_str(), 0755), 0);
  const std::string body =
      std::string(R"({"ok":true,"username":"alice","token":"tok-2",)") +
      R"("expires_at":4102444800,"targets":[)" + kTargetSSH + "]}";
  {
    std::ofstream f(dir.path + "/www/v1/session");
    f << body;
  }
  const int port = freePort();
  BackgroundRun h2({server, "-a", "127.0.0.1", "-d", dir.path + "/www",
                    std::to_string(port), files.serverKey, files.serverCert},
                   RunOptions{});
  int fd = -1;
  for (int i = 0; i < 1000 && (fd = connectLoopback(port)) < 0; ++i) {
    ::usleep(10000);  // until the server accepts connections
  }
  ASSERT_GE(fd, 0) << "nghttpd did not start: " << h2.err;
  ::close(fd);

  useTrustRoots(files.caCert);
  sessionResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  Status cause;
  Status err = brokerCall(
      BrokerRequest{"GET",
                    "https://localhost:" + std::to_string(port) + "/v1/session",
                    "tok-1", std::nullopt},
      &decoder, &status, &cause);
  ASSERT_FALSE(err) << message(*err);
  EXPECT_FALSE(cause) << message(*cause);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(decoder.state(), JsonStream::State::done);
  ASSERT_TRUE(reply.Targets.has_value());
  ASSERT_EQ(reply.Targets->size(), 1u);
  EXPECT_EQ((*reply.Targets)[0].ID, "t-ssh");
}

}  // namespace
}  // namespace kst::test
