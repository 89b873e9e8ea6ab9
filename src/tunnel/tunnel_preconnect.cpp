#include "tunnel/tunnel_preconnect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "base/url.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_proxy.h"
#include "tunnel/tunnel_stream.h"

namespace kst {

struct TunnelPreconnect::State {
  explicit State(net::any_io_executor ex)
      : verdict(ex, net::steady_timer::time_point::max()), watchEnded(ex) {}
  TunnelPtr tunnel;
  std::chrono::milliseconds spent{0};
  std::chrono::steady_clock::time_point finished;
  // While nothing is decided, a read watches for the broker's close.
  bool watching = false;
  bool broken = false;
  // Set on the loop's thread by take or abandon.
  bool decided = false;
  bool wanted = false;
  bool keep = false;
  net::steady_timer verdict;
  net::steady_timer watchEnded;
};

namespace {

using Clock = std::chrono::steady_clock;
using tcp = net::ip::tcp;

// Waits until the broker sends something or closes, which it never does
// on a sound connection before the upgrade, or until the wait is
// cancelled; true for the first. Over TLS the read takes in what the
// handshake left (session tickets) and ends at a close behind them; it
// consumes no data of the tunnel's, there being none.
net::awaitable<bool> watchForBroker(PlainSocket& ws) {
  auto [ec] = co_await beast::get_lowest_layer(ws).socket().async_wait(
      tcp::socket::wait_read, kAwait);
  co_return ec != net::error::operation_aborted;
}

// Whether a read of ws would find bytes or the end, without waiting.
bool sentSomething(PlainSocket& ws) {
  tcp::socket& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  const bool wasNonBlocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  char byte = 0;
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(wasNonBlocking, ignored);
  return ec != net::error::would_block && ec != net::error::try_again;
}

net::awaitable<bool> watchForBroker(TlsSocket& ws) {
  char byte = 0;
  auto [ec, n] =
      co_await ws.next_layer().async_read_some(net::buffer(&byte, 1), kAwait);
  co_return ec != net::error::operation_aborted;
}

net::awaitable<void> preconnect(std::shared_ptr<TunnelPreconnect::State> st,
                                std::string server) {
  if (st->decided) co_return;  // no thread to dial beside the refresh
  const auto start = Clock::now();
  const Status failed = co_await connectTunnel(server, &st->tunnel);
  if (failed) st->tunnel.reset();
  st->finished = Clock::now();
  st->spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      st->finished - start);
  if (st->tunnel && !st->decided) {
    st->watching = true;
    st->broken = co_await withStream(
        *st->tunnel, [](auto& ws) { return watchForBroker(ws); });
    st->watching = false;
    st->watchEnded.cancel();
  }
  if (!st->decided) co_await st->verdict.async_wait(kAwait);
  // Judged once both the dial and the verdict are in. A plain connection
  // nobody watched is looked at now: it holds nothing, or it is no use.
  if (auto* ws =
          st->tunnel ? std::get_if<PlainSocket>(&st->tunnel->ws) : nullptr) {
    st->broken = st->broken || sentSomething(*ws);
  }
  st->keep = st->wanted && st->tunnel != nullptr && !st->broken &&
             Clock::now() - st->finished < kPreconnectFresh;
  if (!st->keep && st->tunnel) {
    co_await abandonTunnel(std::move(st->tunnel), kAbandonWait);
  }
}

// A read over TLS that has taken in records with no data in them (session
// tickets) goes on reading by itself, so a cancel that meets it between two
// reads is lost: it is repeated until the watch has ended.
net::awaitable<void> endWatch(std::shared_ptr<TunnelPreconnect::State> st) {
  while (st->watching) {
    boost::system::error_code ignored;
    lowestLayer(*st->tunnel).socket().cancel(ignored);
    // Woken at once when the watch ends.
    st->watchEnded.expires_after(std::chrono::milliseconds(1));
    co_await st->watchEnded.async_wait(kAwait);
  }
}

// On the loop's thread, where the dial's state lives.
void decide(const std::shared_ptr<TunnelPreconnect::State>& st, bool wanted) {
  st->decided = true;
  st->wanted = wanted;
  if (st->watching)
    net::co_spawn(st->verdict.get_executor(), endWatch(st), net::detached);
  st->verdict.cancel();
}

}  // namespace

TunnelPreconnect::TunnelPreconnect(const std::string& server)
    : io_(new net::io_context(1)),
      state_(std::make_shared<State>(io_->get_executor())) {
  // Through a proxy the connection's carriers would stay on this loop,
  // which ends with the hand-over: such a tunnel is dialled after the
  // refresh, as before.
  std::string wsURL;
  std::string why;
  if (websocketURL(server, &wsURL) || !tunnelProxyFor(wsURL, &why).empty()) {
    state_->decided = true;
  }
  net::co_spawn(*io_, preconnect(state_, server), net::detached);
  ParsedURL u;
  const bool failed = parseURL(server, &u).has_value();
  if (failed || state_->decided ||
      (u.scheme != "https" && parseIP(u.hostname()))) {
    // Up to the connect in flight, here: the system completes a TCP
    // connect to an address by itself, so a plain tunnel to one needs no
    // thread of ours. A name is looked up, and its addresses raced, on the
    // thread below.
    io_->poll();
    return;
  }
  // The look-up, the race of a name's addresses, the TLS handshake and the
  // context before it need the loop run while the refresh runs.
  std::packaged_task<void()> run([io = io_] { io->run(); });
  ran_ = run.get_future();
  try {
    runner_ = std::thread(std::move(run));
  } catch (const std::system_error&) {
    // No thread: nothing is dialled early, and take dials as usual.
    state_->decided = true;
  }
}

TunnelPreconnect::~TunnelPreconnect() {
  abandon();
  // Taken to outlive this, the loop is the caller's; else nothing refers
  // to it now.
  if (!kept_) delete io_;
}

TunnelDial TunnelPreconnect::take(bool loopEndsWithThis) {
  TunnelDial dial;
  if (settled_) return dial;
  settled_ = true;
  kept_ = !loopEndsWithThis;
  net::post(*io_, [st = state_] { decide(st, true); });
  if (runner_.joinable()) {
    runner_.join();
  } else {
    io_->run();  // the rest of the dial, whose budget bounds it
  }
  io_->restart();
  if (state_->keep) {
    dial.connected = std::move(state_->tunnel);
    dial.spent = state_->spent;
  }
  state_.reset();
  return dial;
}

void TunnelPreconnect::abandon() {
  if (settled_) return;
  settled_ = true;
  net::post(*io_, [st = state_] { decide(st, false); });
  // A handshake still under way is given the time to finish, and then the
  // close_notify to go out; after that they are dropped with the loop.
  if (!runner_.joinable()) {
    io_->run_for(kAbandonWait);
  } else if (ran_.wait_for(kAbandonWait) != std::future_status::ready) {
    io_->stop();
  }
  if (runner_.joinable()) runner_.join();
  state_.reset();
}

}  // namespace kst
