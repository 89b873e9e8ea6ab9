#include "hostile_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kst::test {

HostileTlsServer::HostileTlsServer(const std::string& certFile,
                                   const std::string& keyFile, Options options)
    : options_(options) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return;
  SSL_CTX_set_min_proto_version(ctx_, options.version);
  SSL_CTX_set_max_proto_version(ctx_, options.version);
  // Tickets only when the test sends one.
  SSL_CTX_set_num_tickets(ctx_, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  if (options.socketBuffer > 0) {
    for (int opt : {SO_SNDBUF, SO_RCVBUF})
      setsockopt(listener_, SOL_SOCKET, opt, &options.socketBuffer,
                 sizeof options.socketBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
}

HostileTlsServer::~HostileTlsServer() {
  close();
  if (listener_ >= 0) ::close(listener_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool HostileTlsServer::accept() {
  if (ctx_ == nullptr || port_ == 0) return false;
  fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  if (options_.sendTimeoutMs > 0) {
    timeval tv{options_.sendTimeoutMs / 1000,
               (options_.sendTimeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) return false;
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    collect();
    if (!flush()) return false;
    if (r == 1) return true;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive())
      return false;
  }
}

void HostileTlsServer::collect() {
  char buf[16384];
  int n = 0;
  while ((n = BIO_read(out_, buf, sizeof buf)) > 0) queued_.append(buf, n);
}

bool HostileTlsServer::receive() {
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  BIO_write(in_, buf, static_cast<int>(n));
  return true;
}

void HostileTlsServer::data(const std::string& bytes) {
  std::size_t n = 0;
  SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  collect();
}

void HostileTlsServer::keyUpdate(bool requested) {
  SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED
                                 : SSL_KEY_UPDATE_NOT_REQUESTED);
  SSL_do_handshake(ssl_);
  collect();
}

void HostileTlsServer::ticket() {
  SSL_new_session_ticket(ssl_);
  SSL_do_handshake(ssl_);
  collect();
}

void HostileTlsServer::helloRequest() {
  SSL_renegotiate(ssl_);
  SSL_do_handshake(ssl_);
  ERR_clear_error();
  collect();
}

void HostileTlsServer::raw(const std::string& bytes) { queued_ += bytes; }

bool HostileTlsServer::flush() {
  std::size_t at = 0;
  while (at < queued_.size()) {
    const ssize_t n =
        ::send(fd_, queued_.data() + at, queued_.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      queued_.erase(0, at);
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  queued_.clear();
  return true;
}

std::string HostileTlsServer::read(std::size_t n) {
  std::string got;
  char buf[16384];
  while (got.size() < n) {
    std::size_t took = 0;
    const int r = SSL_read_ex(ssl_, buf, sizeof buf, &took);
    collect();
    flush();
    if (r == 1) {
      got.append(buf, took);
      continue;
    }
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) break;
  }
  ERR_clear_error();
  return got;
}

void HostileTlsServer::close() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees both memory BIOs
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kst::test
