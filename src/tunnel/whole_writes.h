// Internal to the tunnel: TCP under a plain tunnel, where each write puts
// all of its bytes on the socket before another write starts. The relay
// sends its data frames from one pump and its pongs, pings and close from
// a writer of their own, so frames from the two may not interleave; the
// TLS stream already keeps each write whole.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/coroutine.h"

namespace kst {

class WholeWrites {
 public:
  using executor_type = net::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  explicit WholeWrites(net::any_io_executor ex)
      : core_(std::make_unique<Core>(ex)) {}
  // Over a connection made already (the tunnel's, made during the refresh).
  explicit WholeWrites(next_layer_type connected)
      : core_(std::make_unique<Core>(std::move(connected))) {}

  executor_type get_executor() { return core_->next.get_executor(); }
  next_layer_type& next_layer() { return core_->next; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return core_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of buffers, after the writes started before it; on failure
  // the count is what got out.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_compose<Token,
                              void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBufferSequence>{*core_, buffers}, token, core_->next);
  }

 private:
  struct Core {
    explicit Core(net::any_io_executor ex) : next(ex), writeDone(ex) {
      writeDone.expires_at(net::steady_timer::time_point::max());
    }
    explicit Core(next_layer_type connected)
        : next(std::move(connected)), writeDone(next.get_executor()) {
      writeDone.expires_at(net::steady_timer::time_point::max());
    }
    next_layer_type next;
    bool writing = false;
    // Never expires: cancelled when a write ends, to wake those waiting.
    net::steady_timer writeDone;
  };

  template <class Buffers>
  struct WriteOp {
    Core& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t n = 0) {
      if (started) {
        s.writing = false;
        s.writeDone.cancel();
        return self.complete(ec, n);
      }
      // At the start, or woken by the end of another write.
      if (s.writing) return s.writeDone.async_wait(std::move(self));
      s.writing = true;
      started = true;
      net::async_write(s.next, buffers, std::move(self));
    }
  };

  std::unique_ptr<Core> core_;
};

// The WebSocket layer's close ends with these, as it would on the TCP
// stream itself.
inline void teardown(boost::beast::role_type role, WholeWrites& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

template <class TeardownHandler>
auto async_teardown(boost::beast::role_type role, WholeWrites& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  return async_teardown(role, stream.next_layer().socket(),
                        std::forward<TeardownHandler>(handler));
}

}  // namespace kst
