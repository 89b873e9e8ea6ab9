#include "tunnel/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "tunnel/frame.h"
#include "tunnel/tunnel_stream.h"

namespace kst {

using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = FrameSplitter::Kind;

// How long the close waits, once our close frame is due, for it to go out
// and for the broker to end the connection; a hostile broker never does.
constexpr std::chrono::milliseconds kCloseWait{1000};

// What the tunnel's two pumps and its watch share: the control frames owed
// to the broker, sent beside the data frames by a writer of their own so
// that the reading pump never waits behind a blocked upload, and the
// closing. At most one pong (the latest ping's payload), one ping and the
// close wait at a time, so a broker that pings while it reads nothing
// cannot make them pile up.
struct Outbox {
  explicit Outbox(net::any_io_executor ex) : closeSent(ex) {
    closeSent.expires_at(net::steady_timer::time_point::max());
  }

  bool pongDue = false;
  std::size_t pongSize = 0;
  unsigned char pong[kMaxControlPayload];
  bool pingDue = false;
  std::optional<std::uint16_t> closeDue;  // its code
  bool writing = false;
  // The close frame has gone, or a write failed: nothing more is written.
  bool done = false;
  // Cancelled once done.
  net::steady_timer closeSent;

  // Set when the close starts, ours or the broker's: no data frame follows
  // it, and a pump that fails meanwhile reports what the close will.
  std::optional<Error> outcome;
  // The close was ours (the watch's stop): the broker's close frame is its
  // answer and gets none.
  bool ourClose = false;

  unsigned char frame[kMaxFrameHeader + kMaxControlPayload];
};

// Writes what the outbox holds, one frame at a time, through the layer that
// keeps each write whole, so a control frame goes between two data frames.
template <class Socket>
net::awaitable<void> sendControl(Socket& ws, [[maybe_unused]] TunnelPtr keep,
                                 std::shared_ptr<Outbox> out) {
  while (!out->done) {
    std::size_t n = 0;
    const bool close = out->closeDue.has_value();
    if (close) {
      const unsigned char code[2] = {
          static_cast<unsigned char>(*out->closeDue >> 8),
          static_cast<unsigned char>(*out->closeDue)};
      n = encodeControlFrame(Opcode::close, newMaskKey(), code,
                             *out->closeDue == 0 ? 0 : 2, out->frame);
    } else if (out->pongDue) {
      out->pongDue = false;
      n = encodeControlFrame(Opcode::pong, newMaskKey(), out->pong,
                             out->pongSize, out->frame);
    } else if (out->pingDue) {
      out->pingDue = false;
      n = encodeControlFrame(Opcode::ping, newMaskKey(), nullptr, 0,
                             out->frame);
    } else {
      break;
    }
    auto [ec, written] = co_await net::async_write(
        ws.next_layer(), net::buffer(out->frame, n), kAwait);
    if (close || ec) {
      out->done = true;
      out->closeSent.cancel();
    }
  }
  out->writing = false;
}

template <class Socket>
void sendSoon(Socket& ws, const TunnelPtr& keep,
              const std::shared_ptr<Outbox>& out) {
  if (out->writing || out->done) return;
  out->writing = true;
  net::co_spawn(ws.get_executor(), sendControl(ws, keep, out), net::detached);
}

// Starts the close: our close frame with code is due (unless one is
// already), and outcome is what the relay will report.
template <class Socket>
void startClose(Socket& ws, const TunnelPtr& keep,
                const std::shared_ptr<Outbox>& out, std::uint16_t code,
                Error outcome) {
  if (!out->outcome) out->outcome = std::move(outcome);
  if (!out->closeDue) out->closeDue = code;
  sendSoon(ws, keep, out);
}

// The end of a close: our close frame goes out, then the connection is
// ended as the WebSocket layer would (TLS's close_notify, then TCP's end,
// read until the broker closes its side), all within kCloseWait.
template <class Socket>
net::awaitable<void> finishClose(Socket& ws, Tunnel& tunnel,
                                 std::shared_ptr<Outbox> out) {
  const auto deadline = Clock::now() + kCloseWait;
  out->closeSent.expires_at(deadline);
  if (!out->done) co_await out->closeSent.async_wait(kAwait);
  if (Clock::now() >= deadline) co_return;
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, deadline);
  auto teardown = [&]() -> net::awaitable<void> {
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      co_await async_teardown(beast::role_type::client, ws.next_layer(),
                              kAwait);
    } else {
      boost::system::error_code ignored;
      lowestLayer(tunnel).socket().shutdown(tcp::socket::shutdown_send,
                                            ignored);
      unsigned char* const buf = tunnel.inbox.data();
      for (;;) {
        auto [ec, n] = co_await ws.next_layer().async_read_some(
            net::buffer(buf, Inbox::kSize), kAwait);
        if (ec) break;
      }
    }
  };
  co_await (teardown() || timer.async_wait(kAwait));
}

// Each local read becomes exactly one binary message, read into the
// buffer it is sent from: its header goes in the room left in front, the
// mask is applied where the bytes lie, and the frame goes out with one
// write beneath the WebSocket layer, which would copy the payload to mask
// it. Each pump holds the tunnel and the local end, so an end the caller
// no longer waits for (standard input blocked in a read) stays valid.
template <class Socket>
net::awaitable<Error> localToTunnel(Socket& ws, [[maybe_unused]] TunnelPtr keep,
                                    std::shared_ptr<LocalEnd> end,
                                    std::shared_ptr<Outbox> out) {
  LocalEnd& local = *end;
  // Uninitialised: a relay that only downloads never touches its pages.
  std::unique_ptr<unsigned char[]> buffer(
      new unsigned char[kMaxFrameHeader + kRelayBufferSize]);
  unsigned char* const payload = buffer.get() + kMaxFrameHeader;
  for (;;) {
    std::size_t n = 0;
    Status readErr = co_await local.read(reinterpret_cast<char*>(payload),
                                         kRelayBufferSize, &n);
    // Nothing follows a close frame, ours or the broker's; the reading pump
    // reports why the tunnel is closing once the close is done, so what is
    // read meanwhile is dropped rather than reported as the outcome.
    if (n > 0 && !out->outcome) {
      FrameHeader h;
      h.masked = true;
      h.key = newMaskKey();
      h.length = n;
      unsigned char* const frame = payload - frameHeaderSize(n, true);
      encodeFrameHeader(h, frame);
      maskInPlace(payload, n, h.key);
      auto [ec, written] = co_await net::async_write(
          ws.next_layer(), net::buffer(frame, payload + n - frame), kAwait);
      if (ec && out->outcome) co_return *out->outcome;
      if (ec) co_return tunnelError({}, ec);
    }
    if (readErr) co_return *readErr;
  }
}

// Whether a read of ws would find data without waiting for the network.
inline bool readable(PlainSocket&) { return false; }
inline bool readable(TlsSocket& ws) { return ws.next_layer().readable(); }

// A read of the tunnel past this much room is left for the next round.
constexpr std::size_t kMinReadRoom = 16 * 1024;
// Payload pieces up to this size are moved to join their neighbours, so
// that small frames do not cost a local write each.
constexpr std::size_t kJoinAtMost = 1024;

// Payload bytes waiting in the inbox for one local write.
struct Run {
  unsigned char* from = nullptr;
  std::size_t size = 0;

  // Takes in the piece at p; false when it lies apart and is too big to
  // move, and the run must be written first.
  bool join(unsigned char* p, std::size_t n) {
    if (size == 0) {
      from = p;
      size = n;
    } else if (p == from + size) {
      size += n;
    } else if (n <= kJoinAtMost) {
      std::memmove(from + size, p, n);
      size += n;
    } else if (size <= kJoinAtMost) {
      // The run moves up to the piece; what lies between them is taken.
      std::memmove(p - size, from, size);
      from = p - size;
      size += n;
    } else {
      return false;
    }
    return true;
  }
};

// What the watcher of a tunnel knows: when something last arrived on it.
struct Liveness {
  explicit Liveness(net::any_io_executor ex) : timer(ex) {}
  Clock::time_point lastArrival = Clock::now();
  net::steady_timer timer;
};

// Binary payloads are written to the local end from the buffer the tunnel
// is read into, as far as they have arrived: each round writes what it
// found before the next read of the network. Text messages are skipped as
// they come, pings answered through the outbox, and a close frame or a
// frame no broker may send ends the relay with the close.
template <class Socket>
net::awaitable<Error> tunnelToLocal(Socket& ws, TunnelPtr tunnel,
                                    std::shared_ptr<LocalEnd> end,
                                    std::shared_ptr<Outbox> out,
                                    std::shared_ptr<Liveness> live) {
  LocalEnd& local = *end;
  Inbox& in = tunnel->inbox;
  unsigned char* const buf = in.data();
  Run run;
  auto flush = [&]() -> net::awaitable<Status> {
    if (run.size == 0) co_return std::nullopt;
    const std::size_t n = run.size;
    run.size = 0;
    co_return co_await local.write(reinterpret_cast<char*>(run.from), n);
  };
  auto alive = [&] {
    if (live) live->lastArrival = Clock::now();
  };
  for (;;) {
    bool ended = false;
    while (!ended) {
      std::size_t used = 0;
      const FrameSplitter::Piece piece =
          in.frames.next(buf + in.head, in.tail - in.head, &used);
      if (piece.kind == Kind::more) break;
      unsigned char* const at = buf + in.head + piece.offset;
      in.head += used;
      switch (piece.kind) {
        case Kind::binary:
          if (piece.size == 0 || run.join(at, piece.size)) break;
          if (auto err = co_await flush()) co_return *err;
          run.join(at, piece.size);
          break;
        case Kind::ping:
          alive();
          // The latest ping's payload: a pong answers the newest.
          std::memcpy(out->pong, at, piece.size);
          out->pongSize = piece.size;
          out->pongDue = true;
          sendSoon(ws, tunnel, out);
          break;
        case Kind::pong:
          alive();
          break;
        case Kind::close: {
          alive();
          ended = true;
          websocket::close_reason reason;
          reason.code = piece.closeCode;
          reason.reason.assign(reinterpret_cast<const char*>(at), piece.size);
          // Answered with its own code, as the WebSocket layer would; an
          // answer to our own close gets none.
          if (!out->ourClose) {
            startClose(
                ws, tunnel, out,
                piece.closeCode == 0 ? std::uint16_t{1000} : piece.closeCode,
                tunnelError(reason, websocket::error::closed));
          }
          break;
        }
        case Kind::fault:
          ended = true;
          // 1007 for text that is not UTF-8, 1002 for the rest, as the
          // WebSocket layer answers them.
          startClose(ws, tunnel, out,
                     piece.fault == FrameFault::textNotUTF8 ? 1007 : 1002,
                     tunnelError({}, faultCode(piece.fault)));
          break;
        default:  // text: dropped as it comes
          break;
      }
    }
    if (ended) {
      if (auto err = co_await flush()) co_return *err;
      co_await finishClose(ws, *tunnel, out);
      co_return *out->outcome;
    }
    // Records already decrypted join this round's write; nothing else waits
    // for the network while bytes are held.
    if (!readable(ws) || Inbox::kSize - in.tail < kMinReadRoom) {
      if (auto err = co_await flush()) co_return *err;
      in.compact();
    }
    auto [ec, n] = co_await ws.next_layer().async_read_some(
        net::buffer(buf + in.tail, Inbox::kSize - in.tail), kAwait);
    in.tail += n;
    if (ec) {
      if (auto err = co_await flush()) co_return *err;
      if (out->outcome) co_return *out->outcome;
      co_return tunnelError({}, ec);
    }
  }
}

// The first of the two pumps to stop decides the outcome; the caller then
// closes both ends, which stops the other.
struct Reports {
  explicit Reports(net::any_io_executor ex) : wake(ex) {
    wake.expires_at(net::steady_timer::time_point::max());
  }
  std::optional<Error> first;
  int running = 0;
  net::steady_timer wake;

  void report(Error e) {
    --running;
    decide(std::move(e));
  }
  // A watcher's report: it holds no end, so nobody waits for it.
  void decide(Error e) {
    if (!first) first = std::move(e);
    wake.cancel();
  }
};

}  // namespace

struct RelayWatchAccess {
  static void setWake(RelayWatch& w, std::function<void()> f) {
    w.wake_ = std::move(f);
  }
  static void countIn(RelayWatch& w, std::size_t n) { w.in_ += n; }
  static void countOut(RelayWatch& w, std::size_t n) { w.out_ += n; }
};

void RelayWatch::stop() {
  if (stop_) return;
  stop_ = true;
  if (wake_) wake_();
}

namespace {

// The local end as a watched relay sees it: counted both ways, and every
// write (bytes that came through the tunnel) noted as an arrival.
std::shared_ptr<LocalEnd> watchedEnd(std::shared_ptr<LocalEnd> local,
                                     std::shared_ptr<RelayWatch> watch,
                                     std::shared_ptr<Liveness> live) {
  auto end = std::make_shared<LocalEnd>();
  end->read = [local, watch](char* p, std::size_t cap,
                             std::size_t* n) -> net::awaitable<Status> {
    Status err = co_await local->read(p, cap, n);
    RelayWatchAccess::countOut(*watch, *n);
    co_return err;
  };
  end->write = [local, watch, live](const char* p,
                                    std::size_t n) -> net::awaitable<Status> {
    live->lastArrival = Clock::now();
    RelayWatchAccess::countIn(*watch, n);
    co_return co_await local->write(p, n);
  };
  end->close = local->close;
  return end;
}

// A close frame saying we are going away, and at most wait for the
// broker's answer; the caller closes the connection after it either way.
template <class Socket>
net::awaitable<void> closeGoingAway(Socket& ws, TunnelPtr keep,
                                    std::shared_ptr<Outbox> out,
                                    std::shared_ptr<Liveness> live,
                                    std::shared_ptr<Reports> reports,
                                    std::chrono::milliseconds wait) {
  if (!out->outcome) out->ourClose = true;
  startClose(ws, keep, out, 1001, connectionClosed("relay stopped"));
  // The reading pump reports once the broker has answered.
  live->timer.expires_after(wait);
  while (!reports->first) {
    auto [ec] = co_await live->timer.async_wait(kAwait);
    if (!ec) break;  // the wait is over
  }
}

// Pings a tunnel that has been silent for watch->keepalive and ends the
// relay when the silence lasts as long again; on stop() sends the close
// frame. Returns once the relay has an outcome, its own or the pumps'.
template <class Socket>
net::awaitable<void> watchTunnel(Socket& ws, TunnelPtr keep,
                                 std::shared_ptr<RelayWatch> watch,
                                 std::shared_ptr<Outbox> out,
                                 std::shared_ptr<Liveness> live,
                                 std::shared_ptr<Reports> reports) {
  const auto idle = watch->keepalive;
  std::optional<Clock::time_point> pingedAt;
  while (!reports->first) {
    if (watch->stopRequested()) {
      co_await closeGoingAway(ws, keep, out, live, reports, watch->closeWait);
      reports->decide(connectionClosed("relay stopped"));
      co_return;
    }
    auto wakeAt = Clock::time_point::max();
    if (idle.count() > 0) wakeAt = pingedAt.value_or(live->lastArrival) + idle;
    live->timer.expires_at(wakeAt);
    co_await live->timer.async_wait(kAwait);
    if (reports->first || watch->stopRequested() || idle.count() == 0) {
      continue;
    }
    const auto now = Clock::now();
    if (pingedAt) {
      if (live->lastArrival > *pingedAt) {
        pingedAt.reset();
      } else if (now >= *pingedAt + idle) {
        reports->decide(makeError(kBrokerStoppedAnswering));
      }
      continue;
    }
    if (now < live->lastArrival + idle) continue;
    pingedAt = now;
    out->pingDue = true;
    sendSoon(ws, keep, out);
  }
}

template <class Socket>
net::awaitable<Error> pump(Socket& ws, TunnelPtr tunnel,
                           std::shared_ptr<LocalEnd> local, RelayEnding ending,
                           std::shared_ptr<RelayWatch> watch) {
  auto ex = co_await net::this_coro::executor;
  auto reports = std::make_shared<Reports>(ex);
  reports->running = 2;
  auto out = std::make_shared<Outbox>(ex);
  std::shared_ptr<Liveness> live;
  if (watch) {
    live = std::make_shared<Liveness>(ex);
    local = watchedEnd(local, watch, live);
    RelayWatchAccess::setWake(*watch, [live] { live->timer.cancel(); });
    net::co_spawn(ex, watchTunnel(ws, tunnel, watch, out, live, reports),
                  [reports](std::exception_ptr e) {
                    if (e) reports->decide(errorFromException(e));
                  });
  }
  // A pump that throws still reports, so the relay ends with its error.
  auto reportTo = [reports](std::exception_ptr e, Error err) {
    reports->report(e ? errorFromException(e) : std::move(err));
  };
  net::co_spawn(ex, tunnelToLocal(ws, tunnel, local, out, live), reportTo);
  net::co_spawn(ex, localToTunnel(ws, tunnel, local, out), reportTo);
  while (!reports->first) co_await reports->wake.async_wait(kAwait);
  if (watch) {
    RelayWatchAccess::setWake(*watch, nullptr);
    live->timer.cancel();
  }
  local->close();
  closeTunnel(*tunnel);
  // They end promptly, their ends being closed.
  while (ending == RelayEnding::bothPumps && reports->running > 0) {
    reports->wake.expires_at(net::steady_timer::time_point::max());
    co_await reports->wake.async_wait(kAwait);
  }
  co_return *reports->first;
}

}  // namespace

net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending) {
  return relayThroughTunnel(std::move(targetID), std::move(session),
                            TunnelDial{}, std::move(local), ending, nullptr);
}

net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         TunnelDial dial,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending) {
  return relayThroughTunnel(std::move(targetID), std::move(session),
                            std::move(dial), std::move(local), ending, nullptr);
}

net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending,
                                         std::shared_ptr<RelayWatch> watch) {
  return relayThroughTunnel(std::move(targetID), std::move(session),
                            TunnelDial{}, std::move(local), ending,
                            std::move(watch));
}

net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         TunnelDial dial,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending,
                                         std::shared_ptr<RelayWatch> watch) {
  TunnelPtr tunnel;
  if (auto err = co_await openWebSocket(std::move(targetID), std::move(session),
                                        std::move(dial), &tunnel)) {
    co_return *err;
  }
  co_return co_await withStream(*tunnel, [&](auto& ws) {
    return pump(ws, tunnel, local, ending, watch);
  });
}

net::awaitable<Error> relayConnection(tcp::socket& local, std::string targetID,
                                      Session session) {
  return relayConnection(local, std::move(targetID), std::move(session),
                         nullptr);
}

net::awaitable<Error> relayConnection(tcp::socket& local, std::string targetID,
                                      Session session,
                                      std::shared_ptr<RelayWatch> watch) {
  return relayConnection(local, std::move(targetID), std::move(session),
                         TunnelDial{}, std::move(watch));
}

net::awaitable<Error> relayConnection(tcp::socket& local, std::string targetID,
                                      Session session, TunnelDial dial) {
  return relayConnection(local, std::move(targetID), std::move(session),
                         std::move(dial), nullptr);
}

net::awaitable<Error> relayConnection(tcp::socket& local, std::string targetID,
                                      Session session, TunnelDial dial,
                                      std::shared_ptr<RelayWatch> watch) {
  boost::system::error_code ec;
  local.set_option(tcp::no_delay(true), ec);
  auto end = std::make_shared<LocalEnd>();
  end->read = [&local](char* p, std::size_t cap,
                       std::size_t* n) -> net::awaitable<Status> {
    auto [ec, got] =
        co_await local.async_read_some(net::buffer(p, cap), kAwait);
    *n = got;
    if (ec) co_return fromNet(ec);
    co_return std::nullopt;
  };
  end->write = [&local](const char* p,
                        std::size_t n) -> net::awaitable<Status> {
    auto [ec, put] =
        co_await net::async_write(local, net::buffer(p, n), kAwait);
    if (ec) co_return fromNet(ec);
    co_return std::nullopt;
  };
  end->close = [&local] {
    boost::system::error_code ignored;
    local.close(ignored);
  };
  // Both pumps are waited for: they use the caller's socket.
  co_return co_await relayThroughTunnel(
      std::move(targetID), std::move(session), std::move(dial), std::move(end),
      RelayEnding::bothPumps, std::move(watch));
}

}  // namespace kst
