// TLS over one TCP connection, as the layer under the tunnel's WebSocket
// and the broker client's HTTPS (and under the test broker's connections),
// so the program carries one TLS path. Asio's TLS stream moves every
// record through a pair of 17 KiB memory buffers and writes each record
// with a system call of its own, so a 32 KiB message cost three sends and
// two extra copies of every byte. Here everything one write hands over is
// encrypted at once into one buffer and sent with one call, and reads take
// up to 32 KiB from the socket at a time.
//
// The record work is a small engine in the .cpp that never touches the
// socket: ciphertext goes in, plaintext and records to send come out, each
// with a bound. The operations below only move bytes between it and the
// socket. Records a read makes (answers to the peer's key updates, alerts)
// are held to a bound: past it the read stops taking input until they have
// gone, so a peer that asks without reading cannot make them pile up. The
// handshake, certificate checks and the record protocol stay OpenSSL's.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/coroutine.h"

namespace kst {

class TlsEngine;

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
  // Operations hold the stream's state, which stays where it is: a move,
  // even one during an operation, hands that state over whole.
  TlsStream(TlsStream&&) noexcept = default;
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() { return core_->next.get_executor(); }
  next_layer_type& next_layer() { return core_->next; }
  SSL* native_handle();

  // True exactly when a read would complete without waiting for the
  // socket: decrypted bytes are here, or the input holds the stream's end
  // or a failure. Records with no data in them (key updates, tickets) are
  // taken on the way, so they never count.
  bool readable();

  // Bytes of records made and not yet handed to the socket: what a write
  // encrypted, and what reads made (held to a bound).
  std::size_t queuedBytes() const;

  // The handshake over the connected socket, under the socket's deadline.
  net::awaitable<boost::system::error_code> handshake();

  // Plaintext into the first non-empty buffer of buffers: every record the
  // last socket read brought, waiting only when there is none.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token,
                              void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*core_, buffers}, token, core_->next);
  }

  // Encrypts all of buffers and sends the records with one write. On
  // failure the count is the plaintext the stream took, sent or not.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token,
                              void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*core_, buffers}, token, core_->next);
  }

 private:
  friend class TlsEngine;
  template <class TeardownHandler>
  friend auto async_teardown(boost::beast::role_type, TlsStream&,
                             TeardownHandler&&);
  friend void teardown(boost::beast::role_type, TlsStream&,
                       boost::system::error_code&);

  // What a read needs before it can give anything.
  enum class Want { nothing, input, send };
  struct Took {
    std::size_t n = 0;
    boost::system::error_code ec;
    Want want = Want::nothing;
  };

  // Everything an operation works on, in one place that never moves.
  struct Core {
    Core(next_layer_type n, std::unique_ptr<TlsEngine> e);
    ~Core();

    // The engine's side of a read: plaintext already here, or what is
    // missing.
    Took decrypt(net::mutable_buffer into);
    // The engine's side of a write: the plaintext it took, and its failure.
    std::pair<std::size_t, boost::system::error_code> encrypt(const void* data,
                                                              std::size_t size);
    // Empties the engine's input and reads what the socket holds into it
    // without waiting, when the last read filled it: true when it got some;
    // false when there was none or, with failed set, when the connection has
    // ended or failed.
    bool receiveNow(boost::system::error_code& failed);
    // The emptied input, for a socket read; received() counts what it got.
    net::mutable_buffer inputSpace();
    void received(std::size_t n);
    // A socket read's failure. The peer's close_notify ends the stream
    // before the socket does, so the socket's end means the stream was cut:
    // a reply read to the end of the connection would otherwise pass whole.
    static boost::system::error_code cut(boost::system::error_code ec);
    // Records go to the socket one write at a time, whichever operation made
    // them. Takes what is waiting when no write is under way; false when
    // there is nothing to send or another operation is sending.
    bool startSending();
    // The write startSending began has ended; wakes an operation waiting to
    // send.
    void sent();
    bool busy() const { return !sending.empty(); }
    // Queues the close_notify; nothing can be written after it.
    void closeNotify();

    next_layer_type next;
    std::unique_ptr<TlsEngine> engine;
    // The records on their way to the socket.
    std::string sending;
    // Whether the last socket read filled the input.
    bool moreQueued = false;
    // Never expires: cancelled when a send ends, to wake a waiting
    // operation.
    net::steady_timer sendDone;
  };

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

  // An operation that has not waited completes after the completion
  // running now, or through the executor: never inside the call that
  // started it.
  template <class Self>
  static void later(Self& self) {
    ReadyScope* scope = ReadyScope::current();
    if (scope != nullptr && scope->takes(self.get_executor()))
      return scope->queue(new ReadyOp<Self>(std::move(self)));
    net::post(self.get_io_executor(), std::move(self));
  }

  // A read runs: decrypt; if nothing came, send what the engine holds or
  // wait for the sender, or read the socket; then decrypt again.
  template <class Buffers>
  struct ReadOp {
    enum class At { start, socket, send, sendWait, posted };
    ReadOp(Core& core, const Buffers& b) : s(core), buffers(b) {}
    Core& s;
    Buffers buffers;
    At at = At::start;
    bool waited = false;
    boost::system::error_code result;
    std::size_t count = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t n = 0) {
      // A completion from the executor opens the scope later reads on this
      // thread complete in; one started by the caller, or run inside an open
      // scope, does not.
      if (at == At::start || ReadyScope::current() != nullptr)
        return step(self, ec, n);
      ReadyScope scope(self.get_executor());
      step(self, ec, n);
      scope.drain();
    }

    template <class Self>
    void step(Self& self, boost::system::error_code ec, std::size_t n) {
      const At was = at;
      if (was != At::start) waited = true;
      switch (was) {
        case At::posted:
          return self.complete(result, count);
        case At::socket:
          if (ec) return self.complete(Core::cut(ec), 0);
          s.received(n);
          break;
        case At::send:
          s.sent();
          // An alert sent ahead of a failure: the failure is the reason.
          if (result) return self.complete(result, 0);
          if (ec) return self.complete(ec, 0);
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
      for (;;) {
        const Took t = s.decrypt(into);
        if (t.n > 0 || t.ec || into.size() == 0) {
          result = t.ec;
          count = t.n;
          // An alert made on the way goes out ahead of the failure.
          if (result && s.startSending()) return send(self);
          if (waited) return self.complete(result, count);
          at = At::posted;
          return later(self);
        }
        // What the records read so far asked for goes out before waiting
        // for more; past the bound nothing more is read until it has.
        if (s.startSending()) return send(self);
        if (t.want == Want::send) {
          at = At::sendWait;
          return s.sendDone.async_wait(std::move(self));
        }
        // After a read that filled the input the socket likely holds
        // more, taken at once; after a short one it was empty, and the
        // event loop waits for it without trying first.
        boost::system::error_code failed;
        if (s.receiveNow(failed)) continue;
        if (failed) return self.complete(Core::cut(failed), 0);
        at = At::socket;
        return s.next.async_read_some(s.inputSpace(), std::move(self));
      }
    }

    template <class Self>
    void send(Self& self) {
      at = At::send;
      net::async_write(s.next, net::buffer(s.sending), std::move(self));
    }
  };

  template <class Buffers>
  struct WriteOp {
    enum class At { start, send, sendWait, posted };
    WriteOp(Core& core, const Buffers& b) : s(core), buffers(b) {}
    Core& s;
    Buffers buffers;
    At at = At::start;
    bool waited = false;
    boost::system::error_code result;
    std::size_t count = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t = 0) {
      switch (at) {
        case At::posted:
          return self.complete(result, count);
        case At::start:
          for (auto it = net::buffer_sequence_begin(buffers);
               it != net::buffer_sequence_end(buffers) && !result; ++it) {
            const net::const_buffer b = *it;
            if (b.size() == 0) continue;
            auto [took, failed] = s.encrypt(b.data(), b.size());
            count += took;
            result = failed;
          }
          break;
        case At::send:
          s.sent();
          if (ec) return self.complete(ec, count);
          break;
        default:  // sendWait: the other sender is done
          break;
      }
      // Done once everything queued has gone, records a read queued
      // meanwhile included, whoever sends them.
      if (s.startSending()) {
        at = At::send;
        waited = true;
        return net::async_write(s.next, net::buffer(s.sending),
                                std::move(self));
      }
      if (s.busy()) {
        at = At::sendWait;
        waited = true;
        return s.sendDone.async_wait(std::move(self));
      }
      if (waited) return self.complete(result, count);
      at = At::posted;
      later(self);
    }
  };

  struct TeardownOp {
    enum class At { start, send, sendWait, closing };
    Core& s;
    boost::beast::role_type role;
    At at = At::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t = 0) {
      switch (at) {
        case At::start:
          self.reset_cancellation_state(net::enable_total_cancellation());
          s.closeNotify();
          break;
        case At::send:
          s.sent();
          // Unsent, the close_notify still leaves the socket to close.
          return closeSocket(self);
        case At::closing:
          return self.complete(ec);
        default:
          break;
      }
      if (s.startSending()) {
        at = At::send;
        return net::async_write(s.next, net::buffer(s.sending),
                                std::move(self));
      }
      if (s.busy()) {
        at = At::sendWait;
        return s.sendDone.async_wait(std::move(self));
      }
      closeSocket(self);
    }

    template <class Self>
    void closeSocket(Self& self) {
      at = At::closing;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.next.socket(), std::move(self));
    }
  };

  std::unique_ptr<Core> core_;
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
      TlsStream::TeardownOp{*stream.core_, role}, handler, stream.core_->next);
}

}  // namespace kst
