// The test broker's tunnel: the WebSocket upgrade, the open message, the
// scripted behaviours, and the relay to the service. Compiled apart from
// the HTTP side: the two Beast stream types make this the heaviest file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "broker_impl.h"
#include "client_frames.h"
#include "json_value.h"

namespace kst::testbroker {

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
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Each one goes out ahead of the chunk, in the same send.
      SSL* ssl = ws.next_layer().native_handle();
      for (int i = 0; i < b.keyUpdatesPerChunk; ++i) {
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 ||
            SSL_do_handshake(ssl) != 1) {
          wec = net::error::fault;
          break;
        }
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
        if (at == 0 && size < n && b.pauseAfterFirstFragmentSeconds > 0) {
          co_await pause(b.pauseAfterFirstFragmentSeconds);
        }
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

template <class Stream>
net::awaitable<void> TestBroker::Impl::runTunnel(
    websocket::stream<Stream> ws, http::request<http::string_body> req,
    TunnelBehaviour b) {
  ws.read_message_max(0);
  if (!b.upgradeExtension.empty() || !b.upgradeSubprotocol.empty()) {
    ws.set_option(
        websocket::stream_base::decorator([&b](websocket::response_type& res) {
          if (!b.upgradeExtension.empty()) {
            res.set(http::field::sec_websocket_extensions, b.upgradeExtension);
          }
          if (!b.upgradeSubprotocol.empty()) {
            res.set(http::field::sec_websocket_protocol, b.upgradeSubprotocol);
          }
        }));
  }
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
  if (b.badLengthAfterReady) {
    static constexpr char kHead[] = "\x82\x7f\x80\0\0\0\0\0\0\0xyz";
    auto& raw = tunnel.next_layer();
    auto [wec, w] = co_await net::async_write(
        raw, net::buffer(kHead, sizeof kHead - 1), kTuple);
    std::array<char, 4096> sink;
    while (!wec) {
      std::tie(wec, w) =
          co_await raw.async_read_some(net::buffer(sink), kTuple);
    }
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

template net::awaitable<void> TestBroker::Impl::runTunnel<PlainStream>(
    websocket::stream<PlainStream>, http::request<http::string_body>,
    TunnelBehaviour);
template net::awaitable<void> TestBroker::Impl::runTunnel<TlsStream>(
    websocket::stream<TlsStream>, http::request<http::string_body>,
    TunnelBehaviour);

}  // namespace kst::testbroker
