// forward end to end: the real binary against the test broker, driven
// through its JSON events (one line per event on standard output).
#include "commands/forward.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "broker_fixture.h"
#include "services.h"
#include "session/port_memory.h"

namespace kst::test {
namespace {

using testbroker::TunnelBehaviour;

// The number after "key": in a JSON line, or -1.
long long jsonNumber(const std::string& line, const std::string& key) {
  const std::string at = "\"" + key + "\":";
  const auto i = line.find(at);
  if (i == std::string::npos) return -1;
  return std::atoll(line.c_str() + i + at.size());
}

// A port bound (and listening) by the test itself, to be found taken.
struct TakenPort {
  TakenPort(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(want));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::listen(fd, 1);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A port nobody listens on right now.
int unboundPort() {
  TakenPort p;
  return p.port;
}

class ForwardTest : public BrokerTest {
 protected:
  explicit ForwardTest(bool tls = false) : BrokerTest(tls) {
    broker().addTarget(targetJSON("a", "guest-ssh", "ssh"), echoA_.port());
    broker().addTarget(targetJSON("b", "guest-rdp", "rdp"), echoB_.port());
    login();
  }

  std::unique_ptr<BackgroundRun> start(
      std::vector<std::string> args,
      const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {KST_BINARY, "forward", "--json"});
    RunOptions o = options();
    o.holdStdin = true;
    for (const auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<BackgroundRun>(args, o);
  }

  // The next line of the given event, skipping others; "" at the end.
  static std::string next(BackgroundRun& run, const std::string& event) {
    for (;;) {
      std::string line = run.readLine();
      if (line.empty() || line.find("{\"event\":\"" + event + "\"") == 0) {
        return line;
      }
    }
  }

  // The ports of the first n listening events, in argument order.
  static std::vector<int> ports(BackgroundRun& run, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          static_cast<int>(jsonNumber(next(run, "listening"), "port")));
    }
    return out;
  }

  // SIGTERM, then the exit status.
  static int stop(BackgroundRun& run, int sig = SIGTERM) {
    ::kill(run.pid(), sig);
    return run.wait();
  }

  // A connection that echoes what it is sent through the forwarder.
  static bool echoes(int fd, const std::string& data) {
    return sendAll(fd, data) && recvExactly(fd, data.size()) == data;
  }

  testbroker::EchoServer echoA_;
  testbroker::EchoServer echoB_;
};

TEST(ForwardSpecTest, Parses) {
  struct Case {
    const char* arg;
    int port;
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"tgt-1", -1, "tgt-1", ""},
      {"2222:tgt-1", 2222, "tgt-1", ""},
      {"0:tgt-1", 0, "tgt-1", ""},
      {"123456:x", -1, "123456:x", ""},  // six digits: an ID
      {"a:1", -1, "a:1", ""},
      {"22:a:b", 22, "a:b", ""},
      {"99999:x", -1, "",
       "port 99999 in \"99999:x\" is out of range (0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ForwardSpec spec;
    Status err = parseForwardSpec(c.arg, &spec);
    EXPECT_EQ(err ? message(*err) : "", c.error);
    if (err) continue;
    EXPECT_EQ(spec.port, c.port);
    EXPECT_EQ(spec.target, c.target);
  }
}

// Several connections to each of two targets at once, every byte checked
// both ways; later connections after earlier ones ended; the byte counts
// and connection numbers in the events; a clean stop.
TEST_F(ForwardTest, ServesConcurrentConnectionsToTwoTargets) {
  auto run = start({"a", "0:b"});
  const auto p = ports(*run, 2);
  ASSERT_GT(p[0], 0);
  ASSERT_GT(p[1], 0);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(connectLoopback(p[i % 2]));
    ASSERT_GE(fds.back(), 0);
  }
  const std::string data = randomBytes(64 << 10);
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      ASSERT_TRUE(echoes(fds[i], data.substr(round * 1000 + i, 16 << 10)));
    }
  }
  for (int fd : fds) ::close(fd);
  int closed = 0;
  while (closed < 8) {
    const std::string line = next(*run, "closed");
    ASSERT_NE(line, "");
    EXPECT_EQ(jsonNumber(line, "bytes_in"), 4 * (16 << 10)) << line;
    EXPECT_EQ(jsonNumber(line, "bytes_out"), 4 * (16 << 10)) << line;
    EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
    ++closed;
  }
  // Served again after all ended; connection numbers go on counting.
  const int again = connectLoopback(p[1]);
  ASSERT_TRUE(echoes(again, "once more"));
  const std::string open = next(*run, "open");
  EXPECT_EQ(open, R"({"event":"open","target":"b","connection":9})");
  ::close(again);
  EXPECT_NE(next(*run, "closed"), "");
  EXPECT_EQ(stop(*run), 0);
  EXPECT_EQ(run->out, "{\"event\":\"stopped\"}\n");
  EXPECT_EQ(run->err, "");
}

// What fails the whole command before anything listens.
TEST_F(ForwardTest, StartupErrors) {
  TakenPort taken;
  const int free = unboundPort();
  const std::string f = std::to_string(free);
  const std::string t = std::to_string(taken.port);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"a", "nope"},
       "kst-connect: target \"nope\" was not found; run kst-connect targets "
       "and choose an ID\n"},
      {{f + ":a", f + ":b"},
       "kst-connect: port " + f + " is asked for twice (a and b)\n"},
      {{f + ":a", t + ":b"},
       "kst-connect: could not bind 127.0.0.1:" + t +
           " for b: address already in use\n"},
      {{},
       "kst-connect: forward needs at least one [PORT:]TARGET_ID; run "
       "kst-connect targets and choose an ID\n"},
      {{"--keepalive", "-1", "a"},
       "kst-connect: --keepalive must be between 0 and 86400 seconds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"forward"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Nothing stayed listening, the port bound first included.
    EXPECT_EQ(connectLoopback(free), -1);
  }
}

// The port of the last run comes back; when it is taken the system picks
// another; a damaged memory file is replaced.
TEST_F(ForwardTest, RemembersPorts) {
  auto first = start({"a"});
  const int port = ports(*first, 1)[0];
  ASSERT_GT(port, 0);
  EXPECT_EQ(stop(*first), 0);
  const std::string memory =
      sessionFile().substr(0, sessionFile().rfind('/') + 1) + kPortMemoryName;
  EXPECT_EQ(readFile(memory), std::to_string(port) + "\ta\n");

  auto second = start({"a", "b"});
  const auto again = ports(*second, 2);
  EXPECT_EQ(again[0], port);
  EXPECT_EQ(stop(*second), 0);
  {
    TakenPort taken(port);
    ASSERT_EQ(taken.port, port);
    auto third = start({"a"});
    const int other = ports(*third, 1)[0];
    EXPECT_GT(other, 0);
    EXPECT_NE(other, port);
    const int fd = connectLoopback(other);
    EXPECT_TRUE(echoes(fd, "fallback"));
    ::close(fd);
    EXPECT_EQ(stop(*third), 0);
  }
  writeFile(memory, "garbage\x01\n");
  auto fourth = start({"b"});
  EXPECT_GT(ports(*fourth, 1)[0], 0);
  EXPECT_EQ(stop(*fourth), 0);
  EXPECT_EQ(readFile(memory).find("garbage"), std::string::npos);
}

int sessionRefreshes(testbroker::TestBroker& b) {
  int n = 0;
  for (const auto& r : b.requests()) {
    n += r.method == "GET" && r.target == "/v1/session";
  }
  return n;
}

// A refresh before a tunnel once the interval is over, and at once after a
// tunnel was refused; an expired session refuses connections until the
// session file changes.
TEST_F(ForwardTest, RefreshesTheSession) {
  auto run = start({"a"}, {{"KST_TEST_REFRESH_MS", "3600000"}});
  const int port = ports(*run, 1)[0];
  const int atStart = sessionRefreshes(broker());
  int fd = connectLoopback(port);
  EXPECT_TRUE(echoes(fd, "within the interval"));
  ::close(fd);
  EXPECT_NE(next(*run, "closed"), "");
  EXPECT_EQ(sessionRefreshes(broker()), atStart);

  TunnelBehaviour refuse;
  refuse.refuseUpgrade = true;
  broker().tunnelBehaviour(refuse);
  fd = connectLoopback(port);
  const std::string refused = next(*run, "closed");
  EXPECT_NE(refused.find(R"("error":"could not open the secure relay")"),
            std::string::npos)
      << refused;
  ::close(fd);
  broker().tunnelBehaviour({});
  fd = connectLoopback(port);
  EXPECT_TRUE(echoes(fd, "after a refusal"));
  ::close(fd);
  EXPECT_EQ(sessionRefreshes(broker()), atStart + 1);
  EXPECT_EQ(stop(*run), 0);

  // Past the interval (here 0: always) every new tunnel is preceded by a
  // refresh.
  auto often = start({"a"}, {{"KST_TEST_REFRESH_MS", "0"}});
  const int oftenPort = ports(*often, 1)[0];
  const int before = sessionRefreshes(broker());
  for (int i = 0; i < 2; ++i) {
    fd = connectLoopback(oftenPort);
    EXPECT_TRUE(echoes(fd, "past the interval"));
    ::close(fd);
  }
  EXPECT_EQ(sessionRefreshes(broker()), before + 2);
  EXPECT_EQ(stop(*often), 0);
}

TEST_F(ForwardTest, ExpiredSessionRefusesUntilANewLogin) {
  auto run = start({"a"}, {{"KST_TEST_REFRESH_MS", "0"}});
  const int port = ports(*run, 1)[0];
  int held = connectLoopback(port);
  ASSERT_TRUE(echoes(held, "before"));
  broker().expireTokens();
  int fd = connectLoopback(port);
  EXPECT_EQ(next(*run, "refused"),
            R"({"event":"refused","target":"a","reason":"session expired; )"
            R"(run kst-connect login"})");
  EXPECT_EQ(recvExactly(fd, 1), "");
  ::close(fd);
  // The connection relayed before the expiry goes on.
  EXPECT_TRUE(echoes(held, "still here"));
  login();
  fd = connectLoopback(port);
  EXPECT_TRUE(echoes(fd, "after login"));
  ::close(fd);
  ::close(held);
  EXPECT_EQ(stop(*run), 0);
}

// The keepalive ends a relay whose broker went silent: the plain test
// broker answers no pings.
TEST_F(ForwardTest, KeepaliveClosesASilentTunnel) {
  auto run = start({"a"}, {{"KST_TEST_KEEPALIVE_MS", "200"}});
  const int port = ports(*run, 1)[0];
  const int fd = connectLoopback(port);
  ASSERT_TRUE(echoes(fd, "hi"));
  const std::string closed = next(*run, "closed");
  EXPECT_NE(closed.find(R"("error":"the broker stopped answering")"),
            std::string::npos)
      << closed;
  EXPECT_EQ(recvExactly(fd, 1), "");
  ::close(fd);
  EXPECT_EQ(stop(*run), 0);
}

// A tunnel the broker ends closes its own connection only.
TEST_F(ForwardTest, BrokerEndingOneTunnelLeavesTheOthers) {
  auto run = start({"a"});
  const int port = ports(*run, 1)[0];
  const int kept = connectLoopback(port);
  ASSERT_TRUE(echoes(kept, "first"));
  TunnelBehaviour end;
  end.endAfterBytes = 4;
  end.endWithFrame = true;
  broker().tunnelBehaviour(end);
  const int cut = connectLoopback(port);
  ASSERT_TRUE(sendAll(cut, "12345678"));
  EXPECT_EQ(recvExactly(cut, 8), "1234");
  const std::string closed = next(*run, "closed");
  EXPECT_NE(closed.find(R"("connection":2)"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"x("error":"websocket: close 1000 (normal)")x"),
            std::string::npos)
      << closed;
  EXPECT_TRUE(echoes(kept, "still served"));
  ::close(cut);
  ::close(kept);
  EXPECT_EQ(stop(*run), 0);
}

// SIGINT and SIGTERM with relays in flight: close frames to the broker,
// every connection ended, exit 0, nothing left behind.
TEST_F(ForwardTest, StopsWithRelaysInFlight) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::size_t before = broker().closeReasons().size();
    auto run = start({"a", "b"});
    const auto p = ports(*run, 2);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      fds.push_back(connectLoopback(p[i % 2]));
      ASSERT_TRUE(echoes(fds.back(), "in flight"));
    }
    EXPECT_EQ(stop(*run, sig), 0);
    EXPECT_NE(run->out.find("{\"event\":\"stopped\"}\n"), std::string::npos);
    for (int fd : fds) {
      EXPECT_EQ(recvExactly(fd, 1), "");
      ::close(fd);
    }
    EXPECT_TRUE(broker().waitForOpenTunnels(0, 20));
    const auto reasons = broker().closeReasons();
    ASSERT_EQ(reasons.size(), before + 4);
    for (std::size_t i = before; i < reasons.size(); ++i) {
      EXPECT_EQ(reasons[i], "1001");
    }
    EXPECT_EQ(connectLoopback(p[0]), -1);
  }
}

// A target the refresh no longer lists refuses new connections; the one
// being relayed goes on.
TEST_F(ForwardTest, TargetNoLongerListed) {
  auto run = start({"a", "b"}, {{"KST_TEST_REFRESH_MS", "0"}});
  const auto p = ports(*run, 2);
  const int held = connectLoopback(p[0]);
  ASSERT_TRUE(echoes(held, "before"));
  testbroker::Reply onlyB;
  onlyB.body = std::string(R"({"ok":true,"username":"alice",)") +
               R"("expires_at":4102444800,"targets":[)" +
               targetJSON("b", "guest-rdp", "rdp") + "]}";
  broker().reply("GET", "/v1/session", onlyB);
  int fd = connectLoopback(p[0]);
  EXPECT_EQ(next(*run, "refused"),
            R"({"event":"refused","target":"a","reason":"target \"a\" is )"
            R"(no longer running"})");
  EXPECT_EQ(recvExactly(fd, 1), "");
  ::close(fd);
  fd = connectLoopback(p[1]);
  EXPECT_TRUE(echoes(fd, "b is still there"));
  EXPECT_TRUE(echoes(held, "still relayed"));
  ::close(fd);
  ::close(held);
  EXPECT_EQ(stop(*run), 0);
}

// With no descriptor left to accept with, the new connection waits in the
// backlog while the relay already running goes on; it is served once
// descriptors can be had again.
TEST_F(ForwardTest, OutlastsAFullDescriptorTable) {
  auto run = start({"a"});
  const int port = ports(*run, 1)[0];
  const int first = connectLoopback(port);
  ASSERT_TRUE(echoes(first, "one"));
  std::set<int> inUse;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(run->pid()) + "/fd")) {
    inUse.insert(std::stoi(e.path().filename()));
  }
  int lowestFree = 0;
  while (inUse.count(lowestFree) != 0) ++lowestFree;
  rlimit before{};
  ASSERT_EQ(prlimit(run->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit full{static_cast<rlim_t>(lowestFree), before.rlim_max};
  ASSERT_EQ(prlimit(run->pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  const int second = connectLoopback(port);
  ASSERT_TRUE(sendAll(second, "two"));
  EXPECT_TRUE(echoes(first, "still relayed"));
  ASSERT_EQ(prlimit(run->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(recvExactly(second, 3), "two");
  ::close(first);
  ::close(second);
  EXPECT_EQ(stop(*run), 0);
}

// A refresh that the broker is slow to answer holds up neither the relays
// already running nor the stop.
TEST_F(ForwardTest, SlowRefreshHoldsNothingUp) {
  auto run = start({"a"}, {{"KST_TEST_REFRESH_MS", "0"}});
  const int port = ports(*run, 1)[0];
  const int held = connectLoopback(port);
  ASSERT_TRUE(echoes(held, "before"));
  testbroker::Reply slow;
  slow.delaySeconds = 30;
  slow.body = std::string(R"({"ok":true,"username":"alice",)") +
              R"("expires_at":4102444800,"targets":[)" +
              targetJSON("a", "guest-ssh", "ssh") + "]}";
  broker().reply("GET", "/v1/session", slow);
  const std::size_t asked = broker().requests().size();
  const int waiting = connectLoopback(port);
  ASSERT_TRUE(
      eventually([&] { return broker().requests().size() > asked; }, 20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(echoes(held, "during the refresh"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(stop(*run), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(run->out.find("{\"event\":\"stopped\"}"), std::string::npos);
  ::close(waiting);
  ::close(held);
}

// At most kForwardSlots relays per target: the next connection is closed
// at once, and served again once one ends.
TEST_F(ForwardTest, SixtyFourConnectionsAtOnce) {
  auto run = start({"a"});
  const int port = ports(*run, 1)[0];
  std::vector<int> fds;
  for (int i = 0; i < kForwardSlots; ++i) {
    fds.push_back(connectLoopback(port));
    ASSERT_TRUE(echoes(fds.back(), "slot " + std::to_string(i)));
  }
  int extra = connectLoopback(port);
  EXPECT_EQ(next(*run, "refused"),
            R"({"event":"refused","target":"a","reason":"64 connections )"
            R"(are already being relayed"})");
  EXPECT_EQ(recvExactly(extra, 1), "");
  ::close(extra);
  ::close(fds.back());
  fds.pop_back();
  EXPECT_NE(next(*run, "closed"), "");
  extra = connectLoopback(port);
  EXPECT_TRUE(echoes(extra, "a free slot again"));
  ::close(extra);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(stop(*run), 0);
}

// Another local user's connection is refused; ours are served beside it.
TEST_F(ForwardTest, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as uid 65534";
  RunResult setpriv = runProgram({"sh", "-c", "command -v setpriv"});
  if (setpriv.status != 0) {
    GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
  }
  auto run = start({"a"});
  const int port = ports(*run, 1)[0];
  RunResult other = runProgram(
      {setpriv.out.substr(0, setpriv.out.find('\n')), "--reuid=65534",
       "--regid=65534", "--clear-groups", "bash", "-c",
       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
           " && echo secret >&3 && cat <&3"});
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(next(*run, "refused"),
            R"({"event":"refused","target":"a","reason":"refused a )"
            R"x(connection from another user (uid 65534)"})x");
  const int fd = connectLoopback(port);
  EXPECT_TRUE(echoes(fd, "ours"));
  ::close(fd);
  EXPECT_EQ(stop(*run), 0);
  EXPECT_EQ(broker().tunnelsTotal(), 1);
}

class TlsForwardTest : public ForwardTest {
 protected:
  TlsForwardTest() : ForwardTest(true) {}
};

// A broker that answers pings keeps an idle relay up through many
// keepalive windows. The idle stretch is the behaviour under test, so it
// is waited out on the clock.
TEST_F(TlsForwardTest, KeepaliveKeepsAnAnsweringTunnel) {
  auto run = start({"a"}, {{"KST_TEST_KEEPALIVE_MS", "100"}});
  const int port = ports(*run, 1)[0];
  const int fd = connectLoopback(port);
  ASSERT_TRUE(echoes(fd, "before the silence"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(echoes(fd, "after the silence"));
  ::close(fd);
  const std::string closed = next(*run, "closed");
  EXPECT_EQ(closed.find("error"), std::string::npos) << closed;
  EXPECT_EQ(stop(*run), 0);
}

// Without --json: the listening lines on standard output, a line per
// connection on standard error.
TEST_F(ForwardTest, TextOutput) {
  RunOptions o = options();
  o.holdStdin = true;
  const int want = unboundPort();
  BackgroundRun run({KST_BINARY, "forward", std::to_string(want) + ":a"}, o);
  EXPECT_EQ(run.readLine(),
            "Forwarding 127.0.0.1:" + std::to_string(want) + " to node-a (a).");
  const int fd = connectLoopback(want);
  ASSERT_TRUE(echoes(fd, "hello"));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return broker().tunnelsOpen() == 0; }, 20));
  EXPECT_EQ(stop(run), 0);
  EXPECT_EQ(run.readLine(), "Stopped forwarding.");
  EXPECT_NE(run.err.find("Connection 1 to node-a (a) opened.\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("5 bytes in, 5 bytes out.\n"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kst::test
