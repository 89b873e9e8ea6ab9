// Internal to tunnel.cpp and relay.cpp: the tunnel's WebSocket, plain or
// over TLS. Everything that uses it goes through withStream, so the two
// kinds differ only where the code says so with `if constexpr`.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "base/error.h"
#include "tls/tls_stream.h"
#include "tunnel/frame.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/whole_writes.h"

namespace kst {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainSocket = websocket::stream<WholeWrites>;
using TlsSocket = websocket::stream<TlsStream>;

// What has been read from the tunnel and not yet handed on, framed by our
// own reader from the open/ready exchange on: the bytes that follow the
// ready message in the same read are the relay's first.
struct Inbox {
  // Two full messages and their headers, with room to spare: one TLS read
  // takes up to 64 KiB.
  static constexpr std::size_t kSize = 2 * kRelayBufferSize + 256;

  // The buffer, made on first use and left uninitialised: pages that no
  // read reaches (an upload reads little) stay out of memory.
  unsigned char* data() {
    if (!bytes) bytes.reset(new unsigned char[kSize]);
    return bytes.get();
  }
  // Moves what is not yet taken to the front, for the next read behind it.
  void compact();

  std::unique_ptr<unsigned char[]> bytes;
  std::size_t head = 0;  // the first byte not yet taken
  std::size_t tail = 0;  // the end of what was read
  FrameSplitter frames;
};

struct Tunnel {
  explicit Tunnel(net::any_io_executor ex)
      : ws(std::in_place_type<PlainSocket>, ex) {}
  Tunnel(net::any_io_executor ex, net::ssl::context& tls)
      : ws(std::in_place_type<TlsSocket>, ex, tls) {}
  // Over a connection already made.
  explicit Tunnel(beast::tcp_stream connected)
      : ws(std::in_place_type<PlainSocket>, std::move(connected)) {}
  Tunnel(beast::tcp_stream connected, net::ssl::context& tls)
      : ws(std::in_place_type<TlsSocket>, std::move(connected), tls) {}

  std::variant<PlainSocket, TlsSocket> ws;
  Inbox inbox;
};

// Calls f with the tunnel's WebSocket, whichever kind it is, and returns
// what f returns; f must return the same type for both kinds.
template <class F>
decltype(auto) withStream(Tunnel& tunnel, F&& f) {
  return std::visit(std::forward<F>(f), tunnel.ws);
}

// The TCP connection under the tunnel, where deadlines and closes apply.
inline beast::tcp_stream& lowestLayer(Tunnel& tunnel) {
  return withStream(tunnel, [](auto& ws) -> beast::tcp_stream& {
    return beast::get_lowest_layer(ws);
  });
}

// The tunnel side's errors, from the socket's close reason and the failed
// operation's code: a close frame or a dropped connection is the WebSocket
// layer's own end ("websocket: close 1000 (normal)"), never the local end
// of input; an operation on a tunnel we closed is connectionClosed.
Error tunnelError(const websocket::close_reason& reason,
                  const boost::system::error_code& ec);

// The error a refused frame ends the tunnel with, in the WebSocket layer's
// words, so the user sees the same message whichever layer refused it.
boost::system::error_code faultCode(FrameFault fault);

// A fresh mask key from the system's entropy source.
std::uint32_t newMaskKey();

}  // namespace kst
