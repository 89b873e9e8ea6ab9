#include "tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/platform_io.h"

namespace kst {

namespace {

// Reads from the socket take this much at a time: two full records, one
// message of the relay's. Twice that took no less CPU in a bulk download
// and kept more pages resident.
constexpr std::size_t kTlsInputSize = 32 * 1024;

// What reads may leave queued for the socket (key update answers, alerts)
// before they stop taking input: a few hundred answers, against a peer
// that keeps asking while it reads nothing.
constexpr std::size_t kAnswerLimit = 16 * 1024;

// Failures of the stream that OpenSSL has no reason for.
enum class TlsFault { renegotiation = 1, handshakeInWrite };

class TlsFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kst.tls"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsFault>(ev)) {
      case TlsFault::renegotiation:
        return "tls: no renegotiation (the peer asked to renegotiate, which "
               "this client refuses)";
      case TlsFault::handshakeInWrite:
        return "tls: the peer started a handshake during a write";
    }
    return "tls: failure";
  }
};

boost::system::error_code make(TlsFault f) {
  static const TlsFaultCategory category;
  return {static_cast<int>(f), category};
}

}  // namespace

// The record layer with no socket: ciphertext in, plaintext out, and the
// records OpenSSL makes kept for the caller to send. Nothing here blocks or
// waits; each call says what it lacks. The first failure is kept, so every
// later call reports OpenSSL's own reason rather than a stream that looks
// cut.
class TlsEngine {
 public:
  TlsEngine(SSL_CTX* ctx, TlsStream::Side side) : in_(new char[kTlsInputSize]) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return;
    BIO* bio = BIO_new(method());
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    // A renegotiation is refused, and noticed (below) so the stream ends
    // with that reason instead of waiting on a handshake that never comes.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    SSL_set_msg_callback(ssl_, watch);
    SSL_set_msg_callback_arg(ssl_, this);
    if (side == TlsStream::Side::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~TlsEngine() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* ssl() { return ssl_; }
  std::string& output() { return out_; }

  // The input, emptied, for the next socket read.
  char* inputData() {
    begin_ = end_ = 0;
    return in_.get();
  }
  std::size_t inputCapacity() const { return kTlsInputSize; }
  void received(std::size_t n) { end_ = std::min(n, kTlsInputSize); }

  // One handshake step: done, more input wanted, or the failure.
  TlsStream::Took handshake() {
    TlsStream::Took t;
    if (ssl_ == nullptr) {
      t.ec = net::error::no_memory;
      return t;
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      established_ = true;
      return t;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      t.want = TlsStream::Want::input;
    } else {
      t.ec = fail(r);
    }
    return t;
  }

  // Plaintext into into, every record the input holds taken, so that one
  // local write carries up to a whole buffer. A failure after some bytes
  // is kept for the next call.
  TlsStream::Took read(char* into, std::size_t size) {
    TlsStream::Took t;
    if (ssl_ == nullptr) {
      t.ec = net::error::no_memory;
      return t;
    }
    if (failed_) {
      t.ec = failed_;
      return t;
    }
    Reading reading(*this);
    ERR_clear_error();
    while (t.n < size) {
      std::size_t took = 0;
      const int r = SSL_read_ex(ssl_, into + t.n, size - t.n, &took);
      if (r == 1 && !refused_) {
        t.n += took;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (!refused_ && e == SSL_ERROR_WANT_READ) {
        t.want = TlsStream::Want::input;
      } else if (!refused_ && e == SSL_ERROR_WANT_WRITE) {
        t.want = TlsStream::Want::send;
      } else {
        t.ec = fail(r);
      }
      break;
    }
    if (t.n > 0) {
      t.ec = {};
      t.want = TlsStream::Want::nothing;
    }
    return t;
  }

  // Whether read would give bytes or a failure at once. Records with no
  // data are taken on the way.
  bool readable() {
    if (ssl_ == nullptr || failed_ || SSL_pending(ssl_) > 0) return true;
    if (begin_ == end_) return false;
    Reading reading(*this);
    ERR_clear_error();
    char c = 0;
    std::size_t n = 0;
    const int r = SSL_peek_ex(ssl_, &c, 1, &n);
    if (r == 1 && !refused_) return true;
    const int e = SSL_get_error(ssl_, r);
    if (!refused_ && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE))
      return false;
    // The end (close_notify) is met again by the read; a failure is kept.
    if (e != SSL_ERROR_ZERO_RETURN) fail(r);
    return true;
  }

  std::pair<std::size_t, boost::system::error_code> write(const void* data,
                                                          std::size_t size) {
    if (failed_) return {0, failed_};
    if (ssl_ == nullptr) return {0, net::error::no_memory};
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, data, size, &n);
    if (r == 1) return {n, {}};
    if (!refused_ && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ)
      return {0, failed_ = make(TlsFault::handshakeInWrite)};
    return {0, fail(r)};
  }

  // The close_notify, into the output; nothing can be written after it.
  void closeNotify() {
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  // While a read runs, the records it makes are held to kAnswerLimit; a
  // write's own records are bounded by what the caller handed over.
  struct Reading {
    explicit Reading(TlsEngine& e) : engine(e) { engine.reading_ = true; }
    ~Reading() { engine.reading_ = false; }
    TlsEngine& engine;
  };

  // Keeps the failure that OpenSSL call r met, with OpenSSL's reason.
  boost::system::error_code fail(int r) {
    if (failed_) return failed_;
    if (refused_) return failed_ = make(TlsFault::renegotiation);
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify: the end, met again on every read.
        return net::error::eof;
      case SSL_ERROR_SSL:
      case SSL_ERROR_SYSCALL: {
        const unsigned long e = ERR_get_error();
        if (e == 0) return failed_ = net::ssl::error::stream_truncated;
        return failed_ = {static_cast<int>(e), net::error::get_ssl_category()};
      }
      default:
        return failed_ = net::ssl::error::stream_truncated;
    }
  }

  // A handshake message arriving after the handshake below TLS 1.3 is a
  // renegotiation (a HelloRequest to a client, a ClientHello to a server).
  static void watch(int writing, int version, int type, const void* buf,
                    std::size_t len, SSL*, void* arg) {
    auto* e = static_cast<TlsEngine*>(arg);
    if (writing || type != SSL3_RT_HANDSHAKE || len == 0) return;
    if (version >= TLS1_3_VERSION || !e->established_) return;
    const auto kind = *static_cast<const unsigned char*>(buf);
    if (kind == SSL3_MT_HELLO_REQUEST || kind == SSL3_MT_CLIENT_HELLO)
      e->refused_ = true;
  }

  static TlsEngine& of(BIO* b) {
    return *static_cast<TlsEngine*>(BIO_get_data(b));
  }

  static int bioWrite(BIO* b, const char* data, std::size_t len,
                      std::size_t* written) {
    TlsEngine& e = of(b);
    BIO_clear_retry_flags(b);
    if (e.reading_ && e.out_.size() >= kAnswerLimit) {
      BIO_set_retry_write(b);
      *written = 0;
      return 0;
    }
    e.out_.append(data, len);
    *written = len;
    return 1;
  }

  static int bioRead(BIO* b, char* data, std::size_t len, std::size_t* got) {
    TlsEngine& e = of(b);
    BIO_clear_retry_flags(b);
    const std::size_t have = e.end_ - e.begin_;
    if (have == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    const std::size_t n = std::min(len, have);
    std::memcpy(data, e.in_.get() + e.begin_, n);
    e.begin_ += n;
    *got = n;
    return 1;
  }

  static long bioControl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        TlsEngine& e = of(b);
        return static_cast<long>(e.end_ - e.begin_);
      }
      default:
        return 0;
    }
  }

  static int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel");
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_ctrl(m, bioControl);
      BIO_meth_set_create(m, bioCreate);
      return m;
    }();
    return m;
  }

  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket, not yet taken by OpenSSL.
  // Left uninitialised: the pages a connection never reads into (the
  // broker client's short replies, next to nothing back on an upload) stay
  // out of memory.
  std::unique_ptr<char[]> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Records OpenSSL wrote, not yet taken for sending.
  std::string out_;
  bool reading_ = false;
  // The handshake has completed (OpenSSL's own flag drops while a new one
  // is being read).
  bool established_ = false;
  // The peer asked for a renegotiation.
  bool refused_ = false;
  boost::system::error_code failed_;
};

TlsStream::Core::Core(next_layer_type n, std::unique_ptr<TlsEngine> e)
    : next(std::move(n)),
      engine(std::move(e)),
      sendDone(next.get_executor(), net::steady_timer::time_point::max()) {}

TlsStream::Core::~Core() = default;

TlsStream::TlsStream(next_layer_type next, net::ssl::context& tls, Side side)
    : core_(std::make_unique<Core>(
          std::move(next),
          std::make_unique<TlsEngine>(tls.native_handle(), side))) {}

TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() { return core_->engine->ssl(); }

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

boost::system::error_code TlsStream::Core::cut(boost::system::error_code ec) {
  if (ec == net::error::eof) return net::ssl::error::stream_truncated;
  return ec;
}

TlsStream::Took TlsStream::Core::decrypt(net::mutable_buffer into) {
  return engine->read(static_cast<char*>(into.data()), into.size());
}

std::pair<std::size_t, boost::system::error_code> TlsStream::Core::encrypt(
    const void* data, std::size_t size) {
  return engine->write(data, size);
}

bool TlsStream::readable() { return core_->engine->readable(); }

std::size_t TlsStream::queuedBytes() const {
  return core_->engine->output().size() + core_->sending.size();
}

net::mutable_buffer TlsStream::Core::inputSpace() {
  char* data = engine->inputData();
  return net::buffer(data, engine->inputCapacity());
}

void TlsStream::Core::received(std::size_t n) {
  engine->received(n);
  moreQueued = n == engine->inputCapacity();
}

net::awaitable<boost::system::error_code> TlsStream::handshake() {
  Core& s = *core_;
  for (;;) {
    const Took t = s.engine->handshake();
    boost::system::error_code failed = t.ec;
    // What the handshake wrote goes out before waiting for the answer
    // (and an alert before giving up).
    if (s.startSending()) {
      auto [ec, n] =
          co_await net::async_write(s.next, net::buffer(s.sending), kAwait);
      s.sent();
      if (ec && !failed) failed = ec;
    }
    if (failed) co_return failed;
    if (t.want != Want::input) co_return boost::system::error_code();
    auto [ec, n] = co_await s.next.async_read_some(s.inputSpace(), kAwait);
    if (ec) co_return Core::cut(ec);
    s.received(n);
  }
}

bool TlsStream::Core::receiveNow(boost::system::error_code& failed) {
  if (!moreQueued) return false;
  const net::mutable_buffer space = inputSpace();
  const ssize_t n = readNoWait(next.socket().native_handle(), Waitable::socket,
                               space.data(), space.size());
  moreQueued = false;
  if (n > 0) {
    received(static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) {
    failed = net::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    failed = boost::system::error_code(errno, boost::system::system_category());
  }
  return false;
}

bool TlsStream::Core::startSending() {
  std::string& out = engine->output();
  if (!sending.empty() || out.empty()) return false;
  sending.swap(out);
  return true;
}

void TlsStream::Core::sent() {
  sending.clear();
  sendDone.cancel();
}

void TlsStream::Core::closeNotify() { engine->closeNotify(); }

void teardown(boost::beast::role_type role, TlsStream& stream,
              boost::system::error_code& ec) {
  // Called with no operation under way: nothing else is sending.
  TlsStream::Core& s = *stream.core_;
  s.closeNotify();
  if (s.startSending()) {
    boost::system::error_code ignored;
    net::write(s.next.socket(), net::buffer(s.sending), ignored);
    s.sent();
  }
  using boost::beast::websocket::teardown;
  teardown(role, s.next.socket(), ec);
}

}  // namespace kst
