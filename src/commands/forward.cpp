#include "commands/forward.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/json_writer.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/terminal_safe_text.h"
#include "commands/keepalive.h"
#include "launch/launcher.h"
#include "platform/peer_owner.h"
#include "session/port_memory.h"
#include "session/session.h"
#include "session/session_store.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel_api.h"

namespace kst {

namespace {

using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRefreshInterval{5 * 60 * 1000};
constexpr std::chrono::milliseconds kStopWait{2000};
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

// What tells that the session file was written again since we read it:
// every save renames a new file into place, so its inode changes, and the
// size and modification time (POSIX seconds, the same on every system)
// cover a file rewritten in place.
struct FileStamp {
  ino_t inode = 0;
  off_t size = -1;
  std::time_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtime};
}

bool tunnelRefused(const Error& e) {
  return is(e, Sentinel::relayUnavailable) ||
         is(e, Sentinel::relayHandshakeFailed) ||
         is(e, Sentinel::relayNotReady);
}

struct Listener {
  Listener(net::any_io_executor ex, Target t)
      : target(std::move(t)), acceptor(ex) {}
  Target target;
  tcp::acceptor acceptor;
  int port = 0;
  int busy = 0;
};

// One JSON event line: {"event":NAME,...} with the members in this order.
class Event {
 public:
  explicit Event(std::string_view name) {
    w_.escapeHTML = false;
    w_.beginObject();
    w_.key("event");
    w_.string(name);
  }
  Event& text(std::string_view k, std::string_view v) {
    w_.key(k);
    w_.string(v);
    return *this;
  }
  Event& number(std::string_view k, std::int64_t v) {
    w_.key(k);
    w_.integer(v);
    return *this;
  }
  void print() {
    w_.endObject();
    printOut(w_.out + "\n");
  }

 private:
  JsonWriter w_;
};

class Forwarder {
 public:
  Forwarder(net::io_context& io, std::string sessionPath, Session session,
            bool json, std::chrono::milliseconds keepalive,
            std::chrono::milliseconds refreshEvery)
      : sessionPath_(std::move(sessionPath)),
        session_(std::move(session)),
        json_(json),
        keepalive_(keepalive),
        refreshEvery_(refreshEvery),
        refreshedAt_(Clock::now()),
        stamp_(stampOf(sessionPath_)),
        executor_(io.get_executor()),
        refreshed_(io, net::steady_timer::time_point::max()),
        drained_(io) {}
  ~Forwarder() { closeMailbox(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // A refresh thread still waits on the broker: it must post nothing once
  // the event loop is gone.
  bool refreshInFlight() const { return refreshing_; }
  void closeMailbox() {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->open = false;
  }

  std::vector<std::unique_ptr<Listener>> listeners;

  // Serves until signals (SIGINT and SIGTERM, caught from before the
  // listening lines, so a script may signal as soon as it reads them).
  net::awaitable<Status> run(net::signal_set& signals) {
    auto ex = co_await net::this_coro::executor;
    for (auto& l : listeners) {
      net::co_spawn(ex, acceptLoop(*l), net::detached);
    }
    co_await signals.async_wait(kAwait);
    // A second Ctrl-C does not wait for the tunnels' goodbyes.
    signals.async_wait([](boost::system::error_code ec, int sig) {
      if (!ec && sig == SIGINT) std::_Exit(130);
    });
    stopping_ = true;
    for (auto& l : listeners) {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
    }
    for (const auto& watch : relays_) watch->stop();
    drained_.expires_after(kStopWait);
    while (!relays_.empty()) {
      auto [ec] = co_await drained_.async_wait(kAwait);
      if (!ec) break;
    }
    if (json_) {
      Event("stopped").print();
    } else {
      printOut("Stopped forwarding.\n");
    }
    co_return std::nullopt;
  }

 private:
  std::string label(const Listener& l) const {
    return visibleText(l.target.Name) + " (" + visibleText(l.target.ID) + ")";
  }

  void refused(const Listener& l, const std::string& reason) {
    if (json_) {
      Event("refused")
          .text("target", l.target.ID)
          .text("reason", reason)
          .print();
    } else {
      printErr("Refused a connection to " + label(l) + ": " +
               visibleText(reason) + "\n");
    }
  }

  // The session as the next tunnel should use it: read again when the file
  // changed, refreshed when the last refresh is old or a tunnel was
  // refused. Fails with the reason new connections are refused for. One
  // refresh at a time: the connections that arrive meanwhile wait for it.
  net::awaitable<Status> freshSession() {
    while (refreshing_) co_await refreshed_.async_wait(kAwait);
    const FileStamp now = stampOf(sessionPath_);
    if (!(now == stamp_)) {
      // Someone logged in (or another command refreshed): start from the
      // file, and check it with the broker before trusting it.
      Session loaded;
      stamp_ = now;
      if (!loadSession(sessionPath_, &loaded)) {
        session_ = std::move(loaded);
        sessionRefused_.reset();
        refreshDue_ = true;
      }
    }
    if (sessionRefused_) co_return sessionRefused_;
    if (!refreshDue_ && Clock::now() - refreshedAt_ < refreshEvery_) {
      co_return std::nullopt;
    }
    refreshing_ = true;
    Session next = session_;
    Status err = co_await refreshAside(&next);
    refreshing_ = false;
    refreshed_.cancel();
    if (err && message(*err) == kSessionExpired) {
      sessionRefused_ = err;
      co_return err;
    }
    if (err) {
      // The broker could not be asked: the tunnel may still open, and the
      // next connection asks again.
      refreshDue_ = true;
      co_return std::nullopt;
    }
    session_ = std::move(next);
    stamp_ = stampOf(sessionPath_);
    refreshedAt_ = Clock::now();
    refreshDue_ = false;
    co_return std::nullopt;
  }

  // refreshSession on a thread of its own: a broker that is slow to answer
  // (or gone, after a network change) must not hold up the relays. The
  // thread touches nothing of the event loop's but a post, and posts only
  // while the forwarder is there to take it.
  net::awaitable<Status> refreshAside(Session* session) {
    struct Job {
      Session session;
      Status result;
      bool done = false;
      net::steady_timer* wake = nullptr;  // set while the caller waits
    };
    auto job = std::make_shared<Job>();
    job->session = *session;
    net::steady_timer wake(executor_, net::steady_timer::time_point::max());
    job->wake = &wake;
    std::thread([job, mailbox = mailbox_, executor = executor_,
                 path = sessionPath_] {
      job->result = refreshSession(path, &job->session);
      std::lock_guard lock(mailbox->mutex);
      if (!mailbox->open) return;
      net::post(executor, [job] {
        job->done = true;
        job->wake->cancel();
      });
    }).detach();
    while (!job->done) co_await wake.async_wait(kAwait);
    *session = std::move(job->session);
    co_return job->result;
  }

  net::awaitable<void> acceptLoop(Listener& l) {
    auto ex = co_await net::this_coro::executor;
    // As in open's browser mode: after a temporary failure the connection
    // waits in the backlog until relays end and give their descriptors
    // back, the pause doubling up to a second.
    int failures = 0;
    net::steady_timer pause(ex);
    for (;;) {
      auto [ec, conn] = co_await l.acceptor.async_accept(kAwait);
      if (stopping_) co_return;
      failures = ec && acceptFailureIsTemporary(ec) ? failures + 1 : 0;
      if (failures > 0) {
        pause.expires_after(
            std::min(kFirstAcceptRetry * (1 << std::min(failures - 1, 10)),
                     kLastAcceptRetry));
        co_await pause.async_wait(kAwait);
        continue;
      }
      if (ec) {
        printErr("kst-connect: forwarding to " + label(l) +
                 " stopped: " + message(fromNet(ec)) + "\n");
        co_return;
      }
      const PeerOwner owner = loopbackPeerOwner(conn.native_handle());
      if (owner.kind != PeerOwner::Kind::Own) {
        std::string line = refusedPeerLine(owner);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        refused(l, line);
        continue;
      }
      if (l.busy >= kForwardSlots) {
        refused(l, std::to_string(kForwardSlots) +
                       " connections are already being relayed");
        continue;
      }
      ++l.busy;
      net::co_spawn(ex, serve(l, std::move(conn)), net::detached);
    }
  }

  // One accepted connection, holding a slot of l: checked against the
  // session, then relayed.
  net::awaitable<void> serve(Listener& l, tcp::socket conn) {
    Status refusal = co_await freshSession();
    if (!refusal && findTarget(session_.Targets, l.target.ID) == nullptr) {
      refusal =
          makeError("target " + quote(l.target.ID) + " is no longer running");
    }
    if (refusal || stopping_) {
      if (refusal) refused(l, message(*refusal));
      --l.busy;
      co_return;
    }
    co_await relayOne(l, std::move(conn), ++connections_);
    --l.busy;
  }

  net::awaitable<void> relayOne(Listener& l, tcp::socket conn, int id) {
    auto watch = std::make_shared<RelayWatch>();
    watch->keepalive = keepalive_;
    relays_.insert(watch);
    if (json_) {
      Event("open")
          .text("target", l.target.ID)
          .number("connection", id)
          .print();
    } else {
      printErr("Connection " + std::to_string(id) + " to " + label(l) +
               " opened.\n");
    }
    const auto start = Clock::now();
    Error end = co_await relayConnection(conn, l.target.ID, session_, watch);
    boost::system::error_code ignored;
    conn.close(ignored);
    if (tunnelRefused(end)) refreshDue_ = true;
    std::string why;
    if (!is(end, Sentinel::endOfInput) &&
        !is(end, Sentinel::connectionClosed) && !watch->stopRequested()) {
      why = message(end);
    }
    if (json_) {
      Event e("closed");
      e.text("target", l.target.ID)
          .number("connection", id)
          .number("bytes_in", static_cast<std::int64_t>(watch->bytesIn()))
          .number("bytes_out", static_cast<std::int64_t>(watch->bytesOut()));
      if (!why.empty()) e.text("error", why);
      e.print();
    } else {
      char took[32];
      std::snprintf(
          took, sizeof took, "%.1f",
          std::chrono::duration<double>(Clock::now() - start).count());
      std::string line =
          "Connection " + std::to_string(id) + " to " + label(l) +
          " closed after " + took + " s: " + std::to_string(watch->bytesIn()) +
          " bytes in, " + std::to_string(watch->bytesOut()) + " bytes out";
      if (!why.empty()) line += " (" + visibleText(why) + ")";
      printErr(line + ".\n");
    }
    relays_.erase(watch);
    if (relays_.empty()) drained_.cancel();
  }

  std::string sessionPath_;
  Session session_;
  bool json_;
  std::chrono::milliseconds keepalive_;
  std::chrono::milliseconds refreshEvery_;
  Clock::time_point refreshedAt_;
  FileStamp stamp_;
  bool refreshDue_ = false;
  bool refreshing_ = false;
  struct Mailbox {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  net::io_context::executor_type executor_;
  net::steady_timer refreshed_;  // cancelled when a refresh is over
  Status sessionRefused_;
  bool stopping_ = false;
  int connections_ = 0;
  std::set<std::shared_ptr<RelayWatch>> relays_;
  net::steady_timer drained_;
};

}  // namespace

FlagSet forwardFlags(bool* json, std::int64_t* keepalive) {
  FlagSet flags{"forward"};
  addBool(&flags, json, "json", false, "write one JSON object per event");
  addInt(&flags, keepalive, "keepalive", 30,
         "seconds of tunnel silence before a ping; 0 turns it off");
  return flags;
}

namespace {

// Binds 127.0.0.1:port for the listener; port 0 lets the system choose.
Status bindLoopback(Listener& l, int port) {
  boost::system::error_code ec;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(port));
  l.acceptor.open(at.protocol(), ec);
  // A fixed port must come back at once after a restart, whatever
  // connections of the last run still wait out their close.
  if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l.acceptor.bind(at, ec);
  if (!ec) l.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    l.acceptor.close(ignored);
    return fromNet(ec);
  }
  l.port = l.acceptor.local_endpoint().port();
  return std::nullopt;
}

}  // namespace

Status parseForwardSpec(const std::string& arg, ForwardSpec* out) {
  std::size_t digits = 0;
  while (digits < arg.size() && digits < 6 && arg[digits] >= '0' &&
         arg[digits] <= '9') {
    ++digits;
  }
  out->port = -1;
  out->target = arg;
  if (digits == 0 || digits > 5 || digits >= arg.size() || arg[digits] != ':') {
    return std::nullopt;
  }
  const int port = std::stoi(arg.substr(0, digits));
  if (port > 65535) {
    return makeError("port " + arg.substr(0, digits) + " in " + quote(arg) +
                     " is out of range (0 to 65535)");
  }
  out->port = port;
  out->target = arg.substr(digits + 1);
  return std::nullopt;
}

Status forwardCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath, const Environment& env) {
  bool json = false;
  std::int64_t keepaliveSeconds = 30;
  std::vector<ForwardSpec> specs;
  // Flags may stand before, between or after the targets.
  std::vector<std::string> rest = args;
  const FlagSet flags = forwardFlags(&json, &keepaliveSeconds);
  while (true) {
    std::vector<std::string> left;
    if (auto err = parseFlags(flags, rest, &left)) {
      return err;
    }
    if (left.empty()) break;
    ForwardSpec spec;
    if (auto err = parseForwardSpec(left[0], &spec)) return err;
    specs.push_back(spec);
    rest.assign(left.begin() + 1, left.end());
  }
  if (auto err = checkKeepalive(keepaliveSeconds)) return err;
  if (specs.empty()) {
    return makeError(
        "forward needs at least one [PORT:]TARGET_ID; run kst-connect "
        "targets and choose an ID");
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (specs[i].port > 0 && specs[i].port == specs[j].port) {
        return makeError("port " + std::to_string(specs[i].port) +
                         " is asked for twice (" + specs[j].target + " and " +
                         specs[i].target + ")");
      }
    }
  }

  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;
  for (const auto& spec : specs) {
    if (findTarget(session.Targets, spec.target) == nullptr) {
      return makeError("target " + quote(spec.target) +
                       " was not found; run kst-connect targets and choose "
                       "an ID");
    }
  }

  const std::chrono::milliseconds keepalive =
      keepaliveSilence(keepaliveSeconds, env.testKeepaliveMs);
  net::io_context io(1);
  Forwarder forwarder(io, sessionPath, session, json, keepalive,
                      seamOr(env.testRefreshMs, kRefreshInterval));
  const RememberedPorts remembered = loadRememberedPorts(sessionPath);
  auto explicitlyAsked = [&specs](int port) {
    return std::any_of(specs.begin(), specs.end(),
                       [port](const ForwardSpec& s) { return s.port == port; });
  };
  RememberedPorts used;
  for (const auto& spec : specs) {
    auto l = std::make_unique<Listener>(
        io.get_executor(), *findTarget(session.Targets, spec.target));
    Status err;
    if (spec.port >= 0) {
      err = bindLoopback(*l, spec.port);
    } else {
      // The remembered port when it is free and nobody asked for it by
      // name, else whatever the system gives.
      const int port = rememberedPort(remembered, spec.target);
      err = port > 0 && !explicitlyAsked(port) ? bindLoopback(*l, port)
                                               : Status(makeError("none"));
      if (err) err = bindLoopback(*l, 0);
    }
    if (err) {
      // Listeners bound so far close with the forwarder.
      return makeError(
          "could not bind 127.0.0.1:" + std::to_string(std::max(spec.port, 0)) +
          " for " + spec.target + ": " + message(*err));
    }
    used.emplace_back(spec.target, l->port);
    forwarder.listeners.push_back(std::move(l));
  }
  // Only a convenience for the next run: a failure here is not the user's.
  (void)rememberPorts(sessionPath, used);

  net::signal_set signals(io, SIGINT, SIGTERM);
  for (const auto& l : forwarder.listeners) {
    const Target& t = l->target;
    if (json) {
      Event("listening")
          .text("target", t.ID)
          .text("name", t.Name)
          .number("port", l->port)
          .print();
      continue;
    }
    std::string line = "Forwarding 127.0.0.1:" + std::to_string(l->port) +
                       " to " + t.Name + " (" + t.ID + ")";
    std::string url;
    if (!browserURLForTarget(l->port, t, &url)) {
      line += ": open " + url + "\n";
    } else {
      line += ".\n";
    }
    printOut(line);
  }
  if (!json && ::isatty(STDOUT_FILENO)) printOut("Press Ctrl-C to stop.\n");
  Status result = runToEnd(io, forwarder.run(signals));
  if (forwarder.refreshInFlight()) {
    // Its thread cannot be called back; the process ends without waiting
    // the broker's time-out out (everything printed is already written).
    forwarder.closeMailbox();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return result;
}

}  // namespace kst
