// The local side under attack: broker text that would drive the user's
// terminal, a login token that would inject header lines, standard input
// that never ends a line, a full descriptor table in browser mode, and the
// secrets a core file or a memory dump would show.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "broker_fixture.h"
#include "services.h"

namespace kst::test {
namespace {

using testbroker::Reply;
using testbroker::TunnelBehaviour;

// A name of every kind a terminal obeys: CSI and OSC sequences, a bell, the
// 8-bit CSI (U+009B), DEL; a tab and non-ASCII letters stay as they are.
const char* kHostileJSON =
    R"(x\u001b[2Jy\u001b]0;owned\u0007z\u009bq\u007f\té)";
const std::string kHostileRaw =
    "x\x1b[2Jy\x1b]0;owned\x07z\xc2\x9bq\x7f\t\xc3\xa9";
const std::string kHostileShown =
    "x\\x1b[2Jy\\x1b]0;owned\\x07z\\u009bq\\x7f\t\xc3\xa9";

class LocalFaultTest : public BrokerTest {};

TEST_F(LocalFaultTest, BrokerTextIsMadeVisibleOnATerminalOnly) {
  broker().addTarget(std::string(R"({"id":"t1","name":")") + kHostileJSON +
                         R"(","lab":")" + kHostileJSON + R"(","template":")" +
                         kHostileJSON + R"(","kind":"guest-ssh"})",
                     0);
  login();
  auto line = [](const std::string& text) {
    return "t1\t" + text + "\tguest-ssh\tnode -\t" + text + "\t" + text;
  };

  PtyRun pty({KST_BINARY, "targets"}, options().env);
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_EQ(pty.output(), line(kHostileShown) + "\r\n");

  RunResult piped = run({"targets"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, line(kHostileRaw) + "\n");
}

TEST_F(LocalFaultTest, RelayCloseReasonIsAlwaysShownSafely) {
  testbroker::EchoServer echo;
  broker().addTarget(targetJSON("echo", "guest-ssh", "ssh"), echo.port());
  login();
  TunnelBehaviour closing;
  closing.closeWithFrameAfterReady = true;
  closing.closeReason = kHostileRaw;
  broker().tunnelBehaviour(closing);
  RunOptions o = options();
  BackgroundRun run({KST_BINARY, "open", "--target", "echo", "--client", "ssh",
                     "--client-path", "/bin/true"},
                    o);
  const int port = listeningPort(run.readLine());
  ASSERT_GT(port, 0);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run.wait(), 0);
  close(fd);
  EXPECT_EQ(run.err, "relay closed: websocket: close 1000 (normal): " +
                         kHostileShown + "\n");
}

TEST_F(LocalFaultTest, LoginRefusesATokenThatWouldBreakAHeader) {
  struct Case {
    std::string token;  // as JSON text
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      // token                          accepted
      {R"(abc\r\nX-Injected: 1)",       false},
      {R"(abc\n)",                      false},
      {R"(a\u0000b)",                   false},
      {R"(a\u007fb)",                   false},
      {R"(a\tb c)",                     true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    broker().reply(
        "POST", "/v1/session",
        Reply{200, R"({"ok":true,"expires_at":4102444800,"token":")" + c.token +
                       R"("})"});
    std::filesystem::remove(sessionFile());
    RunResult r = run({"login", "--json", "--server", broker().url()},
                      R"({"username":"alice","password":"secret"})");
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fileExists(sessionFile()));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
      EXPECT_FALSE(fileExists(sessionFile()));
    }
  }
}

TEST_F(LocalFaultTest, TypedUserNameIsBounded) {
  struct Case {
    std::string stdinFrom;  // a shell redirection
    std::string wantErr;
  };
  const std::string tooLong = "username is longer than 8192 bytes";
  const std::string noTerminal = "inappropriate ioctl for device";
  const std::string name = home() + "/name";
  // clang-format off
  const Case cases[] = {
      // standard input                  message
      {"/dev/zero",                      tooLong},
      {name + "-8193",                   tooLong},
      {name + "-8192",                   noTerminal},
  };
  // clang-format on
  writeFile(name + "-8193", std::string(8193, 'a') + "\n");
  writeFile(name + "-8192", std::string(8192, 'a') + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdinFrom);
    RunOptions o = options();
    o.timeoutSeconds = 20;
    RunResult r =
        runProgram({"sh", "-c", "exec \"$0\" login --server \"$1\" < \"$2\"",
                    KST_BINARY, broker().url(), c.stdinFrom},
                   o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
  }
  EXPECT_TRUE(broker().requests().empty());
}

// Browser mode with every descriptor in use: a new connection cannot be
// accepted for now. The command waits and tries again instead of ending;
// the relay already running carries on meanwhile, and the waiting
// connection is served once descriptors are to be had.
TEST_F(LocalFaultTest, BrowserModeOutlastsAFullDescriptorTable) {
  testbroker::EchoServer echo;
  broker().addTarget(targetJSON("web", "guest-http", "http"), echo.port());
  login();
  BackgroundRun run({KST_BINARY, "open", "--target", "web", "--client",
                     "browser", "--client-path", "/bin/true"},
                    options());
  const int port = listeningPort(run.readLine());
  ASSERT_GT(port, 0);
  const int first = connectLoopback(port);
  ASSERT_TRUE(sendAll(first, "one"));
  ASSERT_EQ(recvExactly(first, 3), "one");

  // A new descriptor takes the lowest free number, and none may reach the
  // limit: a limit at the lowest free number leaves none to be had.
  std::set<int> inUse;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(run.pid()) + "/fd")) {
    inUse.insert(std::stoi(e.path().filename()));
  }
  int lowestFree = 0;
  while (inUse.count(lowestFree) != 0) ++lowestFree;
  rlimit before{};
  ASSERT_EQ(prlimit(run.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight{static_cast<rlim_t>(lowestFree), before.rlim_max};
  ASSERT_EQ(prlimit(run.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  const int second = connectLoopback(port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(sendAll(second, "two"));
  ASSERT_TRUE(sendAll(first, "still"));
  EXPECT_EQ(recvExactly(first, 5), "still");

  ASSERT_EQ(prlimit(run.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(recvExactly(second, 3), "two");
  close(first);
  close(second);
  EXPECT_EQ(kill(run.pid(), 0), 0) << "the command ended: " << run.err;
  run.kill();
}

// The uid a process runs as (its real uid), or -1.
long processUid(const std::string& proc) {
  std::ifstream f(proc + "/status");
  std::string key;
  while (f >> key) {
    if (key == "Uid:") {
      long uid = -1;
      f >> uid;
      return uid;
    }
  }
  return -1;
}

TEST_F(LocalFaultTest, NoCoreFilesAndNoDumpableMemory) {
  // A prompt waiting for input keeps the process alive to be looked at. As
  // root every /proc entry is root's anyway, so the program then runs as an
  // unprivileged user, where only a process marked not dumpable has its
  // entries owned by root.
  std::vector<std::string> argv = {KST_BINARY, "login", "--server",
                                   broker().url()};
  if (geteuid() == 0) {
    RunResult setpriv = runProgram({"sh", "-c", "command -v setpriv"});
    if (setpriv.status != 0) {
      GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    }
    const std::string copy = home() + "/kst-connect";
    std::filesystem::copy_file(KST_BINARY, copy);
    chmod(home().c_str(), 0755);
    chmod(copy.c_str(), 0755);
    argv[0] = copy;
    argv.insert(argv.begin(),
                {setpriv.out.substr(0, setpriv.out.find('\n')), "--reuid=65534",
                 "--regid=65534", "--clear-groups"});
  }
  PtyRun pty(argv, options().env);
  ASSERT_TRUE(pty.expect("Kestrova username: ")) << pty.output();
  const std::vector<int> children = childProcesses(getpid());
  ASSERT_EQ(children.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(children[0]);
  const std::string limits = readFile(proc + "/limits");
  EXPECT_NE(limits.find("Max core file size        0    "), std::string::npos)
      << limits;
  struct stat st;
  ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
  ASSERT_NE(processUid(proc), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the process can be dumped";
}

// How many times needle occurs in the readable memory of a process; -1
// when its memory cannot be read.
int copiesInMemory(int pid, const std::string& needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  std::ifstream mem(proc + "/mem", std::ios::binary);
  if (!maps || !mem) return -1;
  int copies = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // Past 1 GiB a mapping is address space reserved, not data.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 ||
        perms[0] != 'r' || line.find("[vvar]") != std::string::npos ||
        end - start > (1ul << 30)) {
      continue;
    }
    std::string region(end - start, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(start));
    if (!mem.read(region.data(), static_cast<std::streamsize>(region.size()))) {
      continue;
    }
    for (std::size_t at = region.find(needle); at != std::string::npos;
         at = region.find(needle, at + 1)) {
      ++copies;
    }
  }
  return copies;
}

// The password, short enough to live inside a string object or long enough
// for the heap, typed at the prompt or given as JSON, is gone from memory by
// the time the session is saved: strace stops the save after its flush
// while the memory is searched.
TEST_F(LocalFaultTest, PasswordIsWipedAfterUse) {
#ifdef KST_SANITIZED
  GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine, as it was";
#endif
  RunResult strace = runProgram({"sh", "-c", "command -v strace"});
  if (strace.status != 0 ||
      runProgram({"strace", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  const std::string session = sessionFile();
  const std::string dir = session.substr(0, session.rfind('/'));
  const std::string log = home() + "/strace.log";
  const std::vector<std::string> slowSave =
      stopAfterFirstFsync(strace.out.substr(0, strace.out.find('\n')), log,
                          {KST_BINARY, "login", "--server", broker().url()});
  struct Case {
    bool json;
    std::string password;
  };
  const std::string shortOne = "Pw-7f3a9c";
  const std::string longOne = "Long-Pw-0123456789-abcdefghij-0123456789";
  const Case cases[] = {
      {false, shortOne}, {false, longOne}, {true, shortOne}, {true, longOne}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.json ? "json " : "prompt ") + c.password);
    broker().addAccount("alice", c.password);
    std::unique_ptr<PtyRun> pty;
    std::unique_ptr<BackgroundRun> piped;
    if (c.json) {
      std::vector<std::string> argv = slowSave;
      argv.push_back("--json");
      piped = std::make_unique<BackgroundRun>(
          argv, options(R"({"username":"alice","password":")" + c.password +
                        R"("})"));
    } else {
      pty = std::make_unique<PtyRun>(slowSave, options().env);
      ASSERT_TRUE(pty->expect("Kestrova username: "));
      pty->send("alice\n");
      ASSERT_TRUE(pty->expect("Kestrova password: "));
      pty->send(c.password + "\n");
    }
    ASSERT_TRUE(eventually([&] { return stoppedAfterFsync(log); }, 20));
    ASSERT_FALSE(sessionTemporaries(dir).empty());
    std::vector<int> traced;
    for (int child : childProcesses(getpid())) {
      for (int grandchild : childProcesses(child)) {
        traced.push_back(grandchild);
      }
    }
    ASSERT_EQ(traced.size(), 1u);
    const int copies = copiesInMemory(traced[0], c.password);
    if (copies < 0) GTEST_SKIP() << "the process's memory cannot be read";
    EXPECT_EQ(copies, 0);
    // The search itself works: the session being saved is there.
    EXPECT_GT(copiesInMemory(traced[0], "\"username\": \"alice\""), 0);
    kill(traced[0], SIGCONT);
    EXPECT_EQ(c.json ? piped->wait() : pty->wait(), 0);
    std::remove(log.c_str());
  }
}

}  // namespace
}  // namespace kst::test
