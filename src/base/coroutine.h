// The Asio pieces every coroutine of ours shares: the completion token and
// running one coroutine to its end. Included only by the files that use
// Asio themselves.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/error.h"

// GCC 12 warns (-Wmismatched-new-delete) at the end of some coroutines that
// Asio's frame is freed by an operator delete that does not match its
// operator new. Both are Asio's own pair (awaitable_frame_base's), so the
// warning is a false positive of GCC's inlining; it is silenced only around
// the coroutines it is reported for.
#if defined(__GNUC__) && !defined(__clang__)
#define KST_FRAME_DELETE_WARNING_OFF \
  _Pragma("GCC diagnostic push")     \
      _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KST_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define KST_FRAME_DELETE_WARNING_OFF
#define KST_FRAME_DELETE_WARNING_ON
#endif

namespace kst {

namespace net = boost::asio;

// Operations report their error code as a value instead of throwing.
inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// What an exception escaping a coroutine becomes: the command then fails
// with a message instead of ending as a success or with an empty error.
Error errorFromException(std::exception_ptr e);

namespace detail {

// Starts task on io; when it ends, its result (or the error its exception
// becomes) goes to *result and io stops.
template <class Result>
void spawnToEnd(net::io_context& io, net::awaitable<Result> task,
                std::optional<Result>* result) {
  net::co_spawn(io, std::move(task),
                [&io, result](std::exception_ptr e, Result value) {
                  if (e) {
                    result->emplace(errorFromException(e));
                  } else {
                    result->emplace(std::move(value));
                  }
                  io.stop();
                });
}

}  // namespace detail

// Runs task on io until it finishes, then stops io, dropping whatever
// else is pending on it. Returns the task's result; a task that throws
// gives errorFromException, and one still unfinished when io runs out of
// work or is stopped by someone else gives an error saying so.
template <class Result>
Result runToEnd(net::io_context& io, net::awaitable<Result> task) {
  std::optional<Result> result;
  detail::spawnToEnd(io, std::move(task), &result);
  io.run();
  if (!result) return Result(makeError("stopped before finishing"));
  return std::move(*result);
}

// The same with a deadline: a task unfinished at the deadline is dropped
// with everything pending on io and the result is timedOut. io must not be
// run again afterwards: what was pending still refers to this call.
template <class Result>
Result runToEnd(net::io_context& io, net::awaitable<Result> task,
                std::chrono::steady_clock::time_point deadline,
                Error timedOut) {
  std::optional<Result> result;
  detail::spawnToEnd(io, std::move(task), &result);
  io.run_until(deadline);
  if (!result) return Result(std::move(timedOut));
  return std::move(*result);
}

}  // namespace kst
