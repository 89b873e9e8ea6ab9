#include "tls/tls_stream.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/platform_io.h"

namespace kst {

namespace {

// Reads from the socket take this much at a time: four full records.
constexpr std::size_t kTlsInputSize = 64 * 1024;

// A record's header: content type, version, length; every record after the
// handshake has the application-data type on the wire.
constexpr std::size_t kRecordHeader = 5;
constexpr unsigned char kApplicationData = 23;

}  // namespace

// OpenSSL's side of the stream: it takes ciphertext from what the last
// socket read left and appends the records it writes to the send buffer.
// Neither ever blocks; an empty input asks for a retry, which the read and
// handshake loops answer with a socket read.
struct TlsBio {
  static TlsStream& stream(BIO* b) {
    return *static_cast<TlsStream*>(BIO_get_data(b));
  }

  static int write(BIO* b, const char* data, std::size_t len,
                   std::size_t* written) {
    stream(b).out_.append(data, len);
    *written = len;
    return 1;
  }

  static int read(BIO* b, char* data, std::size_t len, std::size_t* got) {
    TlsStream& s = stream(b);
    BIO_clear_retry_flags(b);
    const std::size_t have = s.inEnd_ - s.inBegin_;
    if (have == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    const std::size_t n = std::min(len, have);
    std::memcpy(data, s.in_.data() + s.inBegin_, n);
    s.inBegin_ += n;
    *got = n;
    return 1;
  }

  static long control(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        TlsStream& s = stream(b);
        return static_cast<long>(s.inEnd_ - s.inBegin_);
      }
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return m;
  }
};

TlsStream::TlsStream(next_layer_type next, net::ssl::context& tls, Side side)
    : next_(std::move(next)),
      in_(kTlsInputSize),
      sendDone_(next_.get_executor(), net::steady_timer::time_point::max()) {
  ssl_ = SSL_new(tls.native_handle());
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(TlsBio::method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (side == Side::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      in_(std::move(other.in_)),
      inBegin_(other.inBegin_),
      inEnd_(other.inEnd_),
      moreQueued_(other.moreQueued_),
      out_(std::move(other.out_)),
      sending_(std::move(other.sending_)),
      sendDone_(std::move(other.sendDone_)) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStream::ReadyScope::ReadyScope(net::any_io_executor ex)
    : ex_(std::move(ex)), outer_(current_) {
  current_ = this;
}

TlsStream::ReadyScope::~ReadyScope() {
  current_ = outer_;
  // Left only when a completion threw: the rest still completes, later.
  while (Ready* op = head_) {
    head_ = op->next;
    std::shared_ptr<Ready> owned(op);
    net::post(ex_, [owned] { owned->run(); });
  }
}

void TlsStream::ReadyScope::queue(Ready* op) {
  --room_;
  if (tail_ != nullptr) {
    tail_->next = op;
  } else {
    head_ = op;
  }
  tail_ = op;
}

void TlsStream::ReadyScope::drain() {
  while (Ready* op = head_) {
    head_ = op->next;
    if (head_ == nullptr) tail_ = nullptr;
    std::unique_ptr<Ready> owned(op);
    owned->run();
  }
}

boost::system::error_code TlsStream::failure(int r) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      if (e == 0) return net::ssl::error::stream_truncated;
      return {static_cast<int>(e), net::error::get_ssl_category()};
    }
    default:
      return net::ssl::error::stream_truncated;
  }
}

net::awaitable<boost::system::error_code> TlsStream::handshake() {
  if (ssl_ == nullptr) co_return net::error::no_memory;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    boost::system::error_code failed;
    bool wantRead = false;
    if (r != 1) {
      wantRead = SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
      if (!wantRead) failed = failure(r);
    }
    // What the handshake wrote goes out before waiting for the answer
    // (and an alert before giving up).
    if (startSending()) {
      auto [ec, n] =
          co_await net::async_write(next_, net::buffer(sending_), kAwait);
      sent();
      if (ec && !failed) failed = ec;
    }
    if (failed) co_return failed;
    if (r == 1) co_return boost::system::error_code();
    resetInput();
    auto [ec, n] = co_await next_.async_read_some(net::buffer(in_), kAwait);
    if (ec) co_return cut(ec);
    inEnd_ = n;
  }
}

bool TlsStream::receiveNow(boost::system::error_code& failed) {
  const ssize_t n = readNoWait(next_.socket().native_handle(), Waitable::socket,
                               in_.data(), in_.size());
  moreQueued_ = false;
  if (n > 0) {
    inEnd_ = static_cast<std::size_t>(n);
    moreQueued_ = inEnd_ == in_.size();
    return true;
  }
  if (n == 0) {
    failed = net::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    failed = boost::system::error_code(errno, boost::system::system_category());
  }
  return false;
}

bool TlsStream::readable() const {
  if (ssl_ == nullptr) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // OpenSSL takes input a whole record at a time and holds a partial one
  // only when the input has run out, so what is left starts a record.
  const std::size_t have = inEnd_ - inBegin_;
  if (have < kRecordHeader) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + inBegin_);
  const std::size_t body = static_cast<std::size_t>(h[3]) << 8 | h[4];
  return h[0] == kApplicationData && have >= kRecordHeader + body;
}

bool TlsStream::startSending() {
  if (!sending_.empty() || out_.empty()) return false;
  sending_.swap(out_);
  return true;
}

void TlsStream::sent() {
  sending_.clear();
  sendDone_.cancel();
}

void TlsStream::closeNotify() {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void teardown(boost::beast::role_type role, TlsStream& stream,
              boost::system::error_code& ec) {
  // Called with no operation under way: nothing else is sending.
  stream.closeNotify();
  if (stream.startSending()) {
    boost::system::error_code ignored;
    net::write(stream.next_.socket(), net::buffer(stream.sending_), ignored);
    stream.sent();
  }
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_.socket(), ec);
}

}  // namespace kst
