#include "tunnel/tunnel.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <functional>
#include <random>
#include <type_traits>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/url.h"
#include "tls/tls_context.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/tunnel_dial.h"
#include "tunnel/tunnel_proxy.h"
#include "tunnel/tunnel_stream.h"

namespace kst {

using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// The ready message is a small JSON object; one longer than this is not
// one, and is not gathered.
constexpr std::size_t kMaxReadyMessage = 64 * 1024;

std::chrono::milliseconds gDialTimeout = kDialTimeout;
std::chrono::milliseconds gReadyTimeout = kReadyTimeout;

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

}  // namespace

Error fromNet(const boost::system::error_code& ec) {
  if (ec == net::error::eof) return endOfInput();
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return connectionClosed("use of closed network connection");
  }
  return makeError(lowerFirst(ec.message()));
}

void Inbox::compact() {
  if (head == 0) return;
  std::memmove(data(), data() + head, tail - head);
  tail -= head;
  head = 0;
}

// Mask keys that nobody can foretell from the frames before (what the
// mask is for), from the system's entropy source. Not OpenSSL's generator:
// a plain tunnel would load the TLS library's providers for it, two MiB of
// a relay that otherwise needs four. One source per thread, opened once:
// the upload takes a key for every message.
std::uint32_t newMaskKey() {
  thread_local std::random_device random;
  return static_cast<std::uint32_t>(random());
}

boost::system::error_code faultCode(FrameFault fault) {
  using websocket::error;
  switch (fault) {
    case FrameFault::reservedBits:
      return error::bad_reserved_bits;
    case FrameFault::unknownOpcode:
      return error::bad_opcode;
    case FrameFault::controlFragmented:
      return error::bad_control_fragment;
    case FrameFault::controlTooLong:
      return error::bad_control_size;
    case FrameFault::notShortest:
      return error::bad_size;
    case FrameFault::lengthTopBit:
      return error::message_too_big;
    case FrameFault::masked:
      return error::bad_masked_frame;
    case FrameFault::unexpectedContinuation:
      return error::bad_continuation;
    case FrameFault::unexpectedData:
      return error::bad_data_frame;
    case FrameFault::closeSize:
      return error::bad_close_size;
    case FrameFault::closeCode:
      return error::bad_close_code;
    case FrameFault::closeReason:
      return error::bad_close_payload;
    case FrameFault::textNotUTF8:
      return error::bad_frame_payload;
    case FrameFault::none:
      break;
  }
  return error::bad_opcode;
}

Error tunnelError(const websocket::close_reason& reason,
                  const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (const char* name = closeCodeName(reason.code)) {
      text += std::string(" (") + name + ")";
    }
    if (!reason.reason.empty()) {
      text += ": " + std::string(reason.reason.data(), reason.reason.size());
    }
    Error e = makeError(text);
    // A normal close is how the broker says the target hung up.
    if (reason.code == websocket::close_code::normal) {
      e.sentinel = Sentinel::closedByPeer;
    }
    return e;
  }
  if (ec == websocket::error::message_too_big) {
    // Our reader gives it for a length with its top bit set.
    return makeError("websocket: frame length has its top bit set");
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == net::error::connection_reset) {
    return makeError(
        "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return connectionClosed("use of closed network connection");
  }
  return makeError(lowerFirst(ec.message()));
}

namespace {

// A step of the dial in the trace, with its time since the dial began.
void traceDial(std::chrono::steady_clock::time_point start,
               const std::string& step) {
  if (!tracing()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  trace("tunnel: " + step + " at +" + std::to_string(ms.count()) + " ms");
}

// The TLS handshake over the connected socket; nothing for a plain tunnel.
template <class Socket>
net::awaitable<Status> startTls(Socket& ws, const ParsedURL& u,
                                std::chrono::steady_clock::time_point start) {
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    SSL* ssl = ws.next_layer().native_handle();
    expectPeer(ssl, u.hostname());
    const boost::system::error_code ec = co_await ws.next_layer().handshake();
    if (ec) {
      traceDial(start, "tls failed: " + tlsFailure(ssl, ec));
      co_return relayUnavailable();
    }
    traceDial(start, std::string("tls ") + SSL_get_version(ssl) + " " +
                         SSL_get_cipher_name(ssl));
  }
  co_return std::nullopt;
}

// Runs the step the open message waits for while the upgrade is in
// flight. Its error comes first: it is what the user would have seen had
// the step run before the dial.
template <class Socket>
net::awaitable<Status> upgradeBeside(
    Socket& ws, const ParsedURL& u, websocket::response_type& res,
    const std::function<Status()>& step,
    std::chrono::steady_clock::time_point start) {
  // The Host header carries the port only when the URL names one.
  auto upgrade = [&]() -> net::awaitable<boost::system::error_code> {
    auto [ec] =
        co_await ws.async_handshake(res, u.host, u.requestURI(), kAwait);
    traceDial(start, "upgrade status " + std::to_string(res.result_int()) +
                         (ec ? ": " + lowerFirst(ec.message()) : ""));
    co_return ec;
  };
  if (!step) {
    const boost::system::error_code ec = co_await upgrade();
    if (ec) co_return relayUnavailable();
    co_return std::nullopt;
  }
  // The upgrade starts first and waits for its reply while the step runs.
  auto run = [&]() -> net::awaitable<Status> { co_return step(); };
  auto [ec, stepErr] = co_await (upgrade() && run());
  if (stepErr) co_return stepErr;
  if (ec) co_return relayUnavailable();
  co_return std::nullopt;
}

// Writes a masked frame of op with payload p[0, n) straight to the layer
// under the WebSocket framing.
template <class Socket>
net::awaitable<boost::system::error_code> writeFrame(Socket& ws, Opcode op,
                                                     const char* p,
                                                     std::size_t n) {
  std::vector<unsigned char> frame(kMaxFrameHeader + n);
  FrameHeader h;
  h.opcode = op;
  h.masked = true;
  h.key = newMaskKey();
  h.length = n;
  const std::size_t at = encodeFrameHeader(h, frame.data());
  std::copy(p, p + n, frame.begin() + static_cast<std::ptrdiff_t>(at));
  maskInPlace(frame.data() + at, n, h.key);
  auto [ec, written] = co_await net::async_write(
      ws.next_layer(), net::buffer(frame.data(), at + n), kAwait);
  co_return ec;
}

template <class Socket>
net::awaitable<Status> writeOpenMessage(Socket& ws, const std::string& text) {
  const boost::system::error_code ec =
      co_await writeFrame(ws, Opcode::text, text.data(), text.size());
  if (ec) co_return makeError(lowerFirst(ec.message()));
  co_return std::nullopt;
}

// Reads the first data message whole (text or binary, at most
// kMaxReadyMessage bytes) into *payload, answering pings on the way.
// Returns why there is none: the connection's end or failure (the deadline
// among them), a close frame, or a frame no broker may send, which gets our
// close frame first. What follows the message stays in the inbox.
template <class Socket>
net::awaitable<std::optional<std::string>> readReadyMessage(
    Socket& ws, Inbox& in, std::string* payload) {
  using Kind = FrameSplitter::Kind;
  unsigned char* const buf = in.data();
  for (;;) {
    while (in.head < in.tail) {
      std::size_t used = 0;
      const FrameSplitter::Piece piece =
          in.frames.next(buf + in.head, in.tail - in.head, &used);
      if (piece.kind == Kind::more) break;
      const char* const at =
          reinterpret_cast<const char*>(buf + in.head + piece.offset);
      in.head += used;
      switch (piece.kind) {
        case Kind::binary:
        case Kind::text:
          if (payload->size() + piece.size > kMaxReadyMessage) {
            co_await writeFrame(ws, Opcode::close, "\x03\xf1", 2);  // 1009
            co_return "message too long";
          }
          payload->append(at, piece.size);
          if (piece.messageEnd) co_return std::nullopt;
          break;
        case Kind::ping:
          co_await writeFrame(ws, Opcode::pong, at, piece.size);
          break;
        case Kind::close: {
          // Answered with its own code, as the WebSocket layer would.
          const char code[2] = {static_cast<char>(piece.closeCode >> 8),
                                static_cast<char>(piece.closeCode)};
          co_await writeFrame(ws, Opcode::close, code,
                              piece.closeCode == 0 ? 0 : 2);
          co_return "close frame";
        }
        case Kind::fault:
          co_await writeFrame(ws, Opcode::close, "\x03\xea", 2);  // 1002
          co_return std::string(faultText(piece.fault));
        default:  // pongs
          break;
      }
    }
    in.compact();
    auto [ec, n] = co_await ws.next_layer().async_read_some(
        net::buffer(buf + in.tail, Inbox::kSize - in.tail), kAwait);
    if (ec) co_return lowerFirst(ec.message());
    in.tail += n;
  }
}

// Everything after TLS: upgrade, open, ready.
template <class Socket>
net::awaitable<Status> handshake(Socket& ws, Inbox& inbox, const ParsedURL& u,
                                 const std::string& openMessage,
                                 const std::function<Status()>& beforeOpen,
                                 std::chrono::steady_clock::time_point start) {
  websocket::response_type res;
  if (auto err = co_await upgradeBeside(ws, u, res, beforeOpen, start)) {
    co_return err;
  }
  // We offer no extension and no subprotocol, so a reply that names one
  // speaks a framing we do not: a failed handshake.
  if (res.count(beast::http::field::sec_websocket_extensions) != 0 ||
      res.count(beast::http::field::sec_websocket_protocol) != 0) {
    co_return relayUnavailable();
  }

  // From here on the tunnel's frames are ours: the open message goes out
  // as one masked frame, and the ready message is read by the same reader
  // the relay goes on with, so what follows it in the same read is kept.
  if (auto err = co_await writeOpenMessage(ws, openMessage)) co_return err;
  beast::get_lowest_layer(ws).expires_after(gReadyTimeout);
  std::string payload;
  if (auto why = co_await readReadyMessage(ws, inbox, &payload)) {
    traceDial(start, "no ready message: " + *why);
    co_return relayHandshakeFailed();
  }
  beast::get_lowest_layer(ws).expires_never();

  readyMessage ready;
  if (!decodeJSON(payload, &ready) || ready.Type != "ready") {
    traceDial(start, "no ready message");
    co_return relayNotReady();
  }
  traceDial(start, "ready");
  co_return std::nullopt;
}

// The tunnel URL of server, parsed, with the port filled in.
Status tunnelEndpoint(const std::string& server, ParsedURL* u,
                      std::string* port) {
  std::string wsURL;
  if (auto err = websocketURL(server, &wsURL)) return err;
  parseURL(wsURL, u);
  *port = u->portOrDefault();
  return std::nullopt;
}

}  // namespace

void initTunnelDialer(std::chrono::milliseconds dialTimeout,
                      std::chrono::milliseconds readyTimeout) {
  gDialTimeout = dialTimeout;
  gReadyTimeout = readyTimeout;
}

Status websocketURL(const std::string& server, std::string* out) {
  ParsedURL u;
  if (auto err = parseURL(joinURL(server, "/v1/tunnel"), &u)) return err;
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else {
    return makeError("broker URL must use http or https");
  }
  *out = u.String();
  return std::nullopt;
}

void closeTunnel(Tunnel& tunnel) {
  boost::system::error_code ec;
  lowestLayer(tunnel).socket().close(ec);
}

net::awaitable<Status> connectTunnel(const std::string& server,
                                     TunnelPtr* out) {
  std::string wsURL;
  if (auto err = websocketURL(server, &wsURL)) co_return err;
  ParsedURL u;
  parseURL(wsURL, &u);
  const bool secure = u.scheme == "wss";
  auto ex = co_await net::this_coro::executor;
  // One budget for the name look-up, connect (through a proxy when asked)
  // and TLS; the upgrade gets what they leave of it.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + gDialTimeout;
  std::string way;
  const std::string proxy = tunnelProxyFor(wsURL, &way);
  if (tracing()) {
    trace("tunnel: dial " + shownURL(wsURL) + " via " +
          (proxy.empty() ? "direct" : "proxy " + shownProxy(proxy)) + " (" +
          way + ")");
  }
  beast::tcp_stream stream(ex);
  // Built while the connect is in flight.
  if (secure) net::post(ex, [] { clientTlsContext(); });
  if (auto err = co_await dialTunnel(stream, u, proxy, deadline)) {
    traceDial(start, message(*err));
    co_return relayUnavailable();
  }
  boost::system::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  traceDial(start, proxy.empty()
                       ? "connected to " + peer.address().to_string() +
                             " port " + std::to_string(peer.port())
                       : std::string("connected through the proxy"));
  stream.socket().set_option(tcp::no_delay(true), ec);
  stream.expires_at(deadline);

  auto tunnel =
      secure ? std::make_shared<Tunnel>(std::move(stream), clientTlsContext())
             : std::make_shared<Tunnel>(std::move(stream));
  Status err = co_await withStream(
      *tunnel, [&](auto& ws) { return startTls(ws, u, start); });
  if (err) {
    closeTunnel(*tunnel);
    co_return err;
  }
  *out = std::move(tunnel);
  co_return std::nullopt;
}

net::awaitable<Status> openWebSocket(std::string targetID, Session session,
                                     TunnelDial dial, TunnelPtr* out) {
  ParsedURL u;
  std::string port;
  if (auto err = tunnelEndpoint(session.Server, &u, &port)) co_return err;
  auto start = std::chrono::steady_clock::now();
  TunnelPtr tunnel = std::move(dial.connected);
  if (tunnel) {
    start -= dial.spent;
  } else if (auto err = co_await connectTunnel(session.Server, &tunnel)) {
    co_return err;
  }
  lowestLayer(*tunnel).expires_at(start + gDialTimeout);

  const std::string openMessage =
      sortedObjectJSON({{"target", BodyValue{false, targetID, 0}},
                        {"token", BodyValue{false, session.Token, 0}},
                        {"type", BodyValue{false, "open", 0}}}) +
      "\n";
  Status err = co_await withStream(*tunnel, [&](auto& ws) {
    return handshake(ws, tunnel->inbox, u, openMessage, dial.beforeOpen, start);
  });
  if (err) {
    closeTunnel(*tunnel);
    co_return err;
  }
  *out = std::move(tunnel);
  co_return std::nullopt;
}

net::awaitable<Status> openWebSocket(std::string targetID, Session session,
                                     TunnelPtr* out) {
  return openWebSocket(std::move(targetID), std::move(session), TunnelDial{},
                       out);
}

net::awaitable<void> abandonTunnel(TunnelPtr tunnel,
                                   std::chrono::milliseconds wait) {
  if (auto* ws = std::get_if<TlsSocket>(&tunnel->ws)) {
    // The broker then logs an orderly close, not a failed handshake.
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex, wait);
    co_await (
        async_teardown(beast::role_type::client, ws->next_layer(), kAwait) ||
        timer.async_wait(kAwait));
  }
  closeTunnel(*tunnel);
}

net::awaitable<void> sendCloseFrame(Tunnel& tunnel, std::uint16_t code,
                                    std::string reason,
                                    std::chrono::milliseconds deadline) {
  // The WebSocket layer's own close would also wait for the answering
  // close frame; the caller closes the connection right after this write.
  unsigned char payload[kMaxControlPayload];
  payload[0] = static_cast<unsigned char>(code >> 8);
  payload[1] = static_cast<unsigned char>(code & 0xff);
  const std::size_t n = std::min(reason.size(), kMaxControlPayload - 2);
  std::copy_n(reason.data(), n, payload + 2);
  std::vector<unsigned char> frame(kMaxFrameHeader + kMaxControlPayload);
  frame.resize(encodeControlFrame(Opcode::close, newMaskKey(), payload, 2 + n,
                                  frame.data()));
  lowestLayer(tunnel).expires_after(deadline);
  // Beneath the WebSocket framing: straight onto TCP, or through TLS.
  co_await withStream(tunnel, [&](auto& ws) {
    return net::async_write(ws.next_layer(), net::buffer(frame), kAwait);
  });
}

}  // namespace kst
