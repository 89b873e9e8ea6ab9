#include "tunnel/stdio_end.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform_io.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/tunnel_preconnect.h"

namespace kst {

namespace {

// Standard input and output are used as they are inherited: blocking, and
// maybe a terminal or a regular file. Pipes, sockets, regular files and
// /dev/null are used by the event loop itself (PolledEnd); a terminal gets
// a thread of its own. The threads work ahead of the loop (input is read
// ahead, output is queued) so that the loop never waits for a thread round
// trip per chunk; both queues are bounded, which keeps back-pressure.
constexpr std::size_t kStdinAhead = 4;  // chunks read ahead
constexpr std::size_t kStdoutBacklog = 8 * kRelayBufferSize;  // bytes queued

// Lets a thread resume a coroutine waiting on the loop. The coroutine arms
// and awaits within one step of the loop, and the thread's cancel is posted
// to that loop, so the cancel never comes before the wait.
class Waker {
 public:
  explicit Waker(net::any_io_executor ex) : ex_(ex), timer_(ex) {}

  net::awaitable<void> wait() {
    timer_.expires_at(net::steady_timer::time_point::max());
    co_await timer_.async_wait(kAwait);
  }
  // Called from the thread, with the state's lock held.
  void wake() {
    net::post(ex_, [this] { timer_.cancel(); });
  }

 private:
  net::any_io_executor ex_;
  net::steady_timer timer_;
};

Status readStdin(char* p, std::size_t cap, std::size_t* n);
Status writeStdout(const char* p, std::size_t n);

class StdinReader {
 public:
  explicit StdinReader(net::any_io_executor ex)
      : state_(std::make_shared<State>(ex)) {
    std::thread([s = state_] {
      for (;;) {
        {
          std::unique_lock lock(s->m);
          s->space.wait(lock, [&] { return s->chunks.size() < kStdinAhead; });
        }
        std::string chunk(kRelayBufferSize, '\0');
        std::size_t n = 0;
        Status err = readStdin(chunk.data(), chunk.size(), &n);
        chunk.resize(n);
        std::lock_guard lock(s->m);
        if (n > 0) s->chunks.push_back(std::move(chunk));
        if (err) s->end = std::move(err);
        if (s->waiting) {
          s->waiting = false;
          s->waker.wake();
        }
        if (s->end) return;
      }
    }).detach();
  }

  // What was read ahead, up to cap bytes; the input's end or error once
  // everything before it has been taken.
  net::awaitable<Status> read(char* p, std::size_t cap, std::size_t* n) {
    State& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.m);
        if (!s.chunks.empty()) {
          std::string& front = s.chunks.front();
          *n = std::min(cap, front.size() - s.offset);
          std::memcpy(p, front.data() + s.offset, *n);
          s.offset += *n;
          if (s.offset == front.size()) {
            s.chunks.pop_front();
            s.offset = 0;
            s.space.notify_one();
          }
          co_return std::nullopt;
        }
        *n = 0;
        if (s.end) co_return *s.end;
        s.waiting = true;
      }
      co_await s.waker.wait();
    }
  }

 private:
  struct State {
    explicit State(net::any_io_executor ex) : waker(ex) {}
    std::mutex m;
    std::condition_variable space;
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // taken from the front chunk
    Status end;
    bool waiting = false;
    Waker waker;
  };
  std::shared_ptr<State> state_;
};

class StdoutWriter {
 public:
  explicit StdoutWriter(net::any_io_executor ex)
      : state_(std::make_shared<State>(ex)) {
    std::thread([s = state_] {
      std::string batch;
      for (;;) {
        {
          std::unique_lock lock(s->m);
          s->work.wait(lock, [&] { return !s->queue.empty(); });
          std::swap(batch, s->queue);
          s->busy = true;
        }
        Status err = writeStdout(batch.data(), batch.size());
        batch.clear();
        std::lock_guard lock(s->m);
        s->busy = false;
        if (err) s->error = std::move(err);
        if (s->waiting) {
          s->waiting = false;
          s->waker.wake();
        }
        s->idle.notify_all();
        if (s->error) return;
      }
    }).detach();
  }

  // Queues the bytes; waits only while the writer is too far behind.
  net::awaitable<Status> write(const char* p, std::size_t n) {
    State& s = *state_;
    {
      std::lock_guard lock(s.m);
      if (s.error) co_return *s.error;
      s.queue.append(p, n);
      s.work.notify_one();
    }
    for (;;) {
      {
        std::lock_guard lock(s.m);
        if (s.error) co_return *s.error;
        if (s.queue.size() <= kStdoutBacklog) co_return std::nullopt;
        s.waiting = true;
      }
      co_await s.waker.wait();
    }
  }

  // Blocks until everything queued is written, or writing failed.
  Status drain() {
    State& s = *state_;
    std::unique_lock lock(s.m);
    s.idle.wait(lock, [&] { return s.error || (s.queue.empty() && !s.busy); });
    return s.error;
  }

 private:
  struct State {
    explicit State(net::any_io_executor ex) : waker(ex) {}
    std::mutex m;
    std::condition_variable work;
    std::condition_variable idle;
    std::string queue;
    bool busy = false;
    Status error;
    bool waiting = false;
    Waker waker;
  };
  std::shared_ptr<State> state_;
};

// Standard input or output used from the loop. For a pipe or a socket the
// loop waits on a duplicate of the descriptor (closing it leaves the
// original open), and each read or write is non-blocking by itself, so the
// descriptor's flags stay as inherited. A regular file or /dev/null never
// waits on anybody and is used as it is. Where the system cannot do this
// for the descriptor, an operation sets *unsupported before moving any
// byte, and the caller hands the rest to a thread.
class PolledEnd {
 public:
  PolledEnd(net::any_io_executor ex, int fd, Waitable kind)
      : fd_(fd), kind_(kind), wait_(ex) {
    if (kind == Waitable::always) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    boost::system::error_code ec;
    wait_.assign(copy, ec);
    if (ec) ::close(copy);
  }

  bool usable() const { return kind_ == Waitable::always || wait_.is_open(); }

  void close() {
    boost::system::error_code ignored;
    wait_.close(ignored);
  }

  net::awaitable<Status> read(char* p, std::size_t cap, std::size_t* n,
                              bool* unsupported) {
    *n = 0;
    for (;;) {
      const ssize_t r = readNoWait(fd_, kind_, p, cap);
      if (r > 0) {
        *n = static_cast<std::size_t>(r);
        co_return std::nullopt;
      }
      if (r == 0) co_return endOfInput();
      if (errno == EINTR) continue;
      const bool wouldWait = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EOPNOTSUPP || (wouldWait && kind_ == Waitable::always)) {
        *unsupported = true;
        co_return std::nullopt;
      }
      if (!wouldWait) co_return fromErrno("read /dev/stdin", errno);
      auto [ec] = co_await wait_.async_wait(
          net::posix::descriptor_base::wait_read, kAwait);
      if (ec) co_return fromNet(ec);
    }
  }

  // Writes all of [*p, *p + *n), advancing both as bytes go out.
  net::awaitable<Status> write(const char** p, std::size_t* n,
                               bool* unsupported) {
    while (*n > 0) {
      const ssize_t w = writeNoWait(fd_, kind_, *p, *n);
      if (w >= 0) {
        *p += w;
        *n -= static_cast<std::size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      const bool wouldWait = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EOPNOTSUPP || (wouldWait && kind_ == Waitable::always)) {
        *unsupported = true;
        co_return std::nullopt;
      }
      if (!wouldWait) co_return fromErrno("write /dev/stdout", errno);
      auto [ec] = co_await wait_.async_wait(
          net::posix::descriptor_base::wait_write, kAwait);
      if (ec) co_return fromNet(ec);
    }
    co_return std::nullopt;
  }

 private:
  int fd_;
  Waitable kind_;
  net::posix::stream_descriptor wait_;
};

// fd used from the loop, or nothing when it needs a thread.
std::optional<PolledEnd> pollable(net::any_io_executor ex, int fd) {
  std::optional<PolledEnd> end;
  const Waitable kind = waitableKind(fd);
  if (kind == Waitable::no) return end;
  end.emplace(ex, fd, kind);
  if (!end->usable()) end.reset();
  return end;
}

// Standard input: polled where it can be, else read by a thread (started
// only then: the thread can never be stopped while it blocks in a read).
class StdinEnd {
 public:
  explicit StdinEnd(net::any_io_executor ex)
      : ex_(ex), polled_(pollable(ex, STDIN_FILENO)) {}

  net::awaitable<Status> read(char* p, std::size_t cap, std::size_t* n) {
    if (polled_) {
      bool unsupported = false;
      Status st = co_await polled_->read(p, cap, n, &unsupported);
      if (!unsupported) co_return st;
      polled_->close();
      polled_.reset();
    }
    if (!thread_) thread_ = std::make_unique<StdinReader>(ex_);
    co_return co_await thread_->read(p, cap, n);
  }

  void close() {
    if (polled_) polled_->close();
  }

 private:
  net::any_io_executor ex_;
  std::optional<PolledEnd> polled_;
  std::unique_ptr<StdinReader> thread_;
};

// Standard output, likewise. Bytes taken from the tunnel are delivered
// even when the relay ends while they wait for room: drain() writes what
// was queued or left half written.
class StdoutEnd {
 public:
  explicit StdoutEnd(net::any_io_executor ex)
      : ex_(ex), polled_(pollable(ex, STDOUT_FILENO)) {}

  net::awaitable<Status> write(const char* p, std::size_t n) {
    if (polled_) {
      bool unsupported = false;
      pending_ = p;
      pendingSize_ = n;
      Status st =
          co_await polled_->write(&pending_, &pendingSize_, &unsupported);
      p = pending_;
      n = pendingSize_;
      pendingSize_ = 0;
      if (!unsupported) co_return st;
      polled_->close();
      polled_.reset();
    }
    if (!thread_) thread_ = std::make_unique<StdoutWriter>(ex_);
    co_return co_await thread_->write(p, n);
  }

  // Stops the loop waiting; a write cut short keeps its rest for drain().
  void close() {
    if (!polled_) return;
    if (pendingSize_ > 0) leftover_.assign(pending_, pendingSize_);
    pendingSize_ = 0;
    polled_->close();
  }

  Status drain() {
    if (thread_) return thread_->drain();
    if (leftover_.empty()) return std::nullopt;
    return writeStdout(leftover_.data(), leftover_.size());
  }

 private:
  net::any_io_executor ex_;
  std::optional<PolledEnd> polled_;
  std::unique_ptr<StdoutWriter> thread_;
  const char* pending_ = nullptr;  // the write in progress, what is left
  std::size_t pendingSize_ = 0;
  std::string leftover_;
};

// Waits until fd is ready when it was inherited in non-blocking mode.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, -1);
}

Status readStdin(char* p, std::size_t cap, std::size_t* n) {
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, p, cap);
    if (r > 0) {
      *n = static_cast<std::size_t>(r);
      return std::nullopt;
    }
    if (r == 0) return endOfInput();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(STDIN_FILENO, POLLIN);
      continue;
    }
    return fromErrno("read /dev/stdin", errno);
  }
}

Status writeStdout(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w >= 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(STDOUT_FILENO, POLLOUT);
      continue;
    }
    return fromErrno("write /dev/stdout", errno);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// io is left alive on purpose: the input thread blocked in a read ends
// only with the process, and must still find the loop it posts to. It stays
// reachable from here, so that what its handlers hold is in use to a leak
// checker at exit, as it is.
net::io_context* volatile gLoopLeftAlive = nullptr;

Error relayStdioOn(net::io_context* io, const std::string& targetID,
                   const Session& session, TunnelDial dial) {
  gLoopLeftAlive = io;
  auto* input = new StdinEnd(io->get_executor());
  auto* output = new StdoutEnd(io->get_executor());
  auto local = std::make_shared<LocalEnd>();
  local->read = [input](char* p, std::size_t cap, std::size_t* n) {
    return input->read(p, cap, n);
  };
  local->write = [output](const char* p, std::size_t n) {
    return output->write(p, n);
  };
  // Standard input and output themselves stay open; this only stops the
  // loop waiting on them.
  local->close = [input, output] {
    input->close();
    output->close();
  };
  Error result = runToEnd(
      *io, relayThroughTunnel(targetID, session, std::move(dial),
                              std::move(local), RelayEnding::firstReport));
  // Bytes that arrived before the tunnel ended are delivered before the
  // command returns. Had they been written one at a time, a failed write
  // would have been reported before the tunnel's end was even read.
  Status unwritten = output->drain();
  if (unwritten && !is(result, Sentinel::endOfInput)) return *unwritten;
  return result;
}

}  // namespace

Error relayStdio(const std::string& targetID, const Session& session) {
  return relayStdioOn(new net::io_context(1), targetID, session, TunnelDial{});
}

Error relayStdio(const std::string& targetID, const Session& session,
                 TunnelPreconnect& pre, std::function<Status()> beforeOpen) {
  TunnelDial dial = pre.take();
  dial.beforeOpen = std::move(beforeOpen);
  return relayStdioOn(&pre.loop(), targetID, session, std::move(dial));
}

}  // namespace kst
