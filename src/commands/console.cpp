/*
 * Runs a telnet console in the user's terminal over a relay through the tunnel. A thread reads the
 * keys and posts them to the event loop, where handleTyped separates escape commands from bytes
 * for the TelnetSession. terminalEnd presents that session to the relay as its local end, and
 * passes device output to the screen and the log. runConsole makes one connection after another
 * when reconnecting. The coroutines share one Console and sleep on its wake timer, so code that
 * changes what they look at must cancel that timer.
 */
#include "commands/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/coroutine.h"
#include "base/quote.h"
#include "cli/output.h"
#include "cli/raw_terminal.h"
#include "cli/terminal_safe_text.h"
#include "commands/keepalive.h"
#include "commands/telnet_session.h"
#include "platform/platform_io.h"
#include "session/session.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel_api.h"

namespace kst {

namespace {

constexpr int kDefaultEscape = 0x1d;  // Ctrl-], as telnet has it
constexpr std::size_t kTypedChunk = 4096;
// With 4096-byte chunks at most 16384 bytes are read ahead; beyond that, typed or pasted input
// waits in the terminal driver.
constexpr int kTypedAhead = 4;  // chunks the terminal thread reads ahead
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};
// Everything a console command shares between its connections, on the
// event loop's thread; only the read-ahead count is touched by the
// terminal thread too, under the mutex.
struct Console {
  Console(net::any_io_executor ex, const ConsoleOptions& o, int escapeKey,
          std::string term)
      : wake(ex),
        escape(escapeKey),
        terminalType(std::move(term)),
        logPath(o.log) {
    // With no real expiry, a wait on this timer ends by cancel alone until someone sets a
    // deadline.
    wake.expires_at(net::steady_timer::time_point::max());
  }

  // Cancelled whenever something a waiting coroutine looks at changes.
  net::steady_timer wake;
  // Filled by handlers the terminal thread posts and emptied by takeTyped, both on the loop's
  // thread, so it needs no lock.
  std::deque<std::string> typed;
  bool inputEnded = false;
  // Set only when the read failed; a plain end of input leaves it empty and is reported as
  // endOfInput.
  Status inputError;
  std::mutex m;
  std::condition_variable room;
  // Chunks being read, posted or waiting in typed. Guarded by m.
  int inFlight = 0;
  // Once true, the loop and this object must live until the process ends, because the thread uses
  // both.
  bool readerStarted = false;

  // The key's byte value, or -1 for none.
  int escape;
  // The escape key was the last byte seen. Kept here and not in handleTyped, because the command
  // letter usually arrives in a later chunk.
  bool escapePending = false;
  bool quit = false;
  // Stays true across reconnects: raw mode is entered once and left at the end of consoleCommand.
  // It also selects the line ending in say.
  bool raw = false;
  Status rawError;

  std::string terminalType;
  std::string logPath;
  int logFd = -1;

  // The connection now relayed; replaced for each one.
  std::unique_ptr<TelnetSession> telnet;
  std::shared_ptr<RelayWatch> watch;
  // These two flags belong to one connection and are reset by runConsole before each relay, unlike
  // quit and inputEnded, which stay set.
  bool connected = false;
  bool closed = false;

  void say(const std::string& line) { printConsoleLine(line, raw); }

  // A chunk from the terminal has been used: the thread may read another.
  void consumed() {
    std::lock_guard lock(m);
    --inFlight;
    room.notify_one();
  }
};

// Blocking reads of the terminal, on a thread of their own: systems differ
// in whether an event loop can wait on a terminal, and a thread works on
// all. It ends with the process; the loop it posts to is never destroyed.
void startTerminalReader(const std::shared_ptr<Console>& c,
                         net::any_io_executor ex) {
  c->readerStarted = true;
  std::thread([c, ex] {
    for (;;) {
      {
        // The slot is taken before the read, so the limit also covers the chunk being read. The
        // lock is released before blocking in read; otherwise consumed would stall the event loop.
        std::unique_lock lock(c->m);
        c->room.wait(lock, [&] { return c->inFlight < kTypedAhead; });
        ++c->inFlight;
      }
      char buf[kTypedChunk];
      ssize_t n;
      do {
        n = ::read(STDIN_FILENO, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      // Saved at once, as later calls may overwrite errno.
      const int err = n < 0 ? errno : 0;
      std::string chunk(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      // The handler runs on the loop's thread, which is what lets the rest of the Console go
      // without a lock.
      net::post(ex, [c, chunk = std::move(chunk), n, err] {
        if (n > 0) {
          c->typed.push_back(chunk);
        } else {
          c->inputEnded = true;
          if (err != 0) c->inputError = fromErrno("read /dev/stdin", err);
        }
        c->wake.cancel();
      });
      if (n <= 0) return;
    }
  }).detach();
}

std::string escapeHelp(int key) {
  const std::string name = escapeName(key);
  return "Escape commands: " + name + " b sends BREAK, " + name + " q or " +
         name + " . quits, " + name + " " + name + " sends " + name + ", " +
         name + " ? shows this help.";
}

// Splits what was typed into bytes for the device and escape commands.
void handleTyped(Console& c, std::string_view in) {
  std::string plain;
  // Hands over the bytes gathered so far. Between connections telnet is null and they are dropped,
  // so keys typed during a pause do not reach the next connection, while escape commands still
  // work.
  auto flush = [&] {
    if (!plain.empty() && c.telnet) c.telnet->fromUser(plain);
    plain.clear();
  };
  for (char ch : in) {
    // Through unsigned char, byte 0xff is 255 and cannot equal an escape of -1, which means none.
    const int byte = static_cast<unsigned char>(ch);
    if (c.escapePending) {
      c.escapePending = false;
      // The key typed twice sends itself once: with ^] as the key, a ^] ^] b gives the device a ^]
      // b.
      if (byte == c.escape) {
        plain += ch;
        continue;
      }
      // Earlier bytes go first, so a BREAK keeps its place in what was typed.
      flush();
      if (ch == 'b' && c.telnet) {
        c.telnet->sendBreak();
      } else if (ch == 'q' || ch == '.') {
        c.quit = true;
        // The rest of the chunk is discarded; takeTyped also stops once quit is set.
        return;
      } else if (ch == '?') {
        c.say(escapeHelp(c.escape));
      }
      // An unknown letter after the escape key is swallowed together with the key.
      continue;
    }
    if (byte == c.escape) {
      c.escapePending = true;
      continue;
    }
    plain += ch;
  }
  flush();
}

// Takes every chunk typed so far through handleTyped.
void takeTyped(Console& c) {
  while (!c.typed.empty() && !c.quit) {
    const std::string chunk = std::move(c.typed.front());
    c.typed.pop_front();
    // Frees the slot as soon as the chunk leaves the queue, so the terminal thread can read on
    // while this one is handled.
    c.consumed();
    handleTyped(c, chunk);
  }
}

void logWrite(Console& c, std::string_view bytes) {
  if (c.logFd < 0 || bytes.empty()) return;
  // writeAll returns an errno value, or 0 on success. A failing log, on a full disk for example,
  // is reported once and switched off, and the console goes on without it.
  if (const int e = writeAll(c.logFd, bytes)) {
    c.say(message(fromErrno("write " + c.logPath, e)) + "; logging stopped");
    ::close(c.logFd);
    c.logFd = -1;
  }
}

std::string connectedLine(const Target& t, int escape) {
  std::string line = "Connected to " + t.Name + " (" + t.ID + ").";
  if (escape < 0) return line + " No escape character.";
  return line + " Escape character is '" + escapeName(escape) + "'.";
}

std::string logHeading(const Target& t) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string("--- ") + when + " console " + t.Name + " (" + t.ID +
         ") ---\n";
}

// Does nothing between connections or when the size is unknown. The session may queue bytes for
// the device, so a caller outside the read loop has to wake that loop afterwards.
void sendWindowSize(Console& c) {
  int columns = 0, rows = 0;
  if (c.telnet && terminalSize(STDOUT_FILENO, &columns, &rows)) {
    c.telnet->setWindow(columns, rows);
  }
}

// The first byte either way means the tunnel is open: the user is told,
// the terminal goes raw and the terminal thread starts, once.
void onConnected(const std::shared_ptr<Console>& c, const Target& t,
                 net::any_io_executor ex) {
  if (c->connected) return;
  c->connected = true;
  c->say(connectedLine(t, c->escape));
  if (!c->raw) {
    // On failure the error is stored, not returned, since this runs inside the relay's calls; the
    // next pass of the read loop hands it to the relay, and runConsole returns it.
    if (auto err = enterRawMode(STDIN_FILENO)) {
      c->rawError = err;
      c->closed = true;
      return;
    }
    c->raw = true;
  }
  // One thread serves all connections; a second would compete with it for the same keys.
  if (!c->readerStarted) startTerminalReader(c, ex);
  // The target's name comes from the broker, so it is made visible before it goes into a file that
  // may later be shown on a terminal.
  logWrite(*c, visibleText(logHeading(t)));
  sendWindowSize(*c);
}

// read supplies bytes for the device, write takes bytes from it, and close makes a waiting read
// return. The lambdas share ownership of the Console and hold their own copy of the target.
std::shared_ptr<LocalEnd> terminalEnd(const std::shared_ptr<Console>& c,
                                      const Target& t,
                                      net::any_io_executor ex) {
  auto end = std::make_shared<LocalEnd>();
  end->read = [c, t, ex](char* p, std::size_t cap,
                         std::size_t* n) -> net::awaitable<Status> {
    *n = 0;
    onConnected(c, t, ex);
    for (;;) {
      if (c->rawError) co_return *c->rawError;
      // Looked at before the closing, quitting and end-of-input checks, so bytes already queued
      // are offered first.
      std::string& out = c->telnet->toDevice();
      if (!out.empty()) {
        *n = std::min(cap, out.size());
        std::memcpy(p, out.data(), *n);
        // What did not fit stays for the next call: of 5000 queued bytes and a cap of 4096, 904
        // remain.
        out.erase(0, *n);
        co_return std::nullopt;
      }
      if (c->closed) co_return connectionClosed("use of closed console");
      // The broker is told with a close frame; the relay then closes this
      // end, which ends the wait below.
      if (c->quit) c->watch->stop();
      if (!c->quit && !c->typed.empty()) {
        takeTyped(*c);
        continue;
      }
      // Tested after typed is empty, so the last keys before the end of input are still handled.
      if (!c->quit && c->inputEnded) {
        co_return c->inputError.value_or(endOfInput());
      }
      // pauseOrQuit may have left a deadline that has passed, with which this wait would return at
      // once and the loop would spin.
      c->wake.expires_at(net::steady_timer::time_point::max());
      co_await c->wake.async_wait(kAwait);
    }
  };
  end->write = [c, t, ex](const char* p,
                          std::size_t n) -> net::awaitable<Status> {
    onConnected(c, t, ex);
    std::string screen;
    c->telnet->fromDevice(std::string_view(p, n), &screen);
    if (!screen.empty()) {
      if (const int e = writeAll(STDOUT_FILENO, screen)) {
        co_return fromErrno("write /dev/stdout", e);
      }
      logWrite(*c, screen);
    }
    // Handling device data can leave a reply to send, and the read side may be asleep.
    if (!c->telnet->toDevice().empty()) c->wake.cancel();
    co_return std::nullopt;
  };
  end->close = [c] {
    c->closed = true;
    c->wake.cancel();
  };
  return end;
}

// Waits out a pause before connecting again; true when the user quit
// meanwhile (or the terminal went away).
net::awaitable<bool> pauseOrQuit(Console& c, std::chrono::seconds pause) {
  const auto until = net::steady_timer::clock_type::now() + pause;
  for (;;) {
    // Runs before each wait, so an escape command typed during the pause takes effect without
    // waiting for its end.
    takeTyped(c);
    if (c.quit || c.inputEnded) co_return true;
    if (net::steady_timer::clock_type::now() >= until) co_return false;
    // The same timer serves as deadline and wake-up: a key cancels the wait early, and the loop
    // checks the clock again to tell the two apart.
    c.wake.expires_at(until);
    co_await c.wake.async_wait(kAwait);
  }
}

net::awaitable<void> watchWindow(std::shared_ptr<Console> c,
                                 std::shared_ptr<net::signal_set> winch) {
  for (;;) {
    auto [ec, signal] = co_await winch->async_wait(kAwait);
    if (ec) co_return;
    sendWindowSize(*c);
    // The new size is queued by the session, and only the read side can pass it to the relay.
    if (c->telnet && !c->telnet->toDevice().empty()) c->wake.cancel();
  }
}

// GCC 12's false warning on Asio's frame (see base/coroutine.h).
KST_FRAME_DELETE_WARNING_OFF
net::awaitable<Status> runConsole(std::shared_ptr<Console> c, ConsoleOptions o,
                                  Session session, std::string sessionPath,
                                  std::chrono::milliseconds keepalive) {
  auto ex = co_await net::this_coro::executor;
  auto winch = std::make_shared<net::signal_set>(ex, SIGWINCH);
  net::co_spawn(ex, watchWindow(c, winch), net::detached);
  auto pause = kFirstRetry;
  for (;;) {
    Error end;
    if (const Target* t = findTarget(session.Targets, o.target)) {
      // A copy, as refreshSession may replace the list that t points into.
      const Target target = *t;
      c->telnet = std::make_unique<TelnetSession>(c->terminalType);
      c->connected = false;
      c->closed = false;
      c->watch = std::make_shared<RelayWatch>();
      c->watch->keepalive = keepalive;
      end = co_await relayThroughTunnel(o.target, session,
                                        terminalEnd(c, target, ex),
                                        RelayEnding::bothPumps, c->watch);
      c->watch.reset();
      // From here until the next connection, typed text and window changes find no session and are
      // ignored.
      c->telnet.reset();
      // A connection that opened starts the pauses over. Failures in a row wait 1, 2, 4, 8, 16 and
      // then 30 seconds each time.
      if (c->connected) pause = kFirstRetry;
    } else {
      end = makeError("target " + quote(o.target) + " is no longer listed");
    }
    // Quitting counts as success whatever error the relay ended with, so it is tested first.
    if (c->quit) co_return std::nullopt;
    if (c->rawError) co_return c->rawError;
    if (c->inputEnded) co_return end;
    // Without reconnect, a close by the device is a normal end and returns success; other endings
    // return their error.
    const bool deviceClosed = is(end, Sentinel::closedByPeer);
    if (!o.reconnect) {
      if (!deviceClosed) co_return end;
      c->say("Connection closed by the device.");
      co_return std::nullopt;
    }
    const std::string again =
        "; connecting again in " + std::to_string(pause.count()) + " s.";
    c->say(deviceClosed ? "Connection closed by the device" + again
                        : "Connection lost: " + message(end) + again);
    if (co_await pauseOrQuit(*c, pause)) co_return std::nullopt;
    pause = std::min(pause * 2, kLastRetry);
    // A fresh session may list the target again or differently; if refreshing fails, the command
    // ends instead of retrying.
    if (auto err = refreshSession(sessionPath, &session)) co_return err;
  }
}
KST_FRAME_DELETE_WARNING_ON

// Opens the log for appending, creating it private to the user. A FIFO or
// a device would block or misbehave, so only a regular file is taken.
Status openLog(const std::string& path, int* fd) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader, so the check below can be
  // reached or the open fails. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal. The mode applies only when the file is created.
  const int f = ::open(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (f < 0) return fromErrno("open " + path, errno);
  struct stat st {};
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return makeError("log " + quote(path) + " is not a regular file");
  }
  ::fcntl(f, F_SETFL, O_APPEND);  // blocking again, for writeAll
  *fd = f;
  return std::nullopt;
}

}  // namespace

// Completion uses the same test to choose which targets to offer for the console's --target.
bool isConsoleTarget(const Target& t) {
  return t.Kind == "eve-console" || t.Protocol == "telnet";
}

Status parseEscape(std::string_view text, int* key) {
  if (text == "none") {
    *key = -1;
    return std::nullopt;
  }
  if (text.size() == 2 && text[0] == '^') {
    const char c = text[1];
    if (c == '?') {
      *key = 0x7f;
      return std::nullopt;
    }
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // The range is 0x40 to 0x5f, and its low five bits are the control code: ']' is 0x5d, giving
    // 0x1d, and "^a" becomes 'A', 0x41, giving 1.
    if (upper >= '@' && upper <= '_') {
      *key = upper & 0x1f;
      return std::nullopt;
    }
  }
  return makeError("invalid escape character " + quote(text) +
                   "; use ^X notation or none");
}

// The reverse of parseEscape: 0x1d + 0x40 is 0x5d, so the name is "^]". Letters come back in upper
// case.
std::string escapeName(int key) {
  if (key < 0) return "none";
  if (key == 0x7f) return "^?";
  return std::string("^") + static_cast<char>(key + '@');
}

FlagSet consoleFlags(ConsoleOptions* o) {
  FlagSet flags{"console"};
  addString(&flags, &o->target, "target", "",
            "opaque target ID from kst-connect targets");
  addString(&flags, &o->log, "log", "",
            "append what the console shows to this file");
  addString(&flags, &o->escape, "escape", "^]",
            "escape character as ^X, or none");
  addBool(&flags, &o->reconnect, "reconnect", false,
          "connect again when the device or the tunnel closes");
  addInt(&flags, &o->keepalive, "keepalive", 30,
         "seconds of tunnel silence before a ping; 0 turns it off");
  return flags;
}

// Flags, session, target and terminal are checked in turn before the log is opened or a connection
// is made, so a mistake leaves the terminal's modes untouched.
Status consoleCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath, const Environment& env) {
  ConsoleOptions o;
  if (auto err = parseFlags(consoleFlags(&o), args)) return err;
  int escape = kDefaultEscape;
  if (auto err = parseEscape(o.escape, &escape)) return err;
  if (auto err = checkKeepalive(o.keepalive)) return err;

  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;
  const Target* found = findTarget(session.Targets, o.target);
  if (found == nullptr) {
    return makeError(
        "target was not found; run kst-connect targets and choose an ID");
  }
  if (!isConsoleTarget(*found)) {
    return makeError(
        "target " + quote(found->ID) + " is not a console (protocol " +
        quote(found->ProtocolOrKind()) + "); use kst-connect open");
  }
  // Both are needed: keys are read in raw mode from one, and the window size is asked of the
  // other.
  if (!isTerminal(STDIN_FILENO) || !isTerminal(STDOUT_FILENO)) {
    return makeError(
        "console needs a terminal; use kst-connect open --client stdio");
  }

  // Left alive once the terminal thread has started, like the console
  // state: that thread, blocked in a read, ends only with the process and
  // posts to this loop.
  auto* io = new net::io_context(1);
  auto console =
      std::make_shared<Console>(io->get_executor(), o, escape, env.term);
  if (!o.log.empty()) {
    if (auto err = openLog(o.log, &console->logFd)) return err;
  }
  Status result = runToEnd(
      *io, runConsole(console, o, std::move(session), sessionPath,
                      keepaliveSilence(o.keepalive, env.testKeepaliveMs)));
  if (console->logFd >= 0) ::close(console->logFd);
  console->logFd = -1;
  // Runs for every result of runConsole and before returning, so an error printed by the caller
  // appears on a terminal in its normal mode.
  leaveRawMode();
  if (!console->readerStarted) {
    // The Console's timer belongs to the loop, so this reference is dropped before the loop is
    // deleted.
    console.reset();
    delete io;
  }
  return result;
}

}  // namespace kst
