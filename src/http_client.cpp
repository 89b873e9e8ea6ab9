#include "http_client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "chunked_body.h"
#include "secret.h"
#include "text.h"
#include "tls.h"
#include "url.h"

namespace kst {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kChunk = 16384;
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string defaultPort(const ParsedURL& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "socks5" || u.scheme == "socks5h") return "1080";
  return "80";
}

// "host:port" with brackets around an IPv6 address, as CONNECT names it.
std::string hostPort(const ParsedURL& u) {
  const std::string host = u.hostname();
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + defaultPort(u);
}

// What an HTTP proxy is asked for: the target without the user
// information and fragment the URL may hold, which are not the proxy's.
std::string absoluteTarget(const ParsedURL& u) {
  return u.scheme + "://" + u.host + u.requestURI();
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
        hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 +
                                      hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Basic credentials from the proxy URL's user information, or "".
std::string proxyAuthorization(const ParsedURL& proxy) {
  if (proxy.userinfo.empty()) return "";
  const std::size_t colon = proxy.userinfo.find(':');
  const std::string user = unescape(proxy.userinfo.substr(0, colon));
  const std::string pass =
      colon == std::string::npos ? "" : unescape(proxy.userinfo.substr(colon + 1));
  const std::string plain = user + ":" + pass;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(plain.data()),
      static_cast<int>(plain.size()));
  encoded.resize(n);
  return "Basic " + encoded;
}

bool needsContentLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Lets a name lookup that outlives its exchange finish without touching the
// exchange's io_context, which is gone by then.
struct LookupGate {
  std::mutex mutex;
  // The exchange's executor; empty once the exchange is over.
  std::optional<net::any_io_executor> executor;
};

// State of one exchange, shared by the HTTP/1.1 and HTTP/2 paths.
struct Exchange {
  const HttpRequest& req;
  const BodySink& sink;
  HttpReply& reply;
  std::shared_ptr<LookupGate> gate;
  ParsedURL url;

  // True when the head is final; decides whether the body is wanted.
  bool takeHead(int status, std::optional<std::string> location) {
    reply.gotHeaders = true;
    reply.status = status;
    reply.location = std::move(location);
    return sink && !(isRedirectStatus(status) && reply.location);
  }
};

// The system's resolver blocks and cannot be cancelled, and the library's
// own lookup thread is joined when the io_context goes, so a name server
// that never answers would hold the command past its deadline. Each lookup
// gets a detached thread instead, abandoned when the exchange ends first.
net::awaitable<std::optional<tcp::resolver::results_type>> lookUp(
    const std::shared_ptr<LookupGate>& gate, const std::string& host,
    const std::string& port) {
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
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  co_await wake.async_wait(kAwait);
  if (outcome->ec || outcome->results.empty()) co_return std::nullopt;
  co_return outcome->results;
}

net::awaitable<bool> connectTo(beast::tcp_stream& stream, Exchange& x,
                               const std::string& host,
                               const std::string& port) {
  auto results = co_await lookUp(x.gate, host, port);
  if (!results) co_return false;
  auto [ec, ignored] = co_await stream.async_connect(*results, kAwait);
  if (ec) co_return false;
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return true;
}

// Asks an HTTP proxy for a tunnel to target; true when it answered 200.
net::awaitable<bool> proxyConnect(beast::tcp_stream& stream,
                                  const ParsedURL& target,
                                  const std::string& auth) {
  const std::string where = hostPort(target);
  http::request<http::empty_body> req{http::verb::connect, where, 11};
  req.set(http::field::host, where);
  if (!auth.empty()) req.set(http::field::proxy_authorization, auth);
  auto [ec, n] = co_await http::async_write(stream, req, kAwait);
  if (ec) co_return false;
  // The proxy sends nothing after its answer until our TLS hello, so any
  // byte left over in buf is a broken proxy.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  std::tie(ec, n) = co_await http::async_read_header(stream, buf, parser, kAwait);
  co_return !ec && parser.get().result_int() == 200 && buf.size() == 0;
}

// Asks a SOCKS5 proxy for a connection to target, the proxy resolving the
// name; user and password from the proxy URL when it has them.
net::awaitable<bool> socksConnect(beast::tcp_stream& stream,
                                  const ParsedURL& proxy,
                                  const ParsedURL& target) {
  const bool withPassword = !proxy.userinfo.empty();
  std::string out = withPassword ? std::string("\x05\x01\x02", 3)
                                 : std::string("\x05\x01\x00", 3);
  auto [ec, n] = co_await net::async_write(stream, net::buffer(out), kAwait);
  if (ec) co_return false;
  std::array<unsigned char, 262> in;
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), 2), kAwait);
  if (ec || in[0] != 5 || in[1] != (withPassword ? 2 : 0)) co_return false;
  if (withPassword) {
    const std::size_t colon = proxy.userinfo.find(':');
    const std::string user = unescape(proxy.userinfo.substr(0, colon));
    const std::string pass = colon == std::string::npos
                                 ? ""
                                 : unescape(proxy.userinfo.substr(colon + 1));
    if (user.size() > 255 || pass.size() > 255) co_return false;
    out = std::string(1, '\x01') + static_cast<char>(user.size()) + user +
          static_cast<char>(pass.size()) + pass;
    std::tie(ec, n) = co_await net::async_write(stream, net::buffer(out), kAwait);
    if (ec) co_return false;
    std::tie(ec, n) =
        co_await net::async_read(stream, net::buffer(in.data(), 2), kAwait);
    if (ec || in[1] != 0) co_return false;
  }
  const std::string host = target.hostname();
  const int port = std::stoi(defaultPort(target));
  out = std::string("\x05\x01\x00", 3);
  boost::system::error_code bad;
  const auto address = net::ip::make_address(host, bad);
  if (!bad && address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    out += '\x01';
    out.append(bytes.begin(), bytes.end());
  } else if (!bad) {
    const auto bytes = address.to_v6().to_bytes();
    out += '\x04';
    out.append(bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) co_return false;
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  std::tie(ec, n) = co_await net::async_write(stream, net::buffer(out), kAwait);
  if (ec) co_return false;
  // Version, reply, reserved, address type, then the bound address.
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), 5), kAwait);
  if (ec || in[0] != 5 || in[1] != 0) co_return false;
  std::size_t rest = 0;
  switch (in[3]) {
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    case 3: rest = in[4] + 2; break;
    default: co_return false;
  }
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), rest), kAwait);
  co_return !ec;
}

enum class BodyFraming { length, chunked, untilClose };

// Hands the body to the sink as it arrives: first what came with the head
// (left in buf), then reads from the stream.
template <class Stream>
net::awaitable<void> readBody(Stream& stream, const beast::flat_buffer& buf,
                              BodyFraming framing, std::uint64_t length,
                              Exchange& x) {
  ChunkedDecoder chunked;
  std::string_view in(static_cast<const char*>(buf.data().data()),
                      buf.size());
  std::array<char, kChunk> chunk;
  for (;;) {
    while (!in.empty()) {
      std::string_view piece = in;
      if (framing == BodyFraming::chunked) {
        in.remove_prefix(chunked.feed(in, &piece));
        if (chunked.state() == ChunkedDecoder::State::failed) co_return;
      } else if (framing == BodyFraming::length) {
        piece = in.substr(0, std::min<std::uint64_t>(length, in.size()));
        length -= piece.size();
        in.remove_prefix(piece.size());
      } else {
        in = {};
      }
      if (!piece.empty() && !x.sink(piece)) co_return;
      if (chunked.state() == ChunkedDecoder::State::done ||
          (framing == BodyFraming::length && length == 0)) {
        x.reply.bodyEnded = true;
        co_return;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), kAwait);
    in = std::string_view(chunk.data(), n);
    if (n > 0) continue;
    // Only a body that runs until the close may end with the connection
    // (over TLS: with the peer's close_notify).
    if (ec == net::error::eof && framing == BodyFraming::untilClose) {
      x.reply.bodyEnded = true;
    }
    co_return;
  }
}

template <class Stream>
net::awaitable<void> exchangeHttp1(Stream& stream, Exchange& x,
                                   bool absoluteForm, const std::string& proxyAuth) {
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
  auto [ec, n] = co_await http::async_write(stream, r, kAwait);
  wipeSecret(&r.body());  // a login body holds the password
  if (ec) co_return;

  // The head goes through the library's parser, whose header limit bounds
  // it; the body is framed here, where no line is kept.
  beast::flat_buffer buf;
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // the reader applies its own limit
    parser.header_limit(kMaxHeaderBytes);
    std::tie(ec, n) =
        co_await http::async_read_header(stream, buf, parser, kAwait);
    if (ec) co_return;
    const int status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim
    std::optional<std::string> location;
    if (auto it = parser.get().find(http::field::location);
        it != parser.get().end()) {
      location = std::string(it->value());
    }
    if (!x.takeHead(status, std::move(location))) co_return;
    if (parser.is_done()) {
      x.reply.bodyEnded = true;
      co_return;
    }
    BodyFraming framing = BodyFraming::untilClose;
    if (parser.chunked()) {
      framing = BodyFraming::chunked;
    } else if (parser.content_length()) {
      framing = BodyFraming::length;
    }
    co_await readBody(stream, buf, framing,
                      parser.content_length().value_or(0), x);
    co_return;
  }
}

// HTTP/2: one stream on a fresh connection, driven through the frame
// library's memory interface so that all I/O stays on our stream.
struct H2 {
  Exchange* x = nullptr;
  std::int32_t stream = -1;
  int status = 0;
  std::optional<std::string> location;
  bool wantBody = true;
  bool closed = false;
  std::size_t sent = 0;
};

int h2Header(nghttp2_session*, const nghttp2_frame* frame,
             const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto* h = static_cast<H2*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != h->stream ||
      h->x->reply.gotHeaders) {
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    h->status = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || h->status > 999) return NGHTTP2_ERR_CALLBACK_FAILURE;
      h->status = h->status * 10 + (c - '0');
    }
  } else if (n == "location") {
    h->location = std::string(v);
  }
  return 0;
}

int h2Frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2*>(user);
  if (frame->hd.stream_id != h->stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !h->x->reply.gotHeaders) {
    if (h->status >= 100 && h->status < 200) {  // interim
      h->status = 0;
      h->location.reset();
      return 0;
    }
    if (h->status == 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    h->wantBody = h->x->takeHead(h->status, std::move(h->location));
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && h->x->reply.gotHeaders &&
      h->wantBody) {
    h->x->reply.bodyEnded = true;
  }
  return 0;
}

int h2Data(nghttp2_session*, std::uint8_t, std::int32_t stream,
           const std::uint8_t* data, std::size_t len, void* user) {
  auto* h = static_cast<H2*>(user);
  if (stream != h->stream || !h->wantBody) return 0;
  if (!h->x->sink(std::string_view(reinterpret_cast<const char*>(data), len))) {
    h->wantBody = false;
  }
  return 0;
}

int h2Close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
  auto* h = static_cast<H2*>(user);
  if (stream == h->stream) h->closed = true;
  return 0;
}

ssize_t h2Body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
               void* user) {
  auto* h = static_cast<H2*>(user);
  const std::string& body = *h->x->req.body;
  const std::size_t n = std::min(length, body.size() - h->sent);
  std::memcpy(buf, body.data() + h->sent, n);
  h->sent += n;
  if (h->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

net::awaitable<void> exchangeHttp2(TlsStream& stream, Exchange& x) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, h2Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, h2Frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2Data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2Close);
  H2 h;
  h.x = &x;
  nghttp2_session* raw = nullptr;
  const int rv = nghttp2_session_client_new(&raw, callbacks, &h);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) co_return;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(
      raw, nghttp2_session_del);

  // Header names go lower-case on HTTP/2.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", x.req.method},
      {":scheme", "https"},
      {":authority", x.url.host},
      {":path", x.url.requestURI()}};
  for (const auto& [name, value] : x.req.headers) {
    fields.emplace_back(toLower(name), value);
  }
  if (x.req.body) {
    fields.emplace_back("content-length", std::to_string(x.req.body->size()));
  } else if (needsContentLength(x.req.method)) {
    fields.emplace_back("content-length", "0");
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(header(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = h2Body;

  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
  h.stream = nghttp2_submit_request(session.get(), nullptr, nva.data(),
                                    nva.size(),
                                    x.req.body ? &provider : nullptr, nullptr);
  if (h.stream < 0) co_return;

  std::array<std::uint8_t, kChunk> in;
  for (;;) {
    for (;;) {
      const std::uint8_t* out = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session.get(), &out);
      if (n < 0) co_return;
      if (n == 0) break;
      auto [ec, written] = co_await net::async_write(
          stream, net::buffer(out, static_cast<std::size_t>(n)), kAwait);
      if (ec) co_return;
    }
    if (h.closed || (x.reply.gotHeaders && !h.wantBody)) co_return;
    if (!nghttp2_session_want_read(session.get())) co_return;
    auto [ec, n] = co_await stream.async_read_some(net::buffer(in), kAwait);
    if (n > 0 && nghttp2_session_mem_recv(session.get(), in.data(), n) < 0) {
      co_return;
    }
    if (ec) co_return;
  }
}

net::awaitable<void> run(Exchange& x) {
  const HttpRequest& req = x.req;
  if (parseURL(req.url, &x.url)) co_return;
  const bool secure = x.url.scheme == "https";
  if (!secure && x.url.scheme != "http") co_return;

  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream tcpStream(ex);
  std::string proxyAuth;
  bool viaProxy = false;  // an HTTP proxy, which http requests go through
  if (!req.proxy.empty()) {
    ParsedURL proxy;
    // Plain HTTP and SOCKS5 proxies are spoken; any other kind fails the
    // exchange rather than going direct behind the user's back.
    if (parseURL(req.proxy, &proxy)) co_return;
    const bool socks = proxy.scheme == "socks5" || proxy.scheme == "socks5h";
    if (!socks && proxy.scheme != "http") co_return;
    if (!co_await connectTo(tcpStream, x, proxy.hostname(), defaultPort(proxy))) {
      co_return;
    }
    if (socks) {
      if (!co_await socksConnect(tcpStream, proxy, x.url)) co_return;
    } else {
      proxyAuth = proxyAuthorization(proxy);
      viaProxy = true;
    }
  } else if (!co_await connectTo(tcpStream, x, x.url.hostname(),
                                 defaultPort(x.url))) {
    co_return;
  }

  if (!secure) {
    co_await exchangeHttp1(tcpStream, x, viaProxy, proxyAuth);
    co_return;
  }
  if (viaProxy && !co_await proxyConnect(tcpStream, x.url, proxyAuth)) {
    co_return;
  }
  TlsStream tls(std::move(tcpStream), clientTlsContext());
  SSL* ssl = tls.native_handle();
  expectPeer(ssl, x.url.hostname());
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kProtocols, sizeof kProtocols - 1);
  auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::client, kAwait);
  if (ec) co_return;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpnLength == 2 && std::memcmp(alpn, "h2", 2) == 0) {
    co_await exchangeHttp2(tls, x);
  } else {
    co_await exchangeHttp1(tls, x, false, "");
  }
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

void httpExchange(const HttpRequest& req, const BodySink& sink,
                  HttpReply* reply) {
  *reply = HttpReply{};
  // Refused before any connection: nothing of such a request may leave.
  for (const auto& [name, value] : req.headers) {
    if (!fitsHeader(value)) return;
  }
  // The deadline is the io_context's: whatever is still pending then is
  // dropped with it, sockets included.
  net::io_context ioc(1);
  auto gate = std::make_shared<LookupGate>();
  gate->executor = ioc.get_executor();
  Exchange x{req, sink, *reply, gate, {}};
  net::co_spawn(ioc, run(x), [](std::exception_ptr) {});
  ioc.run_until(req.deadline);
  const std::lock_guard lock(gate->mutex);
  gate->executor.reset();
}

}  // namespace kst
