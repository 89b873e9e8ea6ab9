#include "tunnel/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <random>
#include <vector>

#include "tunnel/frame.h"
#include "tunnel/tunnel_stream.h"

namespace kst {

using tcp = net::ip::tcp;

namespace {

// Mask keys that nobody can foretell from the frames before (what the
// mask is for), from the system's entropy source. Not OpenSSL's generator:
// a plain tunnel would load the TLS library's providers for it, two MiB of
// a relay that otherwise needs four.
class MaskKeys {
 public:
  std::uint32_t next() { return static_cast<std::uint32_t>(device_()); }

 private:
  std::random_device device_;
};

// Each local read becomes exactly one binary message, read into the
// buffer it is sent from: its header goes in the room left in front, the
// mask is applied where the bytes lie, and the frame goes out with one
// write beneath the WebSocket layer, which would copy the payload to mask
// it. Each pump holds the tunnel and the local end, so an end the caller
// no longer waits for (standard input blocked in a read) stays valid.
template <class Socket>
net::awaitable<Error> localToTunnel(Socket& ws, [[maybe_unused]] TunnelPtr keep,
                                    std::shared_ptr<LocalEnd> end) {
  LocalEnd& local = *end;
  std::vector<unsigned char> buffer(kMaxFrameHeader + kRelayBufferSize);
  unsigned char* const payload = buffer.data() + kMaxFrameHeader;
  MaskKeys keys;
  for (;;) {
    std::size_t n = 0;
    Status readErr = co_await local.read(reinterpret_cast<char*>(payload),
                                         kRelayBufferSize, &n);
    // Nothing follows a close frame, ours or the broker's; the reading pump
    // reports why the tunnel is closing once the close is done, so what is
    // read meanwhile is dropped rather than reported as the outcome.
    if (n > 0 && ws.is_open()) {
      FrameHeader h;
      h.masked = true;
      h.key = keys.next();
      h.length = n;
      unsigned char* const frame = payload - frameHeaderSize(n, true);
      encodeFrameHeader(h, frame);
      maskInPlace(payload, n, h.key);
      auto [ec, written] = co_await net::async_write(
          ws.next_layer(), net::buffer(frame, payload + n - frame), kAwait);
      if (ec) co_return tunnelError(ws.reason(), ec);
    }
    if (readErr) co_return *readErr;
  }
}

// Whether a read of ws would find data without waiting for the network.
inline bool readable(PlainSocket&) { return false; }
inline bool readable(TlsSocket& ws) { return ws.next_layer().readable(); }

// Binary payloads are written to the local end piece by piece as they
// arrive; text messages are read and dropped.
template <class Socket>
net::awaitable<Error> tunnelToLocal(Socket& ws, [[maybe_unused]] TunnelPtr keep,
                                    std::shared_ptr<LocalEnd> end) {
  LocalEnd& local = *end;
  std::vector<char> buffer(kRelayBufferSize * 2);
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(net::buffer(buffer), kAwait);
    if (ec) co_return tunnelError(ws.reason(), ec);
    if (n == 0 || ws.got_text()) continue;
    // The WebSocket layer returns a frame's first bytes on their own, so
    // the rest of the message joins them in one local write, but only as
    // far as its records are already here: nothing waits on the network
    // while bytes are held.
    while (n < buffer.size() && !ws.is_message_done() && readable(ws)) {
      auto [more, m] = co_await ws.async_read_some(
          net::buffer(buffer.data() + n, buffer.size() - n), kAwait);
      n += m;
      if (more) {
        if (auto err = co_await local.write(buffer.data(), n)) co_return *err;
        co_return tunnelError(ws.reason(), more);
      }
    }
    if (auto err = co_await local.write(buffer.data(), n)) co_return *err;
  }
}

// After a protocol error, or once it has answered the broker's close frame,
// the WebSocket layer sends its close frame and then reads until the broker
// closes TCP, which a hostile broker never does. So while the relay runs,
// a watch looks for the tunnel leaving the open state every kClosePoll and
// then gives the broker kCloseWait before it ends the wait itself: shutting
// down the receiving side reads as the broker's close, so the relay still
// ends with the real cause.
constexpr std::chrono::milliseconds kClosePoll{250};
constexpr std::chrono::milliseconds kCloseWait{1000};

struct CloseWatch {
  explicit CloseWatch(net::any_io_executor ex) : timer(ex) {}
  net::steady_timer timer;
  bool done = false;

  void stop() {
    done = true;
    timer.cancel();
  }
};

template <class Socket>
net::awaitable<void> watchClosing(Socket& ws, TunnelPtr tunnel,
                                  std::shared_ptr<CloseWatch> watch) {
  while (!watch->done && ws.is_open()) {
    watch->timer.expires_after(kClosePoll);
    co_await watch->timer.async_wait(kAwait);
  }
  if (watch->done) co_return;
  watch->timer.expires_after(kCloseWait);
  co_await watch->timer.async_wait(kAwait);
  if (watch->done) co_return;
  boost::system::error_code ignored;
  lowestLayer(*tunnel).socket().shutdown(tcp::socket::shutdown_receive,
                                         ignored);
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

using Clock = std::chrono::steady_clock;

// What the watcher of a tunnel knows: when something last arrived on it,
// and whether a ping is still on its way out.
struct Liveness {
  explicit Liveness(net::any_io_executor ex) : timer(ex) {}
  Clock::time_point lastArrival = Clock::now();
  bool pingInFlight = false;
  net::steady_timer timer;
};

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
                                    std::shared_ptr<Liveness> live,
                                    std::shared_ptr<Reports> reports,
                                    std::chrono::milliseconds wait) {
  // The WebSocket layer takes one ping or close at a time; a ping stuck
  // behind a blocked write means the close frame would not get out anyway.
  if (live->pingInFlight) co_return;
  auto done = std::make_shared<bool>(false);
  ws.async_close(websocket::close_code::going_away,
                 [done, live, keep](boost::system::error_code) {
                   *done = true;
                   live->timer.cancel();
                 });
  live->timer.expires_after(wait);
  while (!*done && !reports->first) {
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
                                 std::shared_ptr<Liveness> live,
                                 std::shared_ptr<Reports> reports) {
  const auto idle = watch->keepalive;
  std::optional<Clock::time_point> pingedAt;
  while (!reports->first) {
    if (watch->stopRequested()) {
      co_await closeGoingAway(ws, keep, live, reports, watch->closeWait);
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
    if (!live->pingInFlight) {
      live->pingInFlight = true;
      ws.async_ping({}, [live, keep](boost::system::error_code) {
        live->pingInFlight = false;
      });
    }
  }
}

template <class Socket>
net::awaitable<Error> pump(Socket& ws, TunnelPtr tunnel,
                           std::shared_ptr<LocalEnd> local, RelayEnding ending,
                           std::shared_ptr<RelayWatch> watch) {
  auto ex = co_await net::this_coro::executor;
  auto reports = std::make_shared<Reports>(ex);
  reports->running = 2;
  std::shared_ptr<Liveness> live;
  if (watch) {
    live = std::make_shared<Liveness>(ex);
    local = watchedEnd(local, watch, live);
    // Pongs and every other control frame count as signs of life.
    ws.control_callback([live](websocket::frame_type, beast::string_view) {
      live->lastArrival = Clock::now();
    });
    RelayWatchAccess::setWake(*watch, [live] { live->timer.cancel(); });
    net::co_spawn(ex, watchTunnel(ws, tunnel, watch, live, reports),
                  [reports](std::exception_ptr e) {
                    if (e) reports->decide(errorFromException(e));
                  });
  }
  // A pump that throws still reports, so the relay ends with its error.
  auto reportTo = [reports](std::exception_ptr e, Error err) {
    reports->report(e ? errorFromException(e) : std::move(err));
  };
  net::co_spawn(ex, tunnelToLocal(ws, tunnel, local), reportTo);
  net::co_spawn(ex, localToTunnel(ws, tunnel, local), reportTo);
  auto closing = std::make_shared<CloseWatch>(ex);
  net::co_spawn(ex, watchClosing(ws, tunnel, closing), net::detached);
  while (!reports->first) co_await reports->wake.async_wait(kAwait);
  closing->stop();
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
  co_return co_await relayThroughTunnel(std::move(targetID), std::move(session),
                                        std::move(end), RelayEnding::bothPumps,
                                        std::move(watch));
}

}  // namespace kst
