#include "tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "json_writer.h"
#include "net.h"
#include "platform_io.h"
#include "tls.h"
#include "url.h"

namespace kst {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

std::chrono::milliseconds gDialTimeout = kDialTimeout;
std::chrono::milliseconds gReadyTimeout = kReadyTimeout;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

const char* closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    default: return nullptr;
  }
}

}  // namespace

struct Tunnel {
  std::unique_ptr<PlainSocket> plain;
  std::unique_ptr<TlsSocket> tls;

  beast::tcp_stream& tcp() {
    return plain ? plain->next_layer() : beast::get_lowest_layer(*tls);
  }
};

Error fromNet(const boost::system::error_code& ec) {
  if (ec == net::error::eof) return endOfInput();
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return connectionClosed("use of closed network connection");
  }
  return makeError(lowerFirst(ec.message()));
}

namespace {

// The tunnel side's errors: a close frame or a dropped connection is the
// WebSocket layer's own end, never the local end of input.
template <class Socket>
Error tunnelError(Socket& ws, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (const char* name = closeCodeName(reason.code)) {
      text += std::string(" (") + name + ")";
    }
    if (!reason.reason.empty()) {
      text += ": " + std::string(reason.reason.data(), reason.reason.size());
    }
    return makeError(text);
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == net::error::connection_reset) {
    return makeError("websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return connectionClosed("use of closed network connection");
  }
  return makeError(lowerFirst(ec.message()));
}

template <class Socket>
void tuneForRelay(Socket& ws) {
  // One read becomes one frame; the default fragmentation and 4 KiB write
  // buffer would split it.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kRelayBufferSize);
  ws.read_message_max(0);  // no cap: messages are streamed, not gathered
  ws.binary(true);
}

// Everything after the TCP connection: TLS, upgrade, open, ready.
template <class Socket>
net::awaitable<Status> handshake(Socket& ws, const ParsedURL& u,
                                 const std::string& hostHeader,
                                 const std::string& openMessage) {
  boost::system::error_code ec;
  const std::string target = u.requestURI();
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    std::tie(ec) = co_await ws.next_layer().async_handshake(
        ssl::stream_base::client, kAwait);
    if (ec) co_return relayUnavailable();
  }
  std::tie(ec) = co_await ws.async_handshake(hostHeader, target, kAwait);
  if (ec) co_return relayUnavailable();

  ws.text(true);
  std::tie(ec, std::ignore) =
      co_await ws.async_write(net::buffer(openMessage), kAwait);
  if (ec) co_return makeError(lowerFirst(ec.message()));

  beast::get_lowest_layer(ws).expires_after(gReadyTimeout);
  beast::flat_buffer reply;
  std::tie(ec, std::ignore) = co_await ws.async_read(reply, kAwait);
  if (ec) co_return relayHandshakeFailed();
  beast::get_lowest_layer(ws).expires_never();

  readyMessage ready;
  const std::string payload = beast::buffers_to_string(reply.data());
  if (!decodeJSON(payload, &ready) || ready.Type != "ready") {
    co_return relayNotReady();
  }
  tuneForRelay(ws);
  co_return std::nullopt;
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
  tunnel.tcp().socket().close(ec);
}

net::awaitable<Status> openWebSocket(std::string targetID, Session session,
                                     TunnelPtr* out) {
  std::string wsURL;
  if (auto err = websocketURL(session.Server, &wsURL)) co_return err;
  ParsedURL u;
  parseURL(wsURL, &u);
  const bool secure = u.scheme == "wss";
  const std::string host = u.hostname();
  std::string port = u.port();
  if (port.empty()) port = secure ? "443" : "80";
  // The Host header carries the port only when the URL names one.
  const std::string hostHeader = u.host;

  auto ex = co_await net::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>();
  if (secure) {
    tunnel->tls = std::make_unique<TlsSocket>(ex, clientTlsContext());
  } else {
    tunnel->plain = std::make_unique<PlainSocket>(ex);
  }
  beast::tcp_stream& stream = tunnel->tcp();

  // One budget for the name look-up, connect, TLS and upgrade together.
  const auto deadline = std::chrono::steady_clock::now() + gDialTimeout;
  tcp::resolver resolver(ex);
  net::steady_timer timer(ex, deadline);
  auto resolved = co_await (resolver.async_resolve(host, port, kAwait) ||
                            timer.async_wait(kAwait));
  if (resolved.index() != 0 || std::get<0>(std::get<0>(resolved))) {
    co_return relayUnavailable();
  }
  const auto results = std::get<1>(std::get<0>(resolved));
  stream.expires_at(deadline);
  auto [ec, endpoint] = co_await stream.async_connect(results, kAwait);
  if (ec) co_return relayUnavailable();
  stream.socket().set_option(tcp::no_delay(true), ec);

  const std::string openMessage =
      sortedObjectJSON({{"target", BodyValue{false, targetID, 0}},
                        {"token", BodyValue{false, session.Token, 0}},
                        {"type", BodyValue{false, "open", 0}}}) +
      "\n";
  Status err;
  if (secure) {
    expectPeer(tunnel->tls->next_layer().native_handle(), host);
    err = co_await handshake(*tunnel->tls, u, hostHeader, openMessage);
  } else {
    err = co_await handshake(*tunnel->plain, u, hostHeader, openMessage);
  }
  if (err) {
    closeTunnel(*tunnel);
    co_return err;
  }
  *out = std::move(tunnel);
  co_return std::nullopt;
}

net::awaitable<void> sendCloseFrame(Tunnel& tunnel, std::uint16_t code,
                                    std::string reason,
                                    std::chrono::milliseconds deadline) {
  // The WebSocket layer's own close would also wait for the answering
  // close frame; the caller closes the connection right after this write,
  // so the frame is put on the wire by hand: FIN + close opcode, a masked
  // payload of the code (network order) and the reason.
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload += reason.substr(0, 123);
  std::random_device random;
  const std::uint32_t key = random();
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>(key >> (8 * i)));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ frame[2 + i % 4]));
  }
  beast::tcp_stream& tcp = tunnel.tcp();
  tcp.expires_after(deadline);
  if (tunnel.plain) {
    co_await net::async_write(tcp, net::buffer(frame), kAwait);
  } else {
    co_await net::async_write(tunnel.tls->next_layer(), net::buffer(frame),
                              kAwait);
  }
}

namespace {

// Where relayed bytes come from and go to on the local side.
struct LocalEnd {
  std::function<net::awaitable<Status>(char*, std::size_t, std::size_t*)> read;
  std::function<net::awaitable<Status>(const char*, std::size_t)> write;
};

// Each local read becomes exactly one binary message.
// Each pump holds the tunnel and the local end, so an end the caller no
// longer waits for (standard input blocked in a read) stays valid.
template <class Socket>
net::awaitable<Error> localToTunnel(Socket& ws,
                                    [[maybe_unused]] TunnelPtr keep,
                                    std::shared_ptr<LocalEnd> end) {
  LocalEnd& local = *end;
  std::vector<char> buffer(kRelayBufferSize);
  for (;;) {
    std::size_t n = 0;
    Status readErr = co_await local.read(buffer.data(), buffer.size(), &n);
    if (n > 0) {
      auto [ec, written] =
          co_await ws.async_write(net::buffer(buffer.data(), n), kAwait);
      if (ec) co_return tunnelError(ws, ec);
    }
    if (readErr) co_return *readErr;
  }
}

// Binary payloads are written to the local end piece by piece as they
// arrive; text messages are read and dropped.
template <class Socket>
net::awaitable<Error> tunnelToLocal(Socket& ws,
                                    [[maybe_unused]] TunnelPtr keep,
                                    std::shared_ptr<LocalEnd> end) {
  LocalEnd& local = *end;
  std::vector<char> buffer(kRelayBufferSize * 2);
  for (;;) {
    auto [ec, n] =
        co_await ws.async_read_some(net::buffer(buffer), kAwait);
    if (ec) co_return tunnelError(ws, ec);
    if (n == 0 || ws.got_text()) continue;
    if (auto err = co_await local.write(buffer.data(), n)) co_return *err;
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
    if (!first) first = std::move(e);
    --running;
    wake.cancel();
  }
};

template <class Socket>
net::awaitable<Error> relay(Socket& ws, TunnelPtr tunnel,
                            std::shared_ptr<LocalEnd> local,
                            std::shared_ptr<Reports> reports,
                            const std::function<void()>& closeLocal,
                            bool waitForBoth) {
  auto ex = co_await net::this_coro::executor;
  reports->running = 2;
  net::co_spawn(ex, tunnelToLocal(ws, tunnel, local),
                [reports](std::exception_ptr, Error e) {
                  reports->report(std::move(e));
                });
  net::co_spawn(ex, localToTunnel(ws, tunnel, local),
                [reports](std::exception_ptr, Error e) {
                  reports->report(std::move(e));
                });
  while (!reports->first) co_await reports->wake.async_wait(kAwait);
  closeLocal();
  closeTunnel(*tunnel);
  // The pumps hold references to both ends: let them finish before the
  // ends go away. They end promptly, their ends being closed.
  while (waitForBoth && reports->running > 0) {
    reports->wake.expires_at(net::steady_timer::time_point::max());
    co_await reports->wake.async_wait(kAwait);
  }
  co_return *reports->first;
}

}  // namespace

net::awaitable<Error> relayConnection(tcp::socket& local, std::string targetID,
                                      Session session) {
  TunnelPtr tunnel;
  if (auto err = co_await openWebSocket(targetID, session, &tunnel)) {
    co_return *err;
  }
  boost::system::error_code ec;
  local.set_option(tcp::no_delay(true), ec);
  auto end = std::make_shared<LocalEnd>();
  end->read = [&local](char* p, std::size_t cap,
                      std::size_t* n) -> net::awaitable<Status> {
    auto [ec, got] = co_await local.async_read_some(net::buffer(p, cap), kAwait);
    *n = got;
    if (ec) co_return fromNet(ec);
    co_return std::nullopt;
  };
  end->write = [&local](const char* p,
                       std::size_t n) -> net::awaitable<Status> {
    auto [ec, put] = co_await net::async_write(local, net::buffer(p, n), kAwait);
    if (ec) co_return fromNet(ec);
    co_return std::nullopt;
  };
  auto closeLocal = [&local] {
    boost::system::error_code ignored;
    local.close(ignored);
  };
  // Both pumps are waited for: they use the caller's socket.
  auto reports =
      std::make_shared<Reports>(co_await net::this_coro::executor);
  if (tunnel->plain) {
    co_return co_await relay(*tunnel->plain, tunnel, end, reports, closeLocal,
                             true);
  }
  co_return co_await relay(*tunnel->tls, tunnel, end, reports, closeLocal,
                           true);
}

//---- standard input and output

namespace {

// Standard input and output are used as they are inherited: blocking, and
// maybe a terminal or a regular file. Pipes, sockets, regular files and
// /dev/null are used by the event loop itself (PolledEnd); a terminal gets
// a thread of its own. The threads work ahead of the loop (input is read
// ahead, output is queued) so that the loop never waits for a thread round
// trip per chunk; both queues are bounded, which keeps back-pressure.
constexpr std::size_t kStdinAhead = 4;                 // chunks read ahead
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

  bool usable() const {
    return kind_ == Waitable::always || wait_.is_open();
  }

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
      Status st = co_await polled_->write(&pending_, &pendingSize_,
                                          &unsupported);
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

Error relayStdio(const std::string& targetID, const Session& session) {
  // Left alive on purpose: the input thread blocked in a read ends only
  // with the process, and must still find the loop it posts to.
  auto* io = new net::io_context(1);
  auto* input = new StdinEnd(io->get_executor());
  auto* output = new StdoutEnd(io->get_executor());
  std::optional<Error> result;
  net::co_spawn(
      *io,
      [&]() -> net::awaitable<Error> {
        TunnelPtr tunnel;
        if (auto err = co_await openWebSocket(targetID, session, &tunnel)) {
          co_return *err;
        }
        auto end = std::make_shared<LocalEnd>();
        end->read = [input](char* p, std::size_t cap, std::size_t* n) {
          return input->read(p, cap, n);
        };
        end->write = [output](const char* p, std::size_t n) {
          return output->write(p, n);
        };
        // Standard input and output themselves stay open; this only
        // stops the loop waiting on them.
        auto closeLocal = [input, output] {
          input->close();
          output->close();
        };
        auto reports =
            std::make_shared<Reports>(co_await net::this_coro::executor);
        if (tunnel->plain) {
          co_return co_await relay(*tunnel->plain, tunnel, end, reports,
                                   closeLocal, false);
        }
        co_return co_await relay(*tunnel->tls, tunnel, end, reports,
                                 closeLocal, false);
      },
      [&](std::exception_ptr, Error e) {
        result = std::move(e);
        io->stop();
      });
  io->run();
  // Bytes that arrived before the tunnel ended are delivered before the
  // command returns. Had they been written one at a time, a failed write
  // would have been reported before the tunnel's end was even read.
  Status unwritten = output->drain();
  if (unwritten && !(result && is(*result, Sentinel::endOfInput))) return *unwritten;
  return result.value_or(makeError("relay stopped"));
}

}  // namespace kst
