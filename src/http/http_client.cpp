#include "http/http_client.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/coroutine.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "http/chunked_body.h"
#include "http/dial.h"
#include "http/http_exchange.h"
#include "tls/tls_context.h"

namespace kst {

namespace http = beast::http;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// What an HTTP proxy is asked for: the target without the user
// information and fragment the URL may hold, which are not the proxy's.
std::string absoluteTarget(const ParsedURL& u) {
  return u.scheme + "://" + u.host + u.requestURI();
}

// The system's resolver blocks and cannot be cancelled, and the library's
// own lookup thread is joined when the io_context goes, so a name server
// that never answers would hold the command past its deadline. Each lookup
// gets a detached thread instead, abandoned when the exchange ends first.
// Nothing, with *why set, when the name does not resolve.
net::awaitable<std::optional<tcp::resolver::results_type>> lookUp(
    const std::shared_ptr<LookupGate>& gate, const std::string& host,
    const std::string& port, std::string* why) {
  auto ex = co_await net::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver numeric(ex);
  auto results = numeric.resolve(
      host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service,
      ec);
  if (!ec) co_return results;

  struct Outcome {
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto outcome = std::make_shared<Outcome>();
  // Never expires: only the lookup's completion wakes the coroutine.
  net::steady_timer wake(ex, net::steady_timer::time_point::max());
  try {
    std::thread([gate, outcome, host, port, wakeUp = &wake] {
      net::io_context own(1);
      tcp::resolver resolver(own);
      boost::system::error_code lookupEc;
      auto found = resolver.resolve(host, port, lookupEc);
      const std::lock_guard lock(gate->mutex);
      if (!gate->executor) return;
      // While the gate is open the coroutine waits on wakeUp, and the
      // io_context, when it goes, drops this handler unrun.
      net::post(*gate->executor, [outcome, lookupEc, found, wakeUp] {
        outcome->ec = lookupEc;
        outcome->results = found;
        wakeUp->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    *why = "no thread for the look-up: " + lowerFirst(e.what());
    co_return std::nullopt;
  }
  co_await wake.async_wait(kAwait);
  if (outcome->ec || outcome->results.empty()) {
    *why = outcome->ec ? lowerFirst(outcome->ec.message()) : "no addresses";
    co_return std::nullopt;
  }
  co_return outcome->results;
}

net::awaitable<Status> connectTo(beast::tcp_stream& stream, Exchange& x,
                                 const std::string& host,
                                 const std::string& port) {
  x.step = "resolve " + host;
  std::string why;
  auto results = co_await lookUp(x.gate, host, port, &why);
  if (!results) co_return makeError(x.step + ": " + why);
  x.step = "connect " + host + ":" + port;
  auto ec = co_await connectFastest(stream, *results, x.req.deadline);
  if (ec) co_return stepError(x.step, ec);
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

enum class BodyFraming { length, chunked, untilClose };

// Hands the body to the sink as it arrives: first what came with the head
// (left in buf), then reads from the stream. Nothing when the body ended or
// the sink stopped the reading.
template <class Stream>
net::awaitable<Status> readBody(Stream& stream, const beast::flat_buffer& buf,
                                BodyFraming framing, std::uint64_t length,
                                Exchange& x) {
  ChunkedDecoder chunked;
  std::string_view in(static_cast<const char*>(buf.data().data()), buf.size());
  std::array<char, kHttpReadChunk> chunk;
  for (;;) {
    while (!in.empty()) {
      std::string_view piece = in;
      if (framing == BodyFraming::chunked) {
        in.remove_prefix(chunked.feed(in, &piece));
        if (chunked.state() == ChunkedDecoder::State::failed) {
          co_return makeError("read body: bad chunked framing");
        }
      } else if (framing == BodyFraming::length) {
        piece = in.substr(0, std::min<std::uint64_t>(length, in.size()));
        length -= piece.size();
        in.remove_prefix(piece.size());
      } else {
        in = {};
      }
      if (!piece.empty() && !x.sink(piece)) co_return std::nullopt;
      if (chunked.state() == ChunkedDecoder::State::done ||
          (framing == BodyFraming::length && length == 0)) {
        x.reply.bodyEnded = true;
        co_return std::nullopt;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), kAwait);
    in = std::string_view(chunk.data(), n);
    if (n > 0) continue;
    // Only a body that runs until the close may end with the connection
    // (over TLS: with the peer's close_notify).
    if (ec == net::error::eof && framing == BodyFraming::untilClose) {
      x.reply.bodyEnded = true;
      co_return std::nullopt;
    }
    if (ec == net::error::eof) {
      co_return makeError("read body: connection closed before the body ended");
    }
    co_return stepError("read body", ec);
  }
}

template <class Stream>
net::awaitable<Status> exchangeHttp1(Stream& stream, Exchange& x,
                                     bool absoluteForm,
                                     const std::string& proxyAuth) {
  const HttpRequest& req = x.req;
  http::request<http::string_body> r;
  r.version(11);
  r.method_string(req.method);
  r.target(absoluteForm ? absoluteTarget(x.url) : x.url.requestURI());
  r.set(http::field::host, x.url.host);
  for (const auto& [name, value] : req.headers) r.set(name, value);
  if (!proxyAuth.empty()) r.set(http::field::proxy_authorization, proxyAuth);
  if (req.body) {
    r.body() = *req.body;
    r.content_length(req.body->size());
  } else if (needsContentLength(req.method)) {
    r.content_length(0);
  }
  x.step = "write request";
  auto [ec, n] = co_await http::async_write(stream, r, kAwait);
  wipeSecret(&r.body());  // a login body holds the password
  if (ec) co_return stepError(x.step, ec);

  // The head goes through the library's parser, whose header limit bounds
  // it; the body is framed here, where no line is kept.
  beast::flat_buffer buf;
  x.step = "read reply head";
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // the reader applies its own limit
    parser.header_limit(kMaxHeaderBytes);
    std::tie(ec, n) =
        co_await http::async_read_header(stream, buf, parser, kAwait);
    if (ec) co_return stepError(x.step, ec);
    const int status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim
    std::optional<std::string> location;
    if (auto it = parser.get().find(http::field::location);
        it != parser.get().end()) {
      location = std::string(it->value());
    }
    if (!x.takeHead(status, std::move(location))) co_return std::nullopt;
    if (parser.is_done()) {
      x.reply.bodyEnded = true;
      co_return std::nullopt;
    }
    BodyFraming framing = BodyFraming::untilClose;
    if (parser.chunked()) {
      framing = BodyFraming::chunked;
    } else if (parser.content_length()) {
      framing = BodyFraming::length;
    }
    x.step = "read body";
    co_return co_await readBody(stream, buf, framing,
                                parser.content_length().value_or(0), x);
  }
}

// Our TLS stream as the library's TLS stream wants the layer beneath it.
class UnderInnerTls {
 public:
  using executor_type = net::any_io_executor;
  using lowest_layer_type = UnderInnerTls;

  explicit UnderInnerTls(TlsStream& tls) : tls_(&tls) {}
  executor_type get_executor() { return tls_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tls_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return tls_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  TlsStream* tls_;
};

// An https proxy: TLS to the proxy, checked as a broker's would be, then
// the request in absolute form, or a CONNECT and the broker's own TLS
// inside the proxy's. The inner TLS is the library's stream over ours and
// offers HTTP/1.1 only, which keeps HTTP/2 on the one TLS path.
net::awaitable<Status> throughHttpsProxy(beast::tcp_stream tcpStream,
                                         const ParsedURL& proxy, Exchange& x,
                                         const std::string& proxyAuth) {
  TlsStream outer(std::move(tcpStream), clientTlsContext());
  expectPeer(outer.native_handle(), proxy.hostname());
  x.step = "proxy tls handshake";
  if (auto ec = co_await outer.handshake()) {
    co_return makeError(x.step + ": " + tlsFailure(outer.native_handle(), ec));
  }
  if (x.url.scheme != "https") {
    co_return co_await exchangeHttp1(outer, x, true, proxyAuth);
  }
  x.step = "proxy CONNECT";
  if (auto err = co_await proxyConnect(outer, x.url, proxyAuth)) {
    co_return err;
  }
  net::ssl::stream<UnderInnerTls> inner(UnderInnerTls(outer),
                                        clientTlsContext());
  SSL* ssl = inner.native_handle();
  expectPeer(ssl, x.url.hostname());
  static const unsigned char kProtocols[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kProtocols, sizeof kProtocols - 1);
  x.step = "tls handshake";
  auto [ec] =
      co_await inner.async_handshake(net::ssl::stream_base::client, kAwait);
  if (ec) co_return makeError(x.step + ": " + tlsFailure(ssl, ec));
  co_return co_await exchangeHttp1(inner, x, false, "");
}

net::awaitable<Status> run(Exchange& x) {
  const HttpRequest& req = x.req;
  if (auto err = parseURL(req.url, &x.url)) co_return err;
  const bool secure = x.url.scheme == "https";
  if (!secure && x.url.scheme != "http") {
    co_return makeError("unsupported scheme \"" + x.url.scheme + "\"");
  }

  auto ex = co_await net::this_coro::executor;
  // Runs once the connect (or the proxy's) is in flight: loading the
  // configuration and the roots then costs no time of the exchange's.
  if (secure) net::post(ex, [] { clientTlsContext(); });
  beast::tcp_stream tcpStream(ex);
  std::string proxyAuth;
  bool viaProxy = false;  // an HTTP proxy, which http requests go through
  ParsedURL proxy;
  if (!req.proxy.empty()) {
    // HTTP, HTTPS and SOCKS5 proxies are spoken; any other kind fails the
    // exchange rather than going direct behind the user's back.
    // The parser's message repeats the URL, whose user information is
    // the proxy's password.
    if (parseURL(req.proxy, &proxy)) co_return makeError("proxy: not a URL");
    const bool socks = proxy.scheme == "socks5" || proxy.scheme == "socks5h";
    if (!socks && proxy.scheme != "http" && proxy.scheme != "https") {
      co_return makeError("proxy: unsupported scheme \"" + proxy.scheme + "\"");
    }
    if (auto err = co_await connectTo(tcpStream, x, proxy.hostname(),
                                      defaultPort(proxy))) {
      co_return wrap("proxy", *err);
    }
    if (socks) {
      x.step = "socks5";
      if (auto err = co_await socksConnect(tcpStream, proxy, x.url)) {
        co_return err;
      }
    } else {
      proxyAuth = proxyAuthorization(proxy);
      viaProxy = true;
    }
  } else if (auto err = co_await connectTo(tcpStream, x, x.url.hostname(),
                                           defaultPort(x.url))) {
    co_return err;
  }

  x.reply.version = 11;
  if (viaProxy && proxy.scheme == "https") {
    co_return co_await throughHttpsProxy(std::move(tcpStream), proxy, x,
                                         proxyAuth);
  }
  if (!secure)
    co_return co_await exchangeHttp1(tcpStream, x, viaProxy, proxyAuth);
  if (viaProxy) {
    x.step = "proxy CONNECT";
    if (auto err = co_await proxyConnect(tcpStream, x.url, proxyAuth)) {
      co_return err;
    }
  }
  TlsStream tls(std::move(tcpStream), clientTlsContext());
  SSL* ssl = tls.native_handle();
  expectPeer(ssl, x.url.hostname());
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kProtocols, sizeof kProtocols - 1);
  x.step = "tls handshake";
  if (auto ec = co_await tls.handshake()) {
    co_return makeError(x.step + ": " + tlsFailure(ssl, ec));
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpnLength == 2 && std::memcmp(alpn, "h2", 2) == 0) {
    x.reply.version = 20;
    co_return co_await exchangeHttp2(tls, x);
  }
  co_return co_await exchangeHttp1(tls, x, false, "");
}

}  // namespace

Error stepError(const std::string& step, const boost::system::error_code& ec) {
  return makeError(step + ": " + lowerFirst(ec.message()));
}

std::string defaultPort(const ParsedURL& u) {
  if (u.port().empty() && (u.scheme == "socks5" || u.scheme == "socks5h")) {
    return "1080";
  }
  return u.portOrDefault();
}

bool needsContentLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

void httpExchange(const HttpRequest& req, const BodySink& sink,
                  HttpReply* reply) {
  *reply = HttpReply{};
  // Refused before any connection: nothing of such a request may leave.
  for (const auto& [name, value] : req.headers) {
    if (!fitsHeader(value)) {
      reply->failure =
          makeError("header " + name + ": value holds a control byte");
      return;
    }
  }
  // The deadline is the io_context's: whatever is still pending then is
  // dropped with it, sockets included.
  net::io_context ioc(1);
  auto gate = std::make_shared<LookupGate>();
  gate->executor = ioc.get_executor();
  Exchange x{req, sink, *reply, gate, {}};
  bool finished = false;
  auto exchange = [&x, &finished]() -> net::awaitable<Status> {
    Status result = co_await run(x);
    finished = true;
    co_return result;
  };
  reply->failure =
      runToEnd(ioc, exchange(), req.deadline, makeError("timed out"));
  if (!finished) reply->failure = wrap(x.step, *reply->failure);
  const std::lock_guard lock(gate->mutex);
  gate->executor.reset();
}

}  // namespace kst
