// The console command on a pseudo-terminal, against the test broker and a
// telnet console of our own behind it; and its telnet and escape pieces.
#include "commands/console.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "broker_fixture.h"
#include "commands/telnet_session.h"

namespace kst::test {
namespace {

// Telnet bytes, spelled out.
const std::string IAC = "\xff";
const std::string DO = "\xfd", DONT = "\xfe", WILL = "\xfb", WONT = "\xfc";
const std::string SB = "\xfa", SE = "\xf0";
const std::string ECHO_ = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f",
                  UNKNOWN = "\x63";
const std::string NOP = "\xf1", BRK = "\xf3";

std::string naws(int columns, int rows) {
  return IAC + SB + NAWS + std::string(1, char(columns >> 8)) +
         std::string(1, char(columns & 0xff)) +
         std::string(1, char(rows >> 8)) + std::string(1, char(rows & 0xff)) +
         IAC + SE;
}

// A device's telnet console on 127.0.0.1: each connection gets the
// greeting, and everything it sends is kept for the test to wait on.
class FakeConsole {
 public:
  explicit FakeConsole(std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake console: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    if (::pipe(stop_) != 0) throw std::runtime_error("fake console: pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeConsole() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }

  // Waits until the current connection has sent needle; false after 20 s.
  bool waitFor(const std::string& needle) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return received_.find(needle) != std::string::npos;
    });
  }
  bool waitForConnections(int n) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return connections_ >= n; });
  }
  std::string received() {
    std::lock_guard lock(m_);
    return received_;
  }
  void send(const std::string& bytes) {
    std::lock_guard lock(m_);
    (void)::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closes the current connection as a device going away does.
  void hangUp() {
    std::lock_guard lock(m_);
    ::shutdown(conn_, SHUT_RDWR);
  }

 private:
  // A new connection replaces the current one, as a console port taken
  // over by a new session: the test broker may be slow to notice that an
  // earlier client is gone.
  void serve() {
    int c = -1;
    for (;;) {
      pollfd p[3] = {
          {stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {c, POLLIN, 0}};
      ::poll(p, c >= 0 ? 3 : 2, -1);
      if (p[0].revents != 0) break;
      if (p[1].revents != 0) {
        const int next = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (next < 0) continue;
        {
          std::lock_guard lock(m_);
          if (c >= 0) ::close(c);
          c = conn_ = next;
          received_.clear();
          ++connections_;
          (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        }
        changed_.notify_all();
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      std::lock_guard lock(m_);
      if (n <= 0) {
        ::close(c);
        c = conn_ = -1;
        continue;
      }
      received_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    if (c >= 0) ::close(c);
  }

  std::string greeting_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;
  std::string received_;
  int conn_ = -1;
  int connections_ = 0;
};

const char* kConsoleTarget =
    R"({"id":"tgt-gw1-console","device_id":"d-gw1","lab_id":"l1",)"
    R"("name":"gw1","lab":"/Shared/lab1.unl","template":"vios",)"
    R"("kind":"eve-console","protocol":"telnet","node_number":"1"})";

class ConsoleTest : public BrokerTest {
 protected:
  // A logged-in user whose console target leads to console.
  void serve(FakeConsole& console) {
    broker().addTarget(kConsoleTarget, console.port());
    broker().addTarget(kTargetSSH, 0);
    login();
  }

  std::map<std::string, std::string> env() const {
    auto e = options().env;
    e["TERM"] = "xterm-256color";
    for (const auto& [k, v] : extraEnv_) e[k] = v;
    return e;
  }
  std::map<std::string, std::string> extraEnv_;

  // The console command on a fresh 100x30 pseudo-terminal; *before* gets
  // the terminal's settings as the program found them.
  std::unique_ptr<PtyRun> start(std::vector<std::string> extra,
                                std::string* before) {
    std::vector<std::string> argv{KST_BINARY, "console", "--target",
                                  "tgt-gw1-console"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto pty = std::make_unique<PtyRun>(argv, env());
    pty->resize(100, 30);
    *before = pty->settings();
    return pty;
  }

  // A console run with --reconnect whose device has hung up once, and
  // which said it will connect again; null if it did not get that far.
  std::unique_ptr<PtyRun> hungUpWithReconnect(FakeConsole& device,
                                              std::string* before) {
    serve(device);
    auto pty = start({"--reconnect"}, before);
    if (!pty->expect("Router>")) return nullptr;
    device.hangUp();
    if (!pty->expect(
            "Connection closed by the device; connecting again in 1 s.")) {
      return nullptr;
    }
    return pty;
  }
};

TEST_F(ConsoleTest, NegotiatesRelaysEveryKeyAndQuitsWithTheTerminalRestored) {
  FakeConsole device(IAC + DO + NAWS + IAC + WILL + ECHO_ + IAC + WILL + SGA +
                     IAC + DO + TTYPE + IAC + DO + UNKNOWN + "Rou" + IAC + NOP +
                     "ter>");
  serve(device);
  std::string before;
  auto pty = start({}, &before);
  ASSERT_TRUE(pty->expect(
      "Connected to gw1 (tgt-gw1-console). Escape character is '^]'."));
  // Agreed as asked, the window size sent, the unknown option refused.
  for (const std::string& answer :
       {IAC + WILL + NAWS + naws(100, 30), IAC + DO + ECHO_, IAC + DO + SGA,
        IAC + WILL + TTYPE, IAC + WONT + UNKNOWN}) {
    EXPECT_TRUE(device.waitFor(answer)) << testing::PrintToString(answer);
  }
  ASSERT_TRUE(pty->expect("Router>"));

  device.send(IAC + SB + TTYPE + "\x01" + IAC + SE);
  EXPECT_TRUE(device.waitFor(IAC + SB + TTYPE + std::string(1, '\0') +
                             "xterm-256color" + IAC + SE));

  // Every byte typed goes out, an IAC doubled and CR with its NUL.
  pty->send("\x03\x1a\x1b[A\xff\r");
  EXPECT_TRUE(device.waitFor(std::string("\x03\x1a\x1b[A") + IAC + IAC +
                             std::string("\r\0", 2)));
  // A doubled IAC from the device is one 0xff on the screen.
  device.send("a" + IAC + IAC + "b");
  EXPECT_TRUE(
      pty->expect("a\xff"
                  "b"));

  pty->resize(120, 40);
  EXPECT_TRUE(device.waitFor(naws(120, 40)));

  pty->send(
      "\x1d"
      "b");
  EXPECT_TRUE(device.waitFor(IAC + BRK));
  pty->send("\x1d\x1d");
  EXPECT_TRUE(device.waitFor(IAC + BRK + "\x1d"));
  pty->send("\x1d?");
  EXPECT_TRUE(pty->expect("Escape commands: ^] b sends BREAK"));

  pty->send("\x1dq");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_EQ(pty->settings(), before);
  // The broker was told, as a program going away tells it.
  EXPECT_EQ(broker().closeReasons(), std::vector<std::string>{"1001"});
  // No telnet command reached the screen: nothing of IAC NOP between
  // "Rou" and "ter>", and no 0xff but the one sent as data.
  const std::string out = pty->output();
  EXPECT_EQ(out.find("\xff"
                     "\xf1"),
            std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\xff'), 1) << out;
}

TEST_F(ConsoleTest, PlainConsoleIsAByteRelayAndItsOutputIsLogged) {
  FakeConsole device("login: ");
  serve(device);
  TempDir logs;
  const std::string log = logs.path + "/gw1.log";
  std::string before;
  auto pty = start({"--log", log}, &before);
  ASSERT_TRUE(pty->expect("login: "));
  pty->send("admin\r");
  ASSERT_TRUE(device.waitFor("admin"));
  device.send("Password:");
  ASSERT_TRUE(pty->expect("Password:"));
  device.hangUp();
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_NE(pty->output().find("Connection closed by the device.\r\n"),
            std::string::npos)
      << pty->output();
  EXPECT_EQ(pty->settings(), before);
  // Nothing but the keys: a console that never negotiates hears none.
  EXPECT_EQ(device.received(), std::string("admin\r\0", 7));

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(log);
  const std::size_t eol = text.find('\n');
  ASSERT_NE(eol, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("--- ")) << text;
  EXPECT_NE(text.find(" console gw1 (tgt-gw1-console) ---"), std::string::npos)
      << text;
  EXPECT_EQ(text.substr(eol + 1), "login: Password:");
}

TEST_F(ConsoleTest, ReconnectsAfterTheDeviceCloses) {
  FakeConsole device("Router>");
  std::string before;
  auto pty = hungUpWithReconnect(device, &before);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(device.waitForConnections(2));
  pty->send("x");
  EXPECT_TRUE(device.waitFor("x"));
  pty->send("\x1d.");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_EQ(pty->settings(), before);
  const std::string out = pty->output();
  std::size_t connected = 0;
  for (std::size_t at = 0;
       (at = out.find("Connected to gw1", at)) != std::string::npos; ++at) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u) << out;
}

TEST_F(ConsoleTest, ReconnectsAfterTheTunnelFails) {
  FakeConsole device("Router>");
  testbroker::TunnelBehaviour b;
  b.endAfterBytes = 7;  // the greeting, then the connection drops
  broker().tunnelBehaviour(b);
  serve(device);
  std::string before;
  auto pty = start({"--reconnect"}, &before);
  ASSERT_TRUE(pty->expect(
      "Connection lost: websocket: close 1006 (abnormal closure): unexpected "
      "EOF; connecting again in 1 s."));
  ASSERT_TRUE(device.waitForConnections(2));
  pty->send("\x1dq");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_EQ(pty->settings(), before);
}

TEST_F(ConsoleTest, ReconnectWaitsLongerWhileTheTunnelIsRefused) {
  FakeConsole device("Router>");
  testbroker::TunnelBehaviour b;
  b.refuseUpgrade = true;
  broker().tunnelBehaviour(b);
  serve(device);
  std::string before;
  auto pty = start({"--reconnect"}, &before);
  const std::string lost =
      "Connection lost: could not open the secure relay; connecting again in ";
  ASSERT_TRUE(pty->expect(lost + "1 s.\r\n"));
  ASSERT_TRUE(pty->expect(lost + "2 s.\r\n")) << pty->output();
  // Never connected, the terminal was never changed; a signal ends it.
  EXPECT_EQ(pty->settings(), before);
  pty->sendSignal(SIGTERM);
  EXPECT_EQ(pty->wait(), 128 + SIGTERM);
  EXPECT_EQ(device.received(), "");
}

TEST_F(ConsoleTest, EscapeKeyQuitsWhileWaitingToReconnect) {
  FakeConsole device("Router>");
  std::string before;
  auto pty = hungUpWithReconnect(device, &before);
  ASSERT_TRUE(pty);
  pty->send("\x1dq");
  EXPECT_EQ(pty->wait(), 0) << pty->output();
  EXPECT_EQ(pty->settings(), before);
  EXPECT_EQ(broker().tunnelsTotal(), 1);
}

TEST_F(ConsoleTest, TunnelFailureEndsWithTheErrorAndTheTerminalRestored) {
  FakeConsole device("Router>");
  serve(device);
  struct Case {
    std::uint64_t endAfterBytes;  // 0: the tunnel stays, silent
    std::string keepaliveMs;
    std::string wantErr;
  };
  const Case cases[] = {
      // The greeting, then the connection drops.
      {7, "", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      // The test broker answers no ping.
      {0, "200", "the broker stopped answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    testbroker::TunnelBehaviour b;
    b.endAfterBytes = c.endAfterBytes;
    broker().tunnelBehaviour(b);
    extraEnv_["KST_TEST_KEEPALIVE_MS"] = c.keepaliveMs;
    std::string before;
    auto pty = start({}, &before);
    EXPECT_EQ(pty->wait(), 1) << pty->output();
    EXPECT_NE(pty->output().find("Router>"), std::string::npos);
    EXPECT_NE(pty->output().find("kst-connect: " + c.wantErr + "\r\n"),
              std::string::npos)
        << pty->output();
    EXPECT_EQ(pty->settings(), before);
  }
}

TEST_F(ConsoleTest, SignalsThatEndTheProcessRestoreTheTerminal) {
  FakeConsole device("Router>");
  serve(device);
  for (int sig : {SIGTERM, SIGHUP, SIGABRT}) {
    SCOPED_TRACE(sig);
    std::string before;
    auto pty = start({}, &before);
    ASSERT_TRUE(pty->expect("Router>"))
        << pty->output() << testing::PrintToString(device.received());
    EXPECT_NE(pty->settings(), before);
    pty->sendSignal(sig);
    EXPECT_EQ(pty->wait(), 128 + sig);
    EXPECT_EQ(pty->settings(), before);
  }
}

TEST_F(ConsoleTest, RefusesWhatItCannotServeBeforeConnecting) {
  FakeConsole device("Router>");
  serve(device);
  struct Case {
    std::vector<std::string> args;
    bool onTerminal;
    std::string wantErr;
  };
  const Case cases[] = {
      // args                                      pty    error
      {{"--target", "tgt-gw1-console"},
       false,
       "console needs a terminal; use kst-connect open --client stdio"},
      {{"--target", "t-ssh"},
       true,
       "target \"t-ssh\" is not a console (protocol \"ssh\"); use kst-connect "
       "open"},
      {{"--target", "nope"},
       true,
       "target was not found; run kst-connect targets and choose an ID"},
      {{"--target", "tgt-gw1-console", "--escape", "]"},
       true,
       "invalid escape character \"]\"; use ^X notation or none"},
      {{"--target", "tgt-gw1-console", "--keepalive", "-1"},
       true,
       "--keepalive must be between 0 and 86400 seconds"},
      {{"--target", "tgt-gw1-console", "--log", "/dev/null"},
       true,
       "log \"/dev/null\" is not a regular file"},
      {{"--target", "tgt-gw1-console", "--log", home()},
       true,
       "open " + home() + ": is a directory"},
      {{"--target", "tgt-gw1-console", "--log", home() + "/no/such"},
       true,
       "open " + home() + "/no/such: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    std::vector<std::string> args{"console"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.onTerminal) {
      std::vector<std::string> argv{KST_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      PtyRun pty(argv, env());
      EXPECT_EQ(pty.wait(), 1);
      EXPECT_NE(pty.output().find("kst-connect: " + c.wantErr + "\r\n"),
                std::string::npos)
          << pty.output();
    } else {
      RunResult r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    }
  }
  EXPECT_EQ(broker().tunnelsTotal(), 0);
}

//----

TEST(ConsoleEscape, ParsesCaretNotationAndNone) {
  struct Case {
    std::string text;
    int want;  // -2: refused
  };
  const Case cases[] = {
      // text    key
      {"^]", 0x1d}, {"^a", 0x01}, {"^A", 0x01}, {"^@", 0x00},
      {"^_", 0x1f}, {"^?", 0x7f}, {"none", -1}, {"^", -2},
      {"]", -2},    {"^1", -2},   {"^ab", -2},  {"None", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int key = -3;
    Status err = parseEscape(c.text, &key);
    if (c.want == -2) {
      ASSERT_TRUE(err);
      EXPECT_EQ(message(*err), "invalid escape character \"" + c.text +
                                   "\"; use ^X notation or none");
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(key, c.want);
      if (c.text.size() == 2 && c.text[1] >= 'a') continue;
      EXPECT_EQ(escapeName(key), c.text);
    }
  }
}

TEST(TelnetSession, EncodesKeysAndWindowSizesAsTheWireWantsThem) {
  TelnetSession s("vt100");
  std::string screen;
  // Sizes holding 255 are escaped inside the subnegotiation.
  s.fromDevice(IAC + DO + NAWS, &screen);
  s.setWindow(255, 0x1ff);
  EXPECT_EQ(s.toDevice(), IAC + WILL + NAWS + IAC + SB + NAWS +
                              std::string("\0\xff\xff\x01\xff\xff", 6) + IAC +
                              SE);
  s.toDevice().clear();
  s.fromUser(std::string("a\rb\xff\r", 5));
  EXPECT_EQ(s.toDevice(), std::string("a\r\0b\xff\xff\r\0", 8));
  EXPECT_EQ(screen, "");
}

TEST(TelnetSession, BoundsSubnegotiationsAndKeepsTheStreamGoing) {
  TelnetSession s("vt100");
  std::string screen;
  s.fromDevice(IAC + SB + TTYPE + std::string(100000, 'x') + IAC + SE + "ok",
               &screen);
  EXPECT_EQ(screen, "ok");
  // The parser is back to normal: the next subnegotiation is answered.
  s.fromDevice(IAC + DO + TTYPE + IAC + SB + TTYPE + "\x01" + IAC + SE,
               &screen);
  EXPECT_EQ(s.toDevice(), IAC + WILL + TTYPE + IAC + SB + TTYPE +
                              std::string(1, '\0') + "vt100" + IAC + SE);
}

TEST(TelnetSession, TellsOnlyAPlainTerminalType) {
  struct Case {
    std::string term, want;
  };
  const Case cases[] = {
      {"xterm-256color", "xterm-256color"},
      {"", "UNKNOWN"},
      {"vt100\x1b]0;x\x07", "UNKNOWN"},
      {std::string(41, 'a'), "UNKNOWN"},
      {std::string(40, 'a'), std::string(40, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(shownTerminalType(c.term), c.want);
  }
}

}  // namespace
}  // namespace kst::test
