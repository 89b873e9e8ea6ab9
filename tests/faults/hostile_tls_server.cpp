/*
 * Runs a blocking TLS endpoint whose records pass through two memory BIOs instead of the socket,
 * so the caller decides when bytes leave. What OpenSSL writes goes from out_ through collect()
 * into queued_, and flush() sends it; what the client sends goes through receive() into in_, and
 * pull() decrypts it into pending_, from which the read methods take it. accept() has to succeed
 * before anything that uses ssl_ is called, and a second accept() drops the current connection
 * unless setAside() has moved it out first.
 */
#include "hostile_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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
  // Set before listen() because accepted sockets inherit these sizes, and the receive buffer has
  // to be known when TCP settles its window scale.
  if (options.socketBuffer > 0) {
    for (int opt : {SO_SNDBUF, SO_RCVBUF})
      setsockopt(listener_, SOL_SOCKET, opt, &options.socketBuffer,
                 sizeof options.socketBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() reads back.
  // port_ stays 0 after a failure, and accept() refuses on that.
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
  close();
  // A client that never comes fails the test instead of hanging it.
  pollfd waiting{listener_, POLLIN, 0};
  if (::poll(&waiting, 1, 20000) != 1) return false;
  fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  if (options_.sendTimeoutMs > 0) {
    // 1500 ms becomes 1 s and 500000 us. A send stalled for longer fails, and flush() then returns
    // false.
    timeval tv{options_.sendTimeoutMs / 1000,
               (options_.sendTimeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) return false;
  // From here ssl_ owns both BIOs. An empty memory BIO asks for a retry rather than reporting the
  // end, so OpenSSL answers SSL_ERROR_WANT_READ when it needs receive().
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    // Sent before the result is looked at: the step that completes the handshake can leave records
    // the client still waits for, and a failing one an alert.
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
  // One write per call, so up to 16384 bytes share a record; serveUntilReady() relies on this to
  // put afterReady beside the ready message.
  SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  collect();
}

void HostileTlsServer::keyUpdate(bool requested) {
  // This only schedules the update; SSL_do_handshake() writes the record, and data queued later is
  // encrypted under the new keys.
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
  // Errors left in the thread's queue would make a later SSL_get_error() misjudge an unrelated
  // call.
  ERR_clear_error();
  collect();
}

// Bypasses OpenSSL, so the bytes go out unencrypted, in order with the real records around them.
void HostileTlsServer::raw(const std::string& bytes) { queued_ += bytes; }

bool HostileTlsServer::flush() {
  std::size_t at = 0;
  while (at < queued_.size()) {
    const ssize_t n =
        ::send(fd_, queued_.data() + at, queued_.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Drops only what was sent, so queued_ begins at the first unsent byte.
      queued_.erase(0, at);
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  queued_.clear();
  return true;
}

bool HostileTlsServer::pull() {
  char buf[16384];
  for (;;) {
    std::size_t took = 0;
    const int r = SSL_read_ex(ssl_, buf, sizeof buf, &took);
    // Reading can itself produce records, such as the answer to a key update, and these must leave
    // before receive() blocks for more.
    collect();
    flush();
    if (r == 1) {
      pending_.append(buf, took);
      return true;
    }
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) {
      ERR_clear_error();
      return false;
    }
  }
}

std::string HostileTlsServer::read(std::size_t n) {
  while (pending_.size() < n && pull()) {
  }
  std::string got = pending_.substr(0, n);
  pending_.erase(0, got.size());
  return got;
}

std::string HostileTlsServer::readHead() {
  std::size_t end = 0;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!pull()) return "";
  }
  // end is where the blank line's four bytes start. Anything that arrived after them stays in
  // pending_ for the next read.
  return read(end + 4);
}

std::string HostileTlsServer::readFrame() {
  const std::string head = read(2);
  if (head.size() < 2) return "";
  // The top bit is the mask flag. Lengths up to 125 stand for themselves, 126 announces two more
  // bytes and 127 eight, highest first: fe 01 00 gives 126, then 256.
  std::size_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    length = 0;
    for (unsigned char c : read(extra)) length = length << 8 | c;
  }
  const std::string mask = read(4);
  std::string payload = read(length);
  if (mask.size() < 4) return "";
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  return payload;
}

std::string HostileTlsServer::frameHeader(int opcode, std::size_t length,
                                          bool final) {
  std::string h(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  // Uses the shortest form: 125 fits in one byte, 300 becomes 7e 01 2c, and 65536 takes 7f and
  // eight bytes.
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xffff) {
    h += '\x7e';
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8)
      h += static_cast<char>((length >> shift) & 0xff);
  }
  return h;
}

HostileTlsServer::Connection HostileTlsServer::setAside() {
  // Connection frees nothing by itself, so the result must return through takeBack(). Clearing the
  // members keeps the next accept(), which calls close(), from freeing what was moved out.
  Connection c{ssl_, in_, out_, fd_, std::move(queued_), std::move(pending_)};
  ssl_ = nullptr;
  in_ = out_ = nullptr;
  fd_ = -1;
  queued_.clear();
  pending_.clear();
  return c;
}

void HostileTlsServer::takeBack(Connection c) {
  close();
  ssl_ = c.ssl;
  in_ = c.in;
  out_ = c.out;
  fd_ = c.fd;
  queued_ = std::move(c.queued);
  pending_ = std::move(c.pending);
}

bool HostileTlsServer::sendsWithin(int ms) {
  // Bytes that arrived along with the end of the handshake are already in in_, where poll() would
  // not see them.
  if (!pending_.empty() || BIO_ctrl_pending(in_) > 0) return true;
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, ms) == 1;
}

bool HostileTlsServer::serveUntilReady(const std::string& sessionReply,
                                       const std::string& afterReady) {
  // The client may open the tunnel's connection beside the session
  // request, in either order; the tunnel's sends nothing until the session
  // has been answered, so a first connection that stays silent is the
  // tunnel's, served after the session's.
  if (!accept()) return false;
  std::optional<Connection> tunnel;
  if (!sendsWithin(1000)) {
    tunnel = setAside();
    if (!accept()) {
      takeBack(std::move(*tunnel));
      return false;
    }
  }
  if (readHead().find("GET /v1/session ") != 0) {
    // Made current again even on failure, so that close() can free it.
    if (tunnel) takeBack(std::move(*tunnel));
    return false;
  }
  data(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(sessionReply.size()) + "\r\nConnection: close\r\n\r\n" +
      sessionReply);
  SSL_shutdown(ssl_);
  collect();
  // Checked only after the tunnel is back in place, since returning here would leak the connection
  // set aside.
  const bool flushed = flush();
  if (tunnel) {
    takeBack(std::move(*tunnel));
  } else if (!flushed || !accept()) {
    return false;
  }
  if (!flushed) return false;
  const std::string head = readHead();
  constexpr std::string_view kKey = "\r\nSec-WebSocket-Key: ";
  const std::size_t at = head.find(kKey);
  if (head.find("GET /v1/tunnel ") != 0 || at == std::string::npos)
    return false;
  // RFC 6455's accept value is the base64 of the SHA-1 of the client's key and this fixed suffix.
  // The 20-byte digest gives 28 characters, and EVP_EncodeBlock() adds the terminating NUL that
  // the cast below needs.
  const std::size_t from = at + kKey.size();
  const std::string key = head.substr(from, head.find("\r\n", from) - from) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(key.data(), key.size(), digest, &digestLength, EVP_sha1(),
             nullptr);
  unsigned char accept64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  EVP_EncodeBlock(accept64, digest, static_cast<int>(digestLength));
  data(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
       reinterpret_cast<const char*>(accept64) + "\r\n\r\n");
  if (!flush() || readFrame().find("\"type\":\"open\"") == std::string::npos)
    return false;
  const std::string ready = R"({"type":"ready","expires_at":4102444800})";
  data(frameHeader(1, ready.size()) + ready + afterReady);
  return flush();
}

void HostileTlsServer::close() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees both memory BIOs
  ssl_ = nullptr;
  queued_.clear();
  pending_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kst::test
