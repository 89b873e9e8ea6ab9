// Starting native clients for real: the console script on disk, programs
// started with the streams and descriptors they should get, the failures
// of a start, and the built binary's own launch table end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "launch/launcher.h"
#include "services.h"
#include "support.h"

namespace kst {
namespace {

// The targets started here are all consoles; only the protocol varies.
Target consoleTarget(const std::string& protocol) {
  Target t;
  t.ID = "t-1";
  t.Name = "node";
  t.Kind = "eve-console";
  t.Protocol = protocol;
  return t;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A scratch directory that is also TMPDIR, so console scripts land in it.
class ConsoleScriptTest : public testing::Test {
 protected:
  std::vector<std::string> scripts() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
      names.push_back(e.path().string());
    }
    return names;
  }

  test::TempDir dir_;
  ScopedEnv tmpdir_{"TMPDIR", dir_.path};
};

const char kScriptFor5901[] =
    "#!/bin/zsh\n"
    "trap '/bin/rm -f -- \"$0\"' EXIT\n"
    "printf '\\033]0;Kestrova Connect console\\007'\n"
    "/usr/bin/nc 127.0.0.1 5901\n";

TEST_F(ConsoleScriptTest, WritesPrivateScriptThatDiffersOnlyInName) {
  std::string first;
  std::string second;
  ASSERT_FALSE(macTerminalCommand(5901, &first));
  ASSERT_FALSE(macTerminalCommand(5901, &second));
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    std::string name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir_.path);
    EXPECT_EQ(name.rfind("kestrova-console-", 0), 0u);
    EXPECT_TRUE(name.ends_with(".command"));
    EXPECT_EQ(test::readFile(path), kScriptFor5901);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(ConsoleScriptTest, UnusableTempDirFails) {
  ScopedEnv missing("TMPDIR", dir_.path + "/missing");
  std::string path;
  Status err = macTerminalCommand(5901, &path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(message(*err), "could not prepare the macOS Terminal console");
  EXPECT_TRUE(path.empty());
}

TEST_F(ConsoleScriptTest, EmptyTempDirMeansSlashTmp) {
  ScopedEnv empty("TMPDIR", "");
  std::string path;
  ASSERT_FALSE(macTerminalCommand(5901, &path));
  EXPECT_EQ(path.rfind("/tmp/kestrova-console-", 0), 0u) << path;
  std::filesystem::remove(path);
}

//----------------------------------------------------------------------------
// Real starts. A started program gives no signal of its own, so the tests
// poll for the file it writes, for at most five seconds.

// Records its arguments, where its standard streams point and whether a
// descriptor of the test process reached it; renames the record into place
// so that a half-written file is never read.
const char kRecorder[] =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
    "held=$(readlink /proc/$$/fd/* | grep -c held-by-test)\n"
    "printf '%s\\n' \"$@\" \"$streams\" \"held $held\" > \"$0.tmp\"\n"
    "mv \"$0.tmp\" \"$0.out\"\n";

class StartTest : public ConsoleScriptTest {
 protected:
  // Installs the recorder under bin/ as name and returns its path.
  std::string installRecorder(const std::string& name) {
    std::string path = bin() + "/" + name;
    test::writeFile(path, kRecorder);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string bin() const { return dir_.path + "/bin"; }

  // What the recorder at path wrote, or "" when it wrote nothing in time.
  static std::string waitForRecord(const std::string& path) {
    const std::string out = path + ".out";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!test::fileExists(out)) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test::readFile(out);
  }
};

TEST_F(StartTest, ChildGetsArgumentsNullDeviceAndNoDescriptors) {
  std::string recorder = installRecorder("client");
  std::string held = dir_.path + "/held-by-test";
  int fd = ::open(held.c_str(), O_CREAT | O_WRONLY, 0600);  // not cloexec
  ASSERT_GE(fd, 0);

  Status err =
      startNativeCommand({recorder, {"-p", "4321", "two words", ""}, false});
  ::close(fd);
  ASSERT_FALSE(err) << message(*err);
  EXPECT_EQ(waitForRecord(recorder),
            "-p\n4321\ntwo words\n\n"
            "/dev/null\n/dev/null\n/dev/null\n"
            "held 0\n");
}

TEST_F(StartTest, TerminalOpensConsoleScriptThroughPath) {
  std::string open = installRecorder("open");
  ScopedEnv path("PATH", bin());
  ASSERT_FALSE(launchNativeClient(LaunchTable::macOS, "Terminal", 4321,
                                  "/ignored", consoleTarget("telnet")));

  std::string record = waitForRecord(open);
  std::string script;
  for (const std::string& p : scripts()) {
    if (p.ends_with(".command")) script = p;
  }
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(record, "-a\nTerminal\n" + script +
                        "\n/dev/null\n/dev/null\n/dev/null\nheld 0\n");
  EXPECT_EQ(test::readFile(script),
            "#!/bin/zsh\n"
            "trap '/bin/rm -f -- \"$0\"' EXIT\n"
            "printf '\\033]0;Kestrova Connect console\\007'\n"
            "/usr/bin/nc 127.0.0.1 4321\n");
}

TEST_F(StartTest, ProgramThatCannotStart) {
  std::string notExecutable = dir_.path + "/plain-file";
  test::writeFile(notExecutable, "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0644);
  ScopedEnv path("PATH", dir_.path + "/empty");

  struct Case {
    LaunchTable table;
    std::string kind;
    std::string clientPath;
    std::string want;
  };
  const std::string advice =
      "; use --client stdio or install the native client: ";
  const std::string spawn = advice + "posix_spawnp: ";
  const LaunchTable mac = LaunchTable::macOS;
  const LaunchTable desktop = LaunchTable::linuxDesktop;
  // clang-format off
  const Case cases[] = {
      {mac, "VNC", dir_.path + "/missing/vncviewer",
       "could not launch VNC" + spawn + "No such file or directory"},
      {mac, "putty", "",
       "could not launch putty" + spawn + "No such file or directory"},
      {mac, "ssh", notExecutable,
       "could not launch ssh" + spawn + "Permission denied"},
      // The console script is written before the start fails, and stays.
      {mac, "terminal", "",
       "could not launch terminal" + spawn + "No such file or directory"},
      {desktop, "vnc", "",
       "could not launch vnc" + spawn + "No such file or directory"},
      {desktop, "Terminal", "",
       "could not launch Terminal" + advice +
           "no terminal emulator on PATH (looked for x-terminal-emulator, "
           "gnome-terminal, konsole and xterm)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Status err = launchNativeClient(c.table, c.kind, 4321, c.clientPath,
                                    consoleTarget(""));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(message(*err), c.want);
  }
  int consoleScripts = 0;
  for (const std::string& p : scripts()) {
    if (p.ends_with(".command")) consoleScripts++;
  }
  EXPECT_EQ(consoleScripts, 1);
}

// Only executable files count, in any directory of PATH; an empty element
// is the working directory.
TEST_F(StartTest, ProgramsOnPathAreExecutableFiles) {
  installRecorder("xterm");
  installRecorder("nc");
  ::chmod((bin() + "/nc").c_str(), 0644);
  std::filesystem::create_directories(dir_.path + "/other/konsole");
  std::filesystem::create_directories(dir_.path + "/cwd");
  test::writeFile(dir_.path + "/cwd/telnet", "#!/bin/sh\n");
  ::chmod((dir_.path + "/cwd/telnet").c_str(), 0755);
  ScopedEnv path("PATH", dir_.path + "/other:" + bin() + ":");
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path + "/cwd");
  std::vector<std::string> found = programsOnPath(linuxLaunchPrograms());
  std::filesystem::current_path(here);
  EXPECT_EQ(found, (std::vector<std::string>{"xterm", "telnet"}));
}

//----------------------------------------------------------------------------
// The built binary's own table end to end: open starts stand-ins found first
// on PATH, which log how they were started and then reach the target through
// the relay as the real programs would.

// One script for every stand-in, called by the name of its link. A terminal
// runs the command after its flag; anything else connects to the port its
// arguments (or the console script they name) hold, sends a line to the
// echo service behind the target and logs the answer. Builtins only: PATH
// holds nothing but the stand-ins.
const char kStandIn[] = R"(#!/bin/bash
log=${0%/*}/../launched
name=${0##*/}
{ printf '%s' "$name"; printf ' %s' "$@"; printf '\n'; } >>"$log"
case $name in
  x-terminal-emulator|gnome-terminal|konsole|xterm) shift; exec "$@" ;;
esac
for arg in "$@"; do
  [[ -f $arg ]] && arg=$(<"$arg")
  [[ $arg =~ 127\.0\.0\.1[:\ ]([0-9]+) ]] && port=${BASH_REMATCH[1]}
done
case $name in ssh|telnet|nc) port=$2 ;; esac
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
printf 'hello from %s\n' "$name" >&3
read -r answer <&3
printf '%s\n' "$answer" >>"$log"
)";

class LaunchEndToEndTest : public test::BrokerTest {
 protected:
  LaunchEndToEndTest() {
    for (const char* kind :
         {"guest-ssh", "guest-vnc", "guest-rdp", "eve-console"}) {
      broker().addTarget(test::targetJSON(kind, kind, ""), echo_.port());
    }
    broker().addTarget(test::targetJSON("web", "guest-http", "http"),
                       web_.port());
    login();
  }

  // A directory of stand-ins by the given names, to be all of PATH.
  std::string standIns(const std::vector<std::string>& names) {
    const std::string script = home() + "/stand-in";
    test::writeFile(script, kStandIn);
    ::chmod(script.c_str(), 0755);
    const std::string bin = home() + "/bin";
    std::filesystem::create_directories(bin);
    for (const std::string& name : names) {
      std::filesystem::create_symlink(script, bin + "/" + name);
    }
    return bin;
  }

  testbroker::EchoServer echo_;
  testbroker::HttpServer web_{"<html>lab page</html>"};
};

// Each client reaches the echo service; PORT and SCRIPT in the expected log
// stand for the listening port and the console script.
TEST_F(LaunchEndToEndTest, NativeClientsReachTheTarget) {
  struct Case {
    std::string target;
    std::string client;
    std::vector<std::string> onPath;  // Linux; macOS has open alone
    std::string linuxLog;
    std::string macLog;
  };
  // clang-format off
  const Case cases[] = {
      {"guest-ssh", "auto", {"xterm", "x-terminal-emulator", "ssh"},
       "x-terminal-emulator -e ssh -p PORT 127.0.0.1\nssh -p PORT 127.0.0.1\nhello from ssh\n",
       "open -a Terminal ssh://127.0.0.1:PORT\nhello from open\n"},
      {"eve-console", "auto", {"xterm", "konsole", "nc", "telnet"},
       "konsole -e telnet 127.0.0.1 PORT\ntelnet 127.0.0.1 PORT\nhello from telnet\n",
       "open -a Terminal SCRIPT\nhello from open\n"},
      {"eve-console", "terminal", {"xterm", "nc"},
       "xterm -e nc 127.0.0.1 PORT\nnc 127.0.0.1 PORT\nhello from nc\n",
       "open -a Terminal SCRIPT\nhello from open\n"},
      {"guest-vnc", "auto", {"xdg-open"},
       "xdg-open vnc://127.0.0.1:PORT\nhello from xdg-open\n",
       "open vnc://127.0.0.1:PORT\nhello from open\n"},
      {"guest-rdp", "MSTSC", {"xdg-open"},
       "xdg-open rdp://127.0.0.1:PORT\nhello from xdg-open\n",
       "open rdp://full%20address=s:127.0.0.1:PORT&prompt%20for%20credentials%20on%20client=i:1\nhello from open\n"},
      {"guest-rdp", "auto", {"remmina", "xfreerdp", "xdg-open"},
       "xfreerdp /v:127.0.0.1:PORT\nhello from xfreerdp\n",
       "open rdp://full%20address=s:127.0.0.1:PORT&prompt%20for%20credentials%20on%20client=i:1\nhello from open\n"},
  };
  // clang-format on
  const bool mac = kBuiltLaunchTable == LaunchTable::macOS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with " + c.client);
    std::filesystem::remove_all(home() + "/bin");
    std::filesystem::remove(home() + "/launched");
    test::RunOptions o = options();
    o.env["PATH"] = standIns(mac ? std::vector<std::string>{"open"} : c.onPath);
    test::BackgroundRun run(
        {KST_BINARY, "open", "--target", c.target, "--client", c.client}, o);
    const std::string port =
        std::to_string(test::listeningPort(run.readLine()));
    ASSERT_EQ(run.wait(), 0) << run.err;
    EXPECT_EQ(run.err, "");

    std::string want = mac ? c.macLog : c.linuxLog;
    for (std::size_t at; (at = want.find("PORT")) != std::string::npos;) {
      want.replace(at, 4, port);
    }
    if (const std::size_t at = want.find("SCRIPT"); at != std::string::npos) {
      std::string script;
      for (const auto& e : std::filesystem::directory_iterator(home())) {
        if (e.path().extension() == ".command") script = e.path();
      }
      want.replace(at, 6, script);
      std::filesystem::remove(script);
    }
    EXPECT_EQ(test::readFile(home() + "/launched"), want);
  }
}

// xdg-open itself: with no desktop session it hands the URL to the program
// that BROWSER names, here one that fetches the page through the relay.
TEST_F(LaunchEndToEndTest, RealXdgOpenHandsTheBrowserURLOn) {
  if (kBuiltLaunchTable != LaunchTable::linuxDesktop) {
    GTEST_SKIP() << "this build carries the macOS launch table";
  }
  const std::string browser = home() + "/browser";
  test::writeFile(
      browser,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$1\" > \"$0.url\"\n"
      "curl -sS \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.page\"\n");
  ::chmod(browser.c_str(), 0755);
  test::RunOptions o = options();
  o.env["BROWSER"] = browser;
  test::BackgroundRun run(
      {KST_BINARY, "open", "--target", "web", "--client", "auto"}, o);
  const int port = test::listeningPort(run.readLine());
  ASSERT_GT(port, 0) << run.err;
  EXPECT_TRUE(
      test::eventually([&] { return test::fileExists(browser + ".page"); }, 20))
      << "xdg-open (xdg-utils) did not run the browser";
  EXPECT_EQ(test::readFile(browser + ".url"),
            "http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(test::readFile(browser + ".page"), "<html>lab page</html>");
  run.kill();
}

}  // namespace
}  // namespace kst
