#include "tunnel/tunnel_proxy.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/coroutine.h"
#include "base/text.h"
#include "http/dial.h"
#include "http/http_exchange.h"
#include "http/proxy.h"
#include "platform/environment.h"
#include "tls/tls_context.h"
#include "tls/tls_stream.h"
#include "tunnel/tunnel.h"

namespace kst {

using namespace net::experimental::awaitable_operators;

namespace {

// KST_TUNNEL_PROXY as read at start ("", "env" or a proxy URL), and the
// proxy variables "env" resolves against.
std::string gTunnelProxy;
ProxyEnv gProxies;

bool isProxyScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" ||
         scheme == "socks5h";
}

// The TLS to an https proxy and the local end that the tunnel's socket is
// paired with.
struct Carrier {
  Carrier(beast::tcp_stream toProxy, const net::any_io_executor& ex)
      : tls(std::move(toProxy), clientTlsContext()), local(ex) {}
  TlsStream tls;
  net::local::stream_protocol::socket local;
  void close() {
    boost::system::error_code ignored;
    local.close(ignored);
    tls.next_layer().socket().close(ignored);
  }
};

// One direction of the carrier below, until either end goes; then both
// ends are closed, which ends the other direction too.
template <class From, class To>
net::awaitable<void> carry(std::shared_ptr<Carrier> carrier, From& from,
                           To& to) {
  std::array<char, kHttpReadChunk> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kAwait);
    if (n > 0) {
      auto [wec, w] =
          co_await net::async_write(to, net::buffer(buf, n), kAwait);
      if (wec) break;
    }
    if (ec) break;
  }
  carrier->close();
}

// The tunnel has one TLS layer over a plain socket, so the TLS to an https
// proxy runs beside it: the tunnel's socket is one end of a local socket
// pair, and the carrier moves bytes between the other end and the proxy's
// TLS. It lives as long as its two coroutines, which end with either side.
net::awaitable<Status> throughHttpsProxy(
    beast::tcp_stream& stream, const ParsedURL& proxy, const ParsedURL& where,
    std::chrono::steady_clock::time_point end) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream toProxy(ex);
  if (auto err = co_await connectHost(toProxy, proxy.hostname(),
                                      defaultPort(proxy), end)) {
    co_return wrap("proxy", *err);
  }
  auto carrier = std::make_shared<Carrier>(std::move(toProxy), ex);
  expectPeer(carrier->tls.native_handle(), proxy.hostname());
  if (auto ec = co_await carrier->tls.handshake()) {
    co_return makeError("proxy tls handshake: " +
                        tlsFailure(carrier->tls.native_handle(), ec));
  }
  if (auto err = co_await proxyConnect(carrier->tls, where,
                                       proxyAuthorization(proxy))) {
    co_return err;
  }
  // No deadline of its own: the tunnel's socket carries the dial's.
  carrier->tls.next_layer().expires_never();
  net::local::stream_protocol::socket ours(ex);
  boost::system::error_code ec;
  net::local::connect_pair(ours, carrier->local, ec);
  if (ec) co_return stepError("local socket pair", ec);
  stream.socket().assign(tcp::v4(), ours.release(), ec);
  if (ec) co_return stepError("local socket pair", ec);
  net::co_spawn(ex, carry(carrier, carrier->local, carrier->tls),
                net::detached);
  net::co_spawn(ex, carry(carrier, carrier->tls, carrier->local),
                net::detached);
  co_return std::nullopt;
}

}  // namespace

Status initTunnelProxy(const Environment& env) {
  gProxies = ProxyEnv{env.httpProxy, env.httpsProxy, env.noProxy};
  gTunnelProxy.clear();
  if (env.tunnelProxy.empty() || env.tunnelProxy == "env") {
    gTunnelProxy = env.tunnelProxy;
    return std::nullopt;
  }
  // The value is never repeated: its user information is a password.
  ParsedURL u;
  if (parseURL(env.tunnelProxy, &u) || !isProxyScheme(u.scheme) ||
      u.hostname().empty()) {
    return makeError(
        "KST_TUNNEL_PROXY must be env or an http://, https:// or socks5:// "
        "proxy URL");
  }
  gTunnelProxy = u.scheme == "socks5" ? "socks5h" + env.tunnelProxy.substr(6)
                                      : env.tunnelProxy;
  return std::nullopt;
}

std::string tunnelProxyFor(const std::string& wsURL, std::string* why) {
  if (gTunnelProxy.empty()) {
    *why = "KST_TUNNEL_PROXY unset";
    return "";
  }
  if (gTunnelProxy == "env") return proxyFor(wsURL, gProxies, why);
  *why = "KST_TUNNEL_PROXY";
  return gTunnelProxy;
}

// GCC 12's false warning on Asio's frame (see base/coroutine.h).
KST_FRAME_DELETE_WARNING_OFF
net::awaitable<Status> dialTunnel(beast::tcp_stream& stream,
                                  const ParsedURL& target,
                                  const std::string& proxy,
                                  std::chrono::steady_clock::time_point end) {
  // The proxy handshakes name the port by the HTTP scheme of the same
  // security.
  ParsedURL where = target;
  where.scheme = target.scheme == "wss" ? "https" : "http";
  Status err;
  if (proxy.empty()) {
    err =
        co_await connectHost(stream, where.hostname(), defaultPort(where), end);
  } else {
    ParsedURL p;
    err = parseURL(proxy, &p);
    if (err) {
      err = makeError("proxy: not a URL");  // never its user information
    } else if (p.scheme == "https") {
      err = co_await throughHttpsProxy(stream, p, where, end);
    } else if (p.scheme == "http" || p.scheme == "socks5" ||
               p.scheme == "socks5h") {
      err = co_await connectHost(stream, p.hostname(), defaultPort(p), end);
      if (err) {
        err = wrap("proxy", *err);
      } else if (p.scheme == "http") {
        err = co_await proxyConnect(stream, where, proxyAuthorization(p));
      } else {
        err = co_await socksConnect(stream, p, where);
      }
    } else {
      err = makeError("proxy: unsupported scheme \"" + p.scheme + "\"");
    }
  }
  if (err) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
  co_return err;
}
KST_FRAME_DELETE_WARNING_ON

}  // namespace kst
