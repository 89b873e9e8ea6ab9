#include "dial.h"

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

#include "coroutine.h"
#include "environment.h"
#include "http_exchange.h"
#include "proxy.h"
#include "text.h"
#include "tls.h"
#include "tls_stream.h"
#include "tunnel.h"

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

net::awaitable<Status> connectHost(beast::tcp_stream& stream,
                                   const std::string& host,
                                   const std::string& port,
                                   std::chrono::steady_clock::time_point end) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  net::steady_timer timer(ex, end);
  auto resolved = co_await (resolver.async_resolve(host, port, kAwait) ||
                            timer.async_wait(kAwait));
  if (resolved.index() != 0)
    co_return makeError("resolve " + host + ": timed out");
  auto [ec, results] = std::get<0>(resolved);
  if (ec) co_return stepError("resolve " + host, ec);
  stream.expires_at(end);
  auto cec = co_await connectFastest(stream, results, end);
  if (cec) co_return stepError("connect " + host + ":" + port, cec);
  stream.socket().set_option(tcp::no_delay(true), cec);
  co_return std::nullopt;
}

constexpr std::chrono::milliseconds kFallbackDelay{300};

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

// One dial's racers: each family's addresses in turn, the first socket to
// connect kept.
struct Race {
  explicit Race(const net::any_io_executor& ex,
                std::chrono::steady_clock::time_point deadline)
      : done(ex, deadline), fallback(ex, kFallbackDelay) {}
  std::optional<tcp::socket> winner;
  boost::system::error_code lastError = net::error::timed_out;
  int running = 2;
  net::steady_timer done;      // cancelled once there is a winner or none
  net::steady_timer fallback;  // cancelled when the first family runs out
  std::vector<tcp::socket*> trying;

  void closeTrying() {
    boost::system::error_code ignored;
    for (tcp::socket* s : trying) s->close(ignored);
  }
};

net::awaitable<void> tryFamily(std::shared_ptr<Race> race,
                               std::vector<tcp::endpoint> addresses,
                               bool isFallback) {
  if (isFallback && !addresses.empty()) {
    co_await race->fallback.async_wait(kAwait);
  }
  auto ex = co_await net::this_coro::executor;
  for (const tcp::endpoint& address : addresses) {
    if (race->winner || race->running == 0) break;
    tcp::socket socket(ex);
    race->trying.push_back(&socket);
    auto [ec] = co_await socket.async_connect(address, kAwait);
    std::erase(race->trying, &socket);
    if (race->winner) break;
    if (!ec) {
      race->winner = std::move(socket);
      race->closeTrying();
      break;
    }
    if (ec != net::error::operation_aborted) race->lastError = ec;
  }
  if (!isFallback) race->fallback.cancel();
  if (--race->running == 0 || race->winner) race->done.cancel();
}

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

net::awaitable<boost::system::error_code> connectFastest(
    beast::tcp_stream& stream, const tcp::resolver::results_type& addresses,
    std::chrono::steady_clock::time_point deadline) {
  std::vector<tcp::endpoint> first, other;
  for (const auto& entry : addresses) {
    const tcp::endpoint e = entry.endpoint();
    (first.empty() || e.protocol() == first.front().protocol() ? first : other)
        .push_back(e);
  }
  if (first.empty()) co_return net::error::host_not_found;
  auto ex = co_await net::this_coro::executor;
  auto race = std::make_shared<Race>(ex, deadline);
  net::co_spawn(ex, tryFamily(race, first, false), net::detached);
  net::co_spawn(ex, tryFamily(race, other, true), net::detached);
  co_await race->done.async_wait(kAwait);
  if (!race->winner) {
    // The deadline: the attempts still waiting end with their sockets.
    race->running = 0;
    race->fallback.cancel();
    race->closeTrying();
    co_return race->lastError;
  }
  stream.socket() = std::move(*race->winner);
  co_return boost::system::error_code();
}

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

}  // namespace kst
