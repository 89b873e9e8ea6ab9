// A broker that speaks HTTP/2 and misbehaves in ways the frame library
// would never let a server of its own do, so the frames are written by
// hand here, over OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "broker_fixture.h"

namespace kst::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string f;
  const std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int i = 3; i >= 0; --i) f += static_cast<char>(stream >> (8 * i));
  return f + payload;
}

constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4, kPushPromise = 0x5;
constexpr std::uint8_t kEndHeaders = 0x4, kAck = 0x1;

// Answers the client's request on stream 1 with nothing but server pushes,
// as fast as the client takes them: each promised stream gets its headers
// and never ends. Its own SETTINGS are acknowledged first, so it is known
// that the client's were read. One connection at a time, until destroyed.
class PushingServer {
 public:
  explicit PushingServer(const testbroker::TlsFiles& files) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, files.serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, files.serverKey.c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen,
           const unsigned char*, unsigned, void*) {
          *out = reinterpret_cast<const unsigned char*>("h2");
          *outlen = 2;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PushingServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  long pushed() const { return pushed_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1 && awaitRequest(ssl)) push(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  // Reads the preface and frames up to the request's HEADERS on stream 1.
  static bool awaitRequest(SSL* ssl) {
    std::string in;
    std::size_t at = 24;  // the client's connection preface
    char buf[4096];
    for (;;) {
      while (in.size() >= at + 9) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
        const std::size_t len = (p[0] << 16) | (p[1] << 8) | p[2];
        if (p[3] == kHeaders && p[8] == 1) return true;
        at += 9 + len;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  void push(SSL* ssl) {
    // GET https://localhost/ from the static table, :status 200 likewise.
    const std::string request = "\x82\x87\x84\x41\x09localhost";
    std::string out =
        frame(kSettings, 0, 0, "") + frame(kSettings, kAck, 0, "");
    for (std::uint32_t id = 2; id < 0x7fffffff; id += 2) {
      std::string promised;
      for (int i = 3; i >= 0; --i) promised += static_cast<char>(id >> (8 * i));
      out += frame(kPushPromise, kEndHeaders, 1, promised + request);
      out += frame(kHeaders, kEndHeaders, id, "\x88");
      if (out.size() < 16384) continue;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
      pushed_ = id / 2;
      out.clear();
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> pushed_{0};
  std::thread thread_;
};

class Http2FaultTest : public BrokerTest {};

TEST_F(Http2FaultTest, ServerPushIsRefusedAndMemoryStaysBounded) {
  TempDir certs;
  const auto files = testbroker::makeTestCertificates(certs.path);
  trustFile_ = files.caCert;
  PushingServer server(files);
  const std::string url = "https://localhost:" + std::to_string(server.port());
  std::filesystem::create_directories(
      std::filesystem::path(sessionFile()).parent_path());
  const std::string session =
      R"({"server":")" + url +
      R"(","username":"alice","token":"tok","expires_at":4102444800})";
  writeFile(sessionFile(), session);
  std::filesystem::permissions(
      sessionFile(),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto start = Clock::now();
  RunResult r = run({"targets"});
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kst-connect: could not reach the Kestrova Connect broker\n");
  // Refused at the first promise, long before the command's deadline.
  EXPECT_LT(seconds, 5) << r.err;
  // The server's count includes what still sits unread in the socket
  // buffers when the client hangs up, which a loaded machine lets grow to
  // tens of thousands; before the fix the same run reached millions.
  EXPECT_LT(server.pushed(), 500000);
  if (residentBoundsApply()) {
    EXPECT_LT(r.peakResidentKiB, 64 * 1024);
  }
  EXPECT_EQ(readFile(sessionFile()), session);
}

}  // namespace
}  // namespace kst::test
