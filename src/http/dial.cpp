/*
 * Connects to a host by name or address within one deadline. connectHost obtains the endpoints and
 * passes them to connectFastest, which splits them by address family and starts a detached
 * tryFamily for each. The two coroutines share a Race: they leave the winning socket or the last
 * error there and cancel its done timer to wake connectFastest before the deadline.
 */
#include "http/dial.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/coroutine.h"
#include "http/http_exchange.h"

namespace kst {

using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kFallbackDelay{300};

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
  // These point at sockets local to the tryFamily coroutines. Each is taken out as soon as its
  // connect completes, before the socket is destroyed.
  std::vector<tcp::socket*> trying;

  void closeTrying() {
    boost::system::error_code ignored;
    for (tcp::socket* s : trying) s->close(ignored);
  }
};

net::awaitable<void> tryFamily(std::shared_ptr<Race> race,
                               std::vector<tcp::endpoint> addresses,
                               bool isFallback) {
  // The wait's result is ignored because expiry and cancellation both mean go on; the loop's first
  // check then stops if the race is over. With no addresses there is nothing to wait for, and the
  // coroutine goes straight to its sign-off below.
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
    // The other family may have won while this connect was pending. This socket is then dropped,
    // even if it connected, and closed by its destructor.
    if (race->winner) break;
    if (!ec) {
      race->winner = std::move(socket);
      race->closeTrying();
      break;
    }
    // An aborted connect comes from closeTrying, so it must not replace the error of a real
    // attempt.
    if (ec != net::error::operation_aborted) race->lastError = ec;
  }
  if (!isFallback) race->fallback.cancel();
  if (--race->running == 0 || race->winner) race->done.cancel();
}

}  // namespace

net::awaitable<boost::system::error_code> connectFastest(
    beast::tcp_stream& stream, const tcp::resolver::results_type& addresses,
    std::chrono::steady_clock::time_point deadline) {
  // The first address decides the preferred family and order is kept within each: v6a, v4a, v6b
  // gives first = {v6a, v6b} and other = {v4a}.
  std::vector<tcp::endpoint> first, other;
  for (const auto& entry : addresses) {
    const tcp::endpoint e = entry.endpoint();
    (first.empty() || e.protocol() == first.front().protocol() ? first : other)
        .push_back(e);
  }
  if (first.empty()) co_return net::error::host_not_found;
  auto ex = co_await net::this_coro::executor;
  // Shared ownership lets a racer that is still unwinding use the Race after this function has
  // returned.
  auto race = std::make_shared<Race>(ex, deadline);
  net::co_spawn(ex, tryFamily(race, first, false), net::detached);
  net::co_spawn(ex, tryFamily(race, other, true), net::detached);
  // The deadline and an early cancel both end this wait, so winner, not the wait's result, tells
  // the outcome.
  co_await race->done.async_wait(kAwait);
  if (!race->winner) {
    // The deadline: the attempts still waiting end with their sockets.
    race->running = 0;
    // Wakes a fallback racer still in its delay; it then sees running == 0 and tries no address.
    race->fallback.cancel();
    race->closeTrying();
    co_return race->lastError;
  }
  stream.socket() = std::move(*race->winner);
  co_return boost::system::error_code();
}

net::awaitable<Status> connectHost(beast::tcp_stream& stream,
                                   const std::string& host,
                                   const std::string& port,
                                   std::chrono::steady_clock::time_point end) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  // An address needs no look-up, nor the resolver's thread.
  boost::system::error_code ec;
  auto results = resolver.resolve(
      host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service,
      ec);
  // An error here just means that host or port is not numeric, so the real look-up follows, raced
  // against the deadline.
  if (ec) {
    net::steady_timer timer(ex, end);
    auto resolved = co_await (resolver.async_resolve(host, port, kAwait) ||
                              timer.async_wait(kAwait));
    // Index 0 is the resolver; the other index means the timer finished first.
    if (resolved.index() != 0)
      co_return makeError("resolve " + host + ": timed out");
    std::tie(ec, results) = std::get<0>(resolved);
    if (ec) co_return stepError("resolve " + host, ec);
  }
  // connectFastest connects plain sockets under its own deadline argument. The expiry set here
  // stays on the stream for the reads and writes that follow, until it is changed.
  stream.expires_at(end);
  auto cec = co_await connectFastest(stream, results, end);
  if (cec) co_return stepError("connect " + host + ":" + port, cec);
  stream.socket().set_option(tcp::no_delay(true), cec);
  co_return std::nullopt;
}

}  // namespace kst
