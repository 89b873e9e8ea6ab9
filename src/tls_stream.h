// Internal to the tunnel: TLS over one TCP connection, as the layer under
// the tunnel's WebSocket. Asio's TLS stream moves every record through a
// pair of 17 KiB memory buffers and writes each record with a system call
// of its own, so a 32 KiB message cost three sends and two extra copies of
// every byte. Here everything one write hands over is encrypted at once
// into one buffer and sent with one call, and reads take up to 64 KiB from
// the socket at a time. The handshake, certificate checks and the record
// protocol stay OpenSSL's.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "net.h"

namespace kst {

class TlsStream {
 public:
  // Records waiting for a write that a read may leave behind.
  static constexpr std::size_t kUnsentLimit = 64 * 1024;

  using executor_type = net::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  // A client connection checked against tls's trust roots.
  TlsStream(net::any_io_executor ex, net::ssl::context& tls);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }

  // The client handshake over the connected socket, under the socket's
  // deadline.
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

  // What an OpenSSL call that returned r means, when it is not progress.
  boost::system::error_code failure(int r);
  // Consumes the input read so far; more comes from the socket.
  void resetInput() { inBegin_ = inEnd_ = 0; }

  template <class Buffers>
  struct ReadOp {
    ReadOp(TlsStream& stream, const Buffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    Buffers buffers;
    int state = 0;  // 0 first call, 1 socket read done, 2 posted
    boost::system::error_code result;
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t n = 0) {
      if (state == 2) return self.complete(result, got);
      if (state == 1) {
        if (ec) return self.complete(ec, 0);
        s.inEnd_ += n;
      }
      net::mutable_buffer into;
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers); ++it) {
        into = *it;
        if (into.size() > 0) break;
      }
      // Every record already read is taken, so that one local write
      // carries up to a whole buffer; an error after some bytes waits for
      // the next call, which meets it again.
      got = 0;
      while (got < into.size() && s.out_.size() <= kUnsentLimit) {
        std::size_t took = 0;
        ERR_clear_error();
        const int r = SSL_read_ex(s.ssl_, static_cast<char*>(into.data()) + got,
                                  into.size() - got, &took);
        if (r == 1) {
          got += took;
          continue;
        }
        if (got > 0) break;
        if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_READ) {
          s.resetInput();
          state = 1;
          return s.next_.async_read_some(net::buffer(s.in_), std::move(self));
        }
        result = s.failure(r);
        break;
      }
      // Answers to the peer's handshake messages (key updates) wait for
      // the next write; a peer that keeps asking while the relay only
      // reads ends it here.
      if (got == 0 && !result && s.out_.size() > kUnsentLimit) {
        result = net::error::no_buffer_space;
      }
      if (state == 1) return self.complete(result, got);
      // Nothing waited yet: the handler must not run inside the call that
      // started the read.
      state = 2;
      net::post(s.next_.get_executor(), std::move(self));
    }
  };

  template <class Buffers>
  struct WriteOp {
    WriteOp(TlsStream& stream, const Buffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    Buffers buffers;
    int state = 0;  // 0 first call, 1 sent, 2 posted
    boost::system::error_code result;
    std::size_t put = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t = 0) {
      if (state == 2) return self.complete(result, put);
      if (state == 1) {
        s.sending_.clear();
        return self.complete(ec, ec ? 0 : put);
      }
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
      if (!result && !s.out_.empty()) {
        // Bytes queued by a read (an alert, a key update) go out first.
        s.sending_.swap(s.out_);
        state = 1;
        return net::async_write(s.next_, net::buffer(s.sending_),
                                std::move(self));
      }
      state = 2;
      net::post(s.next_.get_executor(), std::move(self));
    }
  };

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket, not yet taken by OpenSSL.
  std::vector<char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  // Records OpenSSL wrote, and the ones on their way to the socket.
  std::string out_;
  std::string sending_;
};

// Closing a tunnel after the peer's close frame: the TCP connection is
// shut down as for a plain tunnel; no close_notify is waited for.
void teardown(boost::beast::role_type role, TlsStream& stream,
              boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer().socket(),
                 std::forward<TeardownHandler>(handler));
}

}  // namespace kst
