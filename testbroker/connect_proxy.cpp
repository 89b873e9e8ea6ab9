/*
 * Runs a small HTTP proxy on the loopback interface that notes what each request asked for, so a
 * test can look at it afterwards. A connection loops in serve(): each request is read and
 * recorded, then refused with 407, turned into a byte tunnel (CONNECT), or forwarded to an origin
 * server. Host names are never resolved; just the port of the target counts, and the connection
 * goes to 127.0.0.1. The recorded lists and the demanded credentials are shared between the
 * server's thread and the caller's, so both sides take the mutex.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "server_thread.h"
#include "testbroker.h"

namespace kst::testbroker {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so an ended connection is an ordinary branch.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The port of "host:port", or 0.
unsigned short portOf(std::string_view authority) {
  // The last colon is the one before the port, even in "[::1]:8443", which gives 8443.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned short port = 0;
  const char* end = authority.data() + authority.size();
  auto [ptr, ec] = std::from_chars(authority.data() + colon + 1, end, port);
  // Reaching the end matters as much as the parse: "host:80x" stops early, "host:" has no digits
  // and "host:70000" does not fit, so all three give 0.
  return ec == std::errc() && ptr == end ? port : 0;
}

net::awaitable<bool> connectLocal(tcp::socket* socket, unsigned short port) {
  auto [ec] = co_await socket->async_connect(
      tcp::endpoint(net::ip::address_v4::loopback(), port), kTuple);
  co_return !ec;
}

// Held by shared_ptr in both copy() coroutines, so the sockets outlive whichever direction ends
// first.
struct Pipe {
  tcp::socket client;
  tcp::socket upstream;
  // Closing cancels the other direction's pending read or write, which is how that coroutine
  // learns to end. It then calls close() a second time, and the error is ignored.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

// Copies one direction until it ends, then closes both: the tunnelled
// protocols here (TLS, HTTP) finish their exchanges before either end goes.
net::awaitable<void> copy(std::shared_ptr<Pipe> pipe, tcp::socket* from,
                          tcp::socket* to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(net::buffer(buf), kTuple);
    // End of stream arrives here as an error too, so a normal end and a failure take the same way
    // out.
    if (ec) break;
    auto [wec, w] = co_await net::async_write(*to, net::buffer(buf, n), kTuple);
    if (wec) break;
  }
  pipe->close();
}

net::awaitable<void> tunnel(tcp::socket client, unsigned short port,
                            beast::flat_buffer early) {
  auto executor = co_await net::this_coro::executor;
  auto pipe =
      std::make_shared<Pipe>(Pipe{std::move(client), tcp::socket(executor)});
  std::string_view answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Port 0 is portOf()'s failure value, so a malformed target gets the same 502 as a refused
  // connection.
  if (port == 0 || !co_await connectLocal(&pipe->upstream, port)) {
    answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    co_await net::async_write(pipe->client, net::buffer(answer), kTuple);
    pipe->close();
    co_return;
  }
  co_await net::async_write(pipe->client, net::buffer(answer), kTuple);
  // Bytes the client sent right behind its CONNECT belong upstream.
  co_await net::async_write(pipe->upstream, early.data(), kTuple);
  // Spawned after the early bytes are written: reading from the client starts below, and starting
  // sooner could put later bytes ahead of them. One direction runs on its own, the other inside
  // this coroutine.
  net::co_spawn(executor, copy(pipe, &pipe->upstream, &pipe->client),
                net::detached);
  co_await copy(pipe, &pipe->client, &pipe->upstream);
}

}  // namespace

struct ConnectProxy::Impl {
  Impl() {
    server.start([this](tcp::socket s) { return serve(std::move(s)); });
  }
  // Stopping here joins the thread and destroys pending serve() coroutines while the mutex and
  // lists still exist.
  ~Impl() { server.stop(); }

  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;
  // Unset means no check; otherwise the whole header value must match, scheme included.
  std::optional<std::string> required;
  ServerThread server;  // last: its coroutines use the members above

  net::awaitable<void> serve(tcp::socket client);
};

net::awaitable<void> ConnectProxy::Impl::serve(tcp::socket client) {
  auto executor = co_await net::this_coro::executor;
  // Kept across requests because a read can pull in the start of the next message, or tunnel bytes
  // behind a CONNECT.
  beast::flat_buffer buffer;
  std::optional<tcp::socket> origin;
  unsigned short originPort = 0;
  beast::flat_buffer originBuffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Beast refuses request bodies over 1 MB by default; large uploads must pass.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read(client, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    const std::string auth(req[http::field::proxy_authorization]);
    // Meant for the proxy alone, so it is removed before the request is forwarded. A request
    // without it is recorded as "".
    req.erase(http::field::proxy_authorization);
    bool refused = false;
    {
      // Both lists grow together, refused requests included, so equal indexes belong to one
      // request. The block ends the lock before the next co_await, since a suspended coroutine
      // must not hold it.
      std::lock_guard lock(mutex);
      targets.push_back(target);
      authorizations.push_back(auth);
      refused = required && *required != auth;
    }
    if (refused) {
      std::string_view answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      co_await net::async_write(client, net::buffer(answer), kTuple);
      co_return;
    }
    if (req.method() == http::verb::connect) {
      co_await tunnel(std::move(client), portOf(target), std::move(buffer));
      co_return;
    }

    // Absolute form: http://host[:port]/path, sent on in origin form.
    constexpr std::string_view kScheme = "http://";
    std::string_view rest(target);
    if (!rest.starts_with(kScheme)) co_return;
    rest.remove_prefix(kScheme.size());
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    unsigned short port =
        authority.find(':') == std::string_view::npos ? 80 : portOf(authority);
    req.target(slash == std::string_view::npos ? "/" : rest.substr(slash));
    // The origin connection is reused while the port stays the same. A new one must not see bytes
    // left from the old, hence the cleared buffer.
    if (!origin || originPort != port) {
      origin.emplace(executor);
      originBuffer.clear();
      originPort = port;
      if (!co_await connectLocal(&*origin, port)) co_return;
    }
    if (auto [wec, w] = co_await http::async_write(*origin, req, kTuple); wec) {
      co_return;
    }
    http::response_parser<http::string_body> response;
    response.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response may announce a length but carries no body; without this the read would wait
    // for bytes that never come.
    response.skip(req.method() == http::verb::head);
    if (auto [rec, r] =
            co_await http::async_read(*origin, originBuffer, response, kTuple);
        rec) {
      co_return;
    }
    http::response<http::string_body> res = response.release();
    bool keepAlive = req.keep_alive() && res.keep_alive();
    if (!keepAlive) origin.reset();
    if (auto [wec, w] = co_await http::async_write(client, res, kTuple); wec) {
      co_return;
    }
    if (!keepAlive) co_return;
  }
}

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

ConnectProxy::~ConnectProxy() = default;

int ConnectProxy::port() const { return impl_->server.port(); }

std::vector<std::string> ConnectProxy::connectTargets() const {
  // Returns a copy made under the lock, as the server's thread may be appending.
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

void ConnectProxy::requireAuthorization(std::string value) {
  std::lock_guard lock(impl_->mutex);
  impl_->required = std::move(value);
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

}  // namespace kst::testbroker
