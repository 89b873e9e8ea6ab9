// Internal to tunnel.cpp and relay.cpp: the tunnel's WebSocket, plain or
// over TLS. Everything that uses it goes through withStream, so the two
// kinds differ only where the code says so with `if constexpr`.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <utility>
#include <variant>

#include "base/error.h"
#include "tls/tls_stream.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/whole_writes.h"

namespace kst {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainSocket = websocket::stream<WholeWrites>;
using TlsSocket = websocket::stream<TlsStream>;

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

}  // namespace kst
