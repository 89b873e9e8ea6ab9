// TLS over one TCP connection, as the layer under the tunnel's WebSocket
// and the broker client's HTTPS (and under the test broker's connections),
// so the program carries one TLS path. Asio's TLS stream moves every
// record through a pair of 17 KiB memory buffers and writes each record
// with a system call of its own, so a 32 KiB message cost three sends and
// two extra copies of every byte. Here everything one write hands over is
// encrypted at once into one buffer and sent with one call, and reads take
// up to 64 KiB from the socket at a time. Records a read makes (answers to
// the peer's key updates, alerts) go out through the same queue before the
// read waits again, so they never pile up. The handshake, certificate
// checks and the record protocol stay OpenSSL's.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/coroutine.h"

namespace kst {

class TlsStream {
 public:
  enum class Side { client, server };

  using executor_type = net::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  // A connection over next (connected, or to be connected by the caller
  // before the handshake), checked against tls's trust roots on the client
  // side.
  TlsStream(next_layer_type next, net::ssl::context& tls,
            Side side = Side::client);
  TlsStream(net::any_io_executor ex, net::ssl::context& tls)
      : TlsStream(next_layer_type(ex), tls) {}
  // Only between operations.
  TlsStream(TlsStream&& other) noexcept;
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }

  // True when a read would give plaintext without waiting for the socket:
  // OpenSSL holds decrypted bytes, or a whole record has been read. The
  // record may still carry no data (a key update), so this is a hint.
  bool readable() const;

  // The handshake over the connected socket, under the socket's deadline.
  net::awaitable<boost::system::error_code> handshake();

  // Plaintext into the first non-empty buffer of buffers: every record the
  // last socket read brought, waiting only when there is none.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token,
                              void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  // Encrypts all of buffers and sends the records with one write; partial
  // only when sending fails.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token,
                              void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*this, buffers}, token, next_);
  }

 private:
  friend struct TlsBio;
  template <class TeardownHandler>
  friend auto async_teardown(boost::beast::role_type, TlsStream&,
                             TeardownHandler&&);
  friend void teardown(boost::beast::role_type, TlsStream&,
                       boost::system::error_code&);

  // What an OpenSSL call that returned r means, when it is not progress.
  boost::system::error_code failure(int r);
  // A socket read's failure. The peer's close_notify ends the stream
  // before the socket does, so the socket's end means the stream was cut:
  // a reply read to the end of the connection would otherwise pass whole.
  static boost::system::error_code cut(boost::system::error_code ec) {
    if (ec == net::error::eof) return net::ssl::error::stream_truncated;
    return ec;
  }
  // Consumes the input read so far; more comes from the socket.
  void resetInput() { inBegin_ = inEnd_ = 0; }
  // Reads what the socket holds into the emptied input without waiting:
  // true when it got some; false when there was none or, with failed set,
  // when the connection has ended or failed.
  bool receiveNow(boost::system::error_code& failed);
  // Records go to the socket one write at a time, whichever operation made
  // them: a read makes some too (key update answers, alerts). Takes what
  // is waiting when no write is under way; false when there is nothing to
  // send or another operation is sending.
  bool startSending();
  // The write startSending began has ended; wakes an operation waiting to
  // send.
  void sent();
  // Queues the close_notify; nothing can be written after it.
  void closeNotify();

  enum class Step { start, socketRead, sending, waiting, posted, closing };

  // Operations that complete without waiting (mostly reads that find their
  // records already here), started while a read's completion runs on this
  // thread, complete once that completion returns rather than through the
  // executor: each trip through the executor is a turn of the event loop
  // with a poll of the kernel of its own, and a stream of records would
  // otherwise pay one per read. The limit keeps one connection from holding
  // the thread.
  struct Ready {
    virtual ~Ready() = default;
    virtual void run() = 0;
    Ready* next = nullptr;
  };
  template <class Self>
  struct ReadyOp final : Ready {
    explicit ReadyOp(Self&& s) : self(std::move(s)) {}
    void run() override { self(); }
    Self self;
  };
  class ReadyScope {
   public:
    explicit ReadyScope(net::any_io_executor ex);
    ~ReadyScope();
    ReadyScope(const ReadyScope&) = delete;
    ReadyScope& operator=(const ReadyScope&) = delete;
    // Runs what was queued, and what that queues, in order.
    void drain();
    // The scope open on this thread, if any.
    static ReadyScope* current() { return current_; }
    // Whether an operation on ex may complete here: the same executor, and
    // the limit not reached.
    bool takes(const net::any_io_executor& ex) const {
      return room_ > 0 && ex == ex_;
    }
    void queue(Ready* op);

   private:
    static constexpr int kLimit = 16;
    inline static thread_local ReadyScope* current_ = nullptr;
    net::any_io_executor ex_;
    ReadyScope* outer_;
    Ready* head_ = nullptr;
    Ready* tail_ = nullptr;
    int room_ = kLimit;
  };

  // The caller's operation completes here or, when nothing has waited yet,
  // after the completion running now or through the executor: never inside
  // the call that started it.
  template <class Self>
  static void finish(Self& self, Step& step, bool waited,
                     boost::system::error_code ec, std::size_t n) {
    if (waited) return self.complete(ec, n);
    step = Step::posted;
    ReadyScope* scope = ReadyScope::current();
    if (scope != nullptr && scope->takes(self.get_executor()))
      return scope->queue(new ReadyOp<Self>(std::move(self)));
    net::post(self.get_io_executor(), std::move(self));
  }

  template <class Buffers>
  struct ReadOp {
    ReadOp(TlsStream& stream, const Buffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    Buffers buffers;
    Step step = Step::start;
    bool waited = false;
    bool done = false;  // result and got are final; what waits is sending
    boost::system::error_code result;
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t n = 0) {
      // A completion from the executor opens the scope later reads on this
      // thread complete in; one started by the caller, or run inside an open
      // scope, does not.
      if (step == Step::start || ReadyScope::current() != nullptr)
        return advance(self, ec, n);
      ReadyScope scope(self.get_executor());
      advance(self, ec, n);
      scope.drain();
    }

    template <class Self>
    void advance(Self& self, boost::system::error_code ec, std::size_t n) {
      switch (step) {
        case Step::posted:
          return self.complete(result, got);
        case Step::socketRead:
          if (ec) return self.complete(cut(ec), 0);
          s.inEnd_ += n;
          s.moreQueued_ = s.inEnd_ == s.in_.size();
          waited = true;
          break;
        case Step::sending:
          s.sent();
          waited = true;
          // A failed send is the read's failure only when it has nothing
          // to give; otherwise the next operation meets it.
          if (ec && !result && got == 0) return self.complete(ec, 0);
          if (done) return self.complete(result, got);
          break;
        default:
          break;
      }
      net::mutable_buffer into;
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers); ++it) {
        into = *it;
        if (into.size() > 0) break;
      }
      // Every record already read is taken, so that one local write
      // carries up to a whole buffer; an error after some bytes waits for
      // the next call, which meets it again. A successful read leaves the
      // error queue as it was, so one clear serves the whole loop.
      ERR_clear_error();
      while (got < into.size()) {
        std::size_t took = 0;
        const int r = SSL_read_ex(s.ssl_, static_cast<char*>(into.data()) + got,
                                  into.size() - got, &took);
        if (r == 1) {
          got += took;
          continue;
        }
        if (got > 0) break;
        if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_READ) {
          // What the records read so far asked for goes out before waiting
          // for more, so a peer that only asks cannot pile answers up.
          if (s.startSending()) {
            step = Step::sending;
            return net::async_write(s.next_, net::buffer(s.sending_),
                                    std::move(self));
          }
          // After a read that filled the input the socket likely holds
          // more, taken at once; after a short one it was empty, and the
          // event loop waits for it without trying first.
          s.resetInput();
          boost::system::error_code failed;
          if (s.moreQueued_ && s.receiveNow(failed)) continue;
          if (failed) {
            result = cut(failed);
            break;
          }
          step = Step::socketRead;
          return s.next_.async_read_some(net::buffer(s.in_), std::move(self));
        }
        result = s.failure(r);
        break;
      }
      done = true;
      if (s.startSending()) {
        step = Step::sending;
        return net::async_write(s.next_, net::buffer(s.sending_),
                                std::move(self));
      }
      finish(self, step, waited, result, got);
    }
  };

  template <class Buffers>
  struct WriteOp {
    WriteOp(TlsStream& stream, const Buffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    Buffers buffers;
    Step step = Step::start;
    bool waited = false;
    boost::system::error_code result;
    std::size_t put = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t = 0) {
      switch (step) {
        case Step::posted:
          return self.complete(result, put);
        case Step::start:
          encrypt();
          break;
        case Step::sending:
          s.sent();
          if (ec) return self.complete(ec, 0);
          break;
        default:  // waiting: the other sender is done
          break;
      }
      // Done once everything queued has gone, records a read queued
      // meanwhile included, whoever sends them.
      if (s.startSending()) {
        step = Step::sending;
        waited = true;
        return net::async_write(s.next_, net::buffer(s.sending_),
                                std::move(self));
      }
      if (!s.sending_.empty()) {
        step = Step::waiting;
        waited = true;
        return s.sendDone_.async_wait(std::move(self));
      }
      finish(self, step, waited, result, put);
    }

    void encrypt() {
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer b = *it;
        if (b.size() == 0) continue;
        std::size_t n = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(s.ssl_, b.data(), b.size(), &n);
        if (r != 1) {
          result = s.failure(r);
          break;
        }
        put += n;
      }
    }
  };

  struct TeardownOp {
    TlsStream& s;
    boost::beast::role_type role;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t = 0) {
      switch (step) {
        case Step::start:
          self.reset_cancellation_state(net::enable_total_cancellation());
          s.closeNotify();
          break;
        case Step::sending:
          s.sent();
          // Unsent, the close_notify still leaves the socket to close.
          return closeSocket(self);
        case Step::closing:
          return self.complete(ec);
        default:
          break;
      }
      if (s.startSending()) {
        step = Step::sending;
        return net::async_write(s.next_, net::buffer(s.sending_),
                                std::move(self));
      }
      if (!s.sending_.empty()) {
        step = Step::waiting;
        return s.sendDone_.async_wait(std::move(self));
      }
      closeSocket(self);
    }

    template <class Self>
    void closeSocket(Self& self) {
      step = Step::closing;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.next_.socket(), std::move(self));
    }
  };

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket, not yet taken by OpenSSL.
  std::vector<char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  // Whether the last socket read filled the input.
  bool moreQueued_ = false;
  // Records OpenSSL wrote, and the ones on their way to the socket.
  std::string out_;
  std::string sending_;
  // Never expires: cancelled when a send ends, to wake a waiting writer.
  net::steady_timer sendDone_;
};

// Closing a tunnel after the close frames: a close_notify goes out (with any
// record a read left waiting), then the TCP connection is shut down as for
// a plain tunnel. The peer's close_notify is read and dropped with the rest
// of the connection: the WebSocket close has already ended the data.
void teardown(boost::beast::role_type role, TlsStream& stream,
              boost::system::error_code& ec);

template <class TeardownHandler>
auto async_teardown(boost::beast::role_type role, TlsStream& stream,
                    TeardownHandler&& handler) {
  return net::async_compose<TeardownHandler, void(boost::system::error_code)>(
      TlsStream::TeardownOp{stream, role}, handler, stream.next_);
}

}  // namespace kst
