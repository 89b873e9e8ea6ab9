#include "testbroker.h"

#include <stdlib.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker_api.h"
#include "client_frames.h"
#include "json_value.h"
#include "server_thread.h"

namespace kst::testbroker {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kRelayChunk = 65536;
constexpr std::size_t kJunkChunk = 16384;
// Paces endless replies, so a client left reading one for its whole time-out
// does not spin both cores.
constexpr auto kJunkInterval = std::chrono::milliseconds(10);
constexpr std::string_view kTargetUnavailable =
    R"({"type":"error","code":"target_unavailable"})";

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

net::awaitable<void> pause(double s) {
  net::steady_timer timer(co_await net::this_coro::executor, seconds(s));
  co_await timer.async_wait(kTuple);
}

Request toRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.body = req.body();
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

std::string statusLine(int status) {
  std::string_view reason =
      http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\n";
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

template <class Stream>
net::awaitable<bool> writeAll(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await net::async_write(stream, net::buffer(data), kTuple);
  co_return !ec;
}

// Waits until the peer closes (or sends garbage, or the broker stops).
template <class Stream>
net::awaitable<void> waitForPeerToLeave(Stream& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// Sends start, then fill over and over until the client goes away.
template <class Stream>
net::awaitable<void> sendWithoutEnd(Stream& stream, const std::string& start,
                                    const std::string& fill) {
  bool sent = co_await writeAll(stream, start);
  while (sent) {
    sent = co_await writeAll(stream, fill);
    co_await pause(std::chrono::duration<double>(kJunkInterval).count());
  }
}

template <class Stream>
net::awaitable<void> sendEndlessFraming(Stream& stream, const Reply& r) {
  const std::string filler(kJunkChunk, 'x');
  const std::string fieldLine = "X-Filler: " + filler + "\r\n";
  std::string start = statusLine(r.status);
  std::string fill = fieldLine;
  if (r.endlessFraming != Reply::Framing::headerBlock) {
    start += "Content-Type: " + r.contentType +
             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!r.body.empty()) start += chunk(r.body);
  }
  switch (r.endlessFraming) {
    case Reply::Framing::chunkSizeLine:
      fill = std::string(kJunkChunk, '0');
      break;
    case Reply::Framing::chunkExtension:
      start += "1;ext=";
      fill = filler;
      break;
    case Reply::Framing::trailer:
      start += "0\r\n";
      break;
    default:
      break;
  }
  co_await sendWithoutEnd(stream, start, fill);
}

// Sends r; false when the connection must not carry another request.
template <class Stream>
net::awaitable<bool> sendReply(Stream& stream, const Reply& r, bool keepAlive) {
  if (r.delaySeconds > 0) co_await pause(r.delaySeconds);
  if (r.raw) {
    co_await writeAll(stream, r.body);
    co_return false;
  }
  if (r.endlessFraming != Reply::Framing::none) {
    co_await sendEndlessFraming(stream, r);
    co_return false;
  }
  std::string head = statusLine(r.status);
  if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) {
    head += name + ": " + value + "\r\n";
  }
  if (r.endless) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.announcedLength >= 0) {
    head += "Content-Length: " + std::to_string(r.announcedLength) + "\r\n";
    keepAlive = false;
  } else {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";

  if (r.endless) {
    if (!r.body.empty()) head += chunk(r.body);
    const std::string fill = chunk(
        r.endlessFill.empty() ? std::string(kJunkChunk, 'x') : r.endlessFill);
    co_await sendWithoutEnd(stream, head, fill);
    co_return false;
  }
  if (r.stallBody) {
    if (co_await writeAll(stream, head)) co_await waitForPeerToLeave(stream);
    co_return false;
  }
  if (r.trickleBytesPerSecond > 0) {
    if (!co_await writeAll(stream, head)) co_return false;
    for (char c : r.body) {
      co_await pause(1 / r.trickleBytesPerSecond);
      if (!co_await writeAll(stream, std::string_view(&c, 1))) {
        co_return false;
      }
    }
    co_return keepAlive;
  }
  co_return co_await writeAll(stream, head + r.body) && keepAlive;
}

std::string closeReasonText(const websocket::close_reason& reason) {
  std::string text = std::to_string(reason.code);
  if (!reason.reason.empty()) {
    text += " " + std::string(reason.reason.data(), reason.reason.size());
  }
  return text;
}

}  // namespace

struct TestBroker::Impl {
  explicit Impl(Options o);
  ~Impl();

  Options options;
  std::string certDir;  // made by us, removed with us
  std::string caFile;
  std::optional<ssl::context> tls;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;
  std::map<std::pair<std::string, std::string>, Reply> replies;
  AccountModel model;
  TunnelBehaviour behaviour;
  std::vector<std::string> openMessages;
  std::vector<std::string> closeReasons;
  int tunnelsOpen = 0;
  int tunnelsTotal = 0;

  // Last, so it is stopped before anything its coroutines use goes away.
  ServerThread server;

  net::awaitable<void> serve(tcp::socket socket);
  template <class Stream>
  net::awaitable<void> serveHttp(Stream stream);
  template <class Stream>
  net::awaitable<void> runTunnel(websocket::stream<Stream> ws,
                                 http::request<http::string_body> req,
                                 TunnelBehaviour b);

  template <class Stream>
  void noteClose(const websocket::stream<Stream>& ws,
                 boost::system::error_code ec) {
    // A client may drop the connection right after its close frame, so the
    // read can fail on the answer even though the frame arrived.
    if (ec != websocket::error::closed &&
        ws.reason().code == websocket::close_code::none) {
      return;
    }
    std::lock_guard lock(mutex);
    closeReasons.push_back(closeReasonText(ws.reason()));
  }
};

namespace {

// Counts a tunnel as open for as long as it lives.
class TunnelCount {
 public:
  TunnelCount(std::mutex* mutex, std::condition_variable* changed, int* open,
              int* total)
      : mutex_(mutex), changed_(changed), open_(open) {
    std::lock_guard lock(*mutex_);
    ++*open_;
    ++*total;
    changed_->notify_all();
  }
  ~TunnelCount() {
    std::lock_guard lock(*mutex_);
    --*open_;
    changed_->notify_all();
  }
  TunnelCount(const TunnelCount&) = delete;
  TunnelCount& operator=(const TunnelCount&) = delete;

 private:
  std::mutex* mutex_;
  std::condition_variable* changed_;
  int* open_;
};

// The two ends of a relaying tunnel, shared by its two pumps; whichever
// stops first closes both, which stops the other.
template <class Stream>
struct Relay {
  Relay(websocket::stream<Stream> w, std::unique_ptr<TunnelCount> c)
      : ws(std::move(w)), service(ws.get_executor()), count(std::move(c)) {}

  websocket::stream<Stream> ws;
  tcp::socket service;
  bool hasService = false;
  bool closing = false;  // the broker has sent a close frame
  bool closed = false;
  // The answer to the client's close frame, for the pump to the client to
  // send once it has stopped (it may be in the middle of a frame).
  std::string closeAnswer;
  std::unique_ptr<TunnelCount> count;

  void closeBoth() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    service.close(ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// Sends the broker's close frame (1000). Over plain TCP the client's side
// is read by relayFromClient, which closes both ends once the client has
// answered or gone: returns true then. Over TLS the WebSocket layer waits
// for the answer itself, and the caller closes both ends.
template <class Stream>
net::awaitable<bool> startClose(Relay<Stream>& relay) {
  relay.closing = true;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    const std::string frame = closeAnswer({1000, ""});
    auto [ec, n] = co_await net::async_write(
        beast::get_lowest_layer(relay.ws).socket(), net::buffer(frame), kTuple);
    co_return !ec;
  } else {
    co_await relay.ws.async_close(websocket::close_code::normal, kTuple);
    co_return false;
  }
}

// Service to client, one read in flight: the next read waits until the
// previous chunk has been written to the tunnel.
template <class Stream>
net::awaitable<void> pumpToClient(std::shared_ptr<Relay<Stream>> relay,
                                  TunnelBehaviour b) {
  auto& ws = relay->ws;
  std::vector<char> buf(kRelayChunk);
  std::string gathered;  // with wholeMessage
  std::uint64_t sent = 0;
  bool stalled = false;
  bool serviceEnded = false;
  for (;;) {
    auto [ec, n] =
        co_await relay->service.async_read_some(net::buffer(buf), kTuple);
    if (ec) {
      serviceEnded = ec == net::error::eof;
      break;
    }
    if (b.wholeMessage) {
      gathered.append(buf.data(), n);
      continue;
    }
    if (b.endAfterBytes > 0) {
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, b.endAfterBytes - sent));
    }
    boost::system::error_code wec;
    if (b.textMessagesMidRelay) {
      ws.text(true);
      std::tie(wec, std::ignore) = co_await ws.async_write(
          net::buffer(std::string_view(R"({"type":"notice"})")), kTuple);
      ws.binary(true);
      if (!wec) {
        std::tie(wec, std::ignore) =
            co_await ws.async_write(net::const_buffer(), kTuple);
      }
    }
    const int pings = b.pingsPerChunk + (b.pingMidRelay ? 1 : 0);
    for (int i = 0; !wec && i < pings; ++i) {
      std::tie(wec) = co_await ws.async_ping({}, kTuple);
    }
    ws.binary(true);
    if (!wec && b.fragmentSize > 0) {
      ws.auto_fragment(false);
      for (std::size_t at = 0; !wec && at < n; at += b.fragmentSize) {
        std::size_t size = std::min(b.fragmentSize, n - at);
        std::tie(wec, std::ignore) = co_await ws.async_write_some(
            at + size == n, net::buffer(buf.data() + at, size), kTuple);
      }
    } else if (!wec) {
      std::tie(wec, std::ignore) =
          co_await ws.async_write(net::buffer(buf.data(), n), kTuple);
    }
    if (wec) break;
    sent += n;
    if (b.endAfterBytes > 0 && sent == b.endAfterBytes) {
      if (b.endWithFrame && co_await startClose(*relay)) co_return;
      relay->closeBoth();
      co_return;
    }
    if (b.stallAfterBytes > 0 && !stalled && sent >= b.stallAfterBytes) {
      stalled = true;
      co_await pause(b.stallSeconds);
    }
  }
  if (serviceEnded && b.wholeMessage && !relay->closed) {
    // One frame: the whole payload in a single write, unfragmented.
    ws.binary(true);
    ws.auto_fragment(false);
    auto [wec, w] = co_await ws.async_write(net::buffer(gathered), kTuple);
    serviceEnded = !wec;
  }
  if (serviceEnded && !relay->closed && co_await startClose(*relay)) {
    co_return;
  }
  if (!relay->closeAnswer.empty() && !relay->closed) {
    co_await net::async_write(beast::get_lowest_layer(ws).socket(),
                              net::buffer(relay->closeAnswer), kTuple);
  }
  relay->closeBoth();
}

// Client to service over plain TCP, the client's frames read here several
// per read: binary payloads go to the service as they arrive, text
// messages are dropped, and a close frame is noted (unless the broker sent
// one first) and answered. Pings are not answered: a client sends none
// during a relay. The client sends nothing between its open message and
// the ready message, so the WebSocket layer holds none of these bytes.
net::awaitable<void> relayFromClient(
    std::shared_ptr<Relay<beast::tcp_stream>> relay,
    std::function<void(const std::string&)> noteReason) {
  auto& client = beast::get_lowest_layer(relay->ws).socket();
  std::vector<unsigned char> buffer(4 * kRelayChunk);
  std::size_t have = 0;
  ClientFrames frames;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::vector<net::const_buffer> out;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(
        net::buffer(buffer.data() + have, buffer.size() - have), kTuple);
    have += n;
    std::size_t used = 0;
    ClientFrames::Close close;
    pieces.clear();
    auto result = frames.take(buffer.data(), have, &used, &pieces, &close);
    if (relay->hasService && !pieces.empty()) {
      out.clear();
      for (auto [at, size] : pieces) out.emplace_back(buffer.data() + at, size);
      auto [wec, w] = co_await net::async_write(relay->service, out, kTuple);
      if (wec) break;
    }
    if (result == ClientFrames::Result::closed && relay->closing) break;
    if (result == ClientFrames::Result::closed) {
      websocket::close_reason reason;
      reason.code = static_cast<std::uint16_t>(close.code);
      reason.reason = close.reason;
      noteReason(closeReasonText(reason));
      relay->closeAnswer = closeAnswer(close);
      if (relay->hasService && !relay->closed) {
        // Stops the pump to the client, which answers and closes both.
        boost::system::error_code ignored;
        relay->service.close(ignored);
        co_return;
      }
      if (!relay->closed) {
        co_await net::async_write(client, net::buffer(relay->closeAnswer),
                                  kTuple);
      }
      break;
    }
    // A header or a control frame never fills the buffer by itself.
    if (ec || result == ClientFrames::Result::broken ||
        (used == 0 && have == buffer.size())) {
      break;
    }
    std::memmove(buffer.data(), buffer.data() + used, have - used);
    have -= used;
  }
  relay->closeBoth();
}

}  // namespace

TestBroker::Impl::Impl(Options o) : options(std::move(o)) {
  if (options.tls) {
    if (options.certFile.empty() && options.keyFile.empty()) {
      std::string base = std::filesystem::temp_directory_path().string() +
                         "/kst-testbroker-XXXXXX";
      if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
      certDir = base;
      TlsFiles files;
      try {
        files = makeTestCertificates(certDir, options.host);
      } catch (...) {
        std::filesystem::remove_all(certDir);
        throw;
      }
      caFile = files.caCert;
      options.certFile = files.serverCert;
      options.keyFile = files.serverKey;
    }
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(options.certFile, ec);
    if (!ec) tls->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error("server certificate " + options.certFile + ": " +
                               ec.message());
    }
  }
  server.start([this](tcp::socket s) { return serve(std::move(s)); });
}

TestBroker::Impl::~Impl() {
  server.stop();
  if (!certDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(certDir, ignored);
  }
}

net::awaitable<void> TestBroker::Impl::serve(tcp::socket socket) {
  if (!tls) {
    co_await serveHttp(beast::tcp_stream(std::move(socket)));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (!ec) co_await serveHttp(std::move(stream));
}

template <class Stream>
net::awaitable<void> TestBroker::Impl::serveHttp(Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    Request request = toRequest(req);
    std::string path(pathOf(request.target));

    std::optional<Reply> reply;
    TunnelBehaviour b;
    bool tunnel = false;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      auto scripted = replies.find({request.method, path});
      if (scripted != replies.end()) {
        reply = scripted->second;
      } else if (path == "/v1/tunnel" && websocket::is_upgrade(req)) {
        tunnel = true;
        b = behaviour;
      } else {
        reply = answer(request, &model, unixNow());
      }
    }
    if (tunnel && b.refuseUpgrade) {
      reply.emplace();
      reply->status = 403;
      reply->body = "<html><body>Forbidden</body></html>";
      reply->contentType = "text/html";
    } else if (tunnel) {
      co_await runTunnel(websocket::stream<Stream>(std::move(stream)),
                         std::move(req), b);
      co_return;
    }
    if (!co_await sendReply(stream, *reply, req.keep_alive())) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

template <class Stream>
net::awaitable<void> TestBroker::Impl::runTunnel(
    websocket::stream<Stream> ws, http::request<http::string_body> req,
    TunnelBehaviour b) {
  ws.read_message_max(0);
  if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;
  auto relay = std::make_shared<Relay<Stream>>(
      std::move(ws), std::make_unique<TunnelCount>(
                         &mutex, &changed, &tunnelsOpen, &tunnelsTotal));
  auto& tunnel = relay->ws;
  // One service read, one frame: the default fragmentation would cut every
  // message into 4 KiB frames and cost the client a read per frame.
  tunnel.auto_fragment(false);

  beast::flat_buffer buffer;
  auto [rec, n] = co_await tunnel.async_read(buffer, kTuple);
  if (rec) {
    noteClose(tunnel, rec);
    co_return;
  }
  std::string open = beast::buffers_to_string(buffer.data());
  buffer.consume(n);
  JsonValue message;
  bool valid = parseJSON(open, &message) && message.string("type") == "open";
  int relayPort = 0;
  std::int64_t expiresAt = 0;
  {
    std::lock_guard lock(mutex);
    openMessages.push_back(open);
    auto* token = model.validToken(message.string("token"), unixNow());
    auto* target = model.findTarget(message.string("target"));
    valid = valid && token && target;
    if (valid) {
      relayPort = target->relayPort;
      expiresAt = token->expiresAt;
    }
  }

  // Stay silent, but keep answering control frames, until the client goes.
  if (b.noReady) {
    for (;;) {
      auto [ec, m] = co_await tunnel.async_read(buffer, kTuple);
      buffer.consume(m);
      if (ec) {
        noteClose(tunnel, ec);
        co_return;
      }
    }
  }

  bool needService =
      relayPort != 0 && !b.closeAfterReady && !b.closeWithFrameAfterReady;
  if (valid && needService) {
    auto [ec] = co_await relay->service.async_connect(
        tcp::endpoint(net::ip::address_v4::loopback(),
                      static_cast<unsigned short>(relayPort)),
        kTuple);
    valid = !ec;
    relay->hasService = valid;
    if (valid) relay->service.set_option(tcp::no_delay(true), ec);
  }
  if (!valid) {
    tunnel.text(true);
    co_await tunnel.async_write(net::buffer(kTargetUnavailable), kTuple);
    co_await tunnel.async_close(websocket::close_code::normal, kTuple);
    co_return;
  }

  if (b.delayReadySeconds > 0) co_await pause(b.delayReadySeconds);
  std::string ready =
      b.readyPayload.empty()
          ? R"({"type":"ready","expires_at":)" + std::to_string(expiresAt) + "}"
          : b.readyPayload;
  tunnel.text(!b.readyAsBinary);
  if (auto [ec, m] = co_await tunnel.async_write(net::buffer(ready), kTuple);
      ec) {
    co_return;
  }
  if (b.closeAfterReady) {
    relay->closeBoth();
    co_return;
  }
  if (b.closeWithFrameAfterReady) {
    co_await tunnel.async_close(
        websocket::close_reason(websocket::close_code::normal, b.closeReason),
        kTuple);
    co_return;
  }

  if (relay->hasService) {
    net::co_spawn(server.context(), pumpToClient(relay, b), net::detached);
  }
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    co_await relayFromClient(relay, [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      closeReasons.push_back(reason);
    });
    co_return;
  }
  // Over TLS, through the WebSocket layer, a piece at a time: a message is
  // never gathered whole, so its size is not bounded by memory.
  for (;;) {
    auto [ec, m] =
        co_await tunnel.async_read_some(buffer.prepare(kRelayChunk), kTuple);
    buffer.commit(m);
    if (ec) {
      if (!relay->closing) noteClose(tunnel, ec);
      break;
    }
    if (relay->hasService && !tunnel.got_text() && m > 0) {
      auto [wec, w] =
          co_await net::async_write(relay->service, buffer.data(), kTuple);
      if (wec) break;
    }
    buffer.consume(buffer.size());
  }
  relay->closeBoth();
}

//----------------------------------------------------------------------------

TestBroker::TestBroker(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

TestBroker::~TestBroker() = default;

int TestBroker::port() const { return impl_->server.port(); }

std::string TestBroker::url() const {
  if (!impl_->options.tls) return "http://127.0.0.1:" + std::to_string(port());
  return "https://" + impl_->options.host + ":" + std::to_string(port());
}

std::string TestBroker::caFile() const { return impl_->caFile; }

void TestBroker::reply(std::string method, std::string path, Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[{std::move(method), std::move(path)}] = std::move(r);
}

void TestBroker::clearReplies() {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.clear();
}

std::vector<Request> TestBroker::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestBroker::addAccount(std::string user, std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.passwords[std::move(user)] = std::move(password);
}

void TestBroker::addTarget(std::string targetJson, int relayPort) {
  JsonValue target;
  if (!parseJSON(targetJson, &target) ||
      target.kind != JsonValue::Kind::object) {
    throw std::runtime_error("target is not a JSON object: " + targetJson);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->model.targets.push_back(
      {std::move(targetJson), target.string("id"), relayPort});
}

void TestBroker::addLab(std::string labJson, std::string topologyJson) {
  JsonValue lab;
  if (!parseJSON(labJson, &lab) || lab.kind != JsonValue::Kind::object) {
    throw std::runtime_error("lab is not a JSON object: " + labJson);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->model.labs.push_back(
      {std::move(labJson), std::move(topologyJson), lab.string("id")});
}

void TestBroker::setTokenLifetime(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.tokenLifetime = seconds;
}

std::string TestBroker::issueToken(std::string user) {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.issueToken(user, unixNow());
}

void TestBroker::expireTokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.tokens.clear();
}

void TestBroker::tunnelBehaviour(TunnelBehaviour b) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(b);
}

std::vector<std::string> TestBroker::openMessages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openMessages;
}

std::vector<std::string> TestBroker::closeReasons() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closeReasons;
}

int TestBroker::tunnelsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnelsOpen;
}

int TestBroker::tunnelsTotal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnelsTotal;
}

bool TestBroker::waitForTunnels(int total, double timeoutSeconds) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, seconds(timeoutSeconds),
                                 [&] { return impl_->tunnelsTotal >= total; });
}

bool TestBroker::waitForOpenTunnels(int open, double timeoutSeconds) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, seconds(timeoutSeconds),
                                 [&] { return impl_->tunnelsOpen == open; });
}

}  // namespace kst::testbroker
