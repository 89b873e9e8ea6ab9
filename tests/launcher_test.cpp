/*
 * Checks the launcher first as data and then with real files and processes. The table tests
 * compare plans, URLs, default clients and error messages and start nothing. ConsoleScriptTest
 * points TMPDIR at a scratch directory and reads back the console scripts written there. StartTest
 * adds a recorder script that takes the place of the real client: the launcher starts it, and the
 * test polls for the record it leaves beside itself. TMPDIR and PATH belong to the whole process,
 * so each change is made through ScopedEnv and undone at the end of its scope.
 */
#include "launcher.h"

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

#include "support.h"

namespace kst {
namespace {

// Only the kind and the protocol matter to the expected results, so the ID and name are the same
// for every target, including those handed to launchNativeClient.
Target makeTarget(const std::string& kind, const std::string& protocol) {
  Target t;
  t.ID = "t-1";
  t.Name = "node";
  t.Kind = kind;
  t.Protocol = protocol;
  return t;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer and read again in the destructor, so it must outlive the object;
  // the callers here pass string literals. The value may be a temporary, since setenv copies it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // variable changes. A null result leaves old_ without a value.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set to the empty string is put back as empty, and one that was not set
    // is removed again. The two differ for code that tests getenv for null.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The console script's path is an argument of planNativeClient here, so the plan can be checked
// without writing a script. It must appear only in the terminal row, as the last argument to open.
TEST(LauncherTest, LaunchTable) {
  const std::string script = "/tmp/kestrova-console-test.command";
  const std::string rdp =
      "rdp://full%20address=s:127.0.0.1:4321"
      "&prompt%20for%20credentials%20on%20client=i:1";
  using Args = std::vector<std::string>;
  // An empty path means no client path was given. With wantError set, the columns program, args
  // and inherit are ignored.
  struct Case {
    std::string kind;
    std::string path;
    std::string targetKind;
    std::string protocol;
    std::string program;
    Args args;
    // True only for ssh started directly from a path with plain ssh arguments. PuTTY-style
    // programs and whatever goes through open expect false.
    bool inherit;
    std::string wantError;
  };
  // clang-format off
  const Case cases[] = {
      // kind      client path                     target kind     protocol   program, args, inherit                                               error
      {"ssh",      "",                             "guest-ssh",    "ssh",     "open", {"-a", "Terminal", "ssh://127.0.0.1:4321"}, false,          ""},
      {"SSH",      "/usr/bin/ssh",                 "guest-ssh",    "ssh",     "/usr/bin/ssh", {"-p", "4321", "127.0.0.1"}, true,                  ""},
      // Only the program's own name decides the PuTTY-style arguments.
      {"ssh",      "/opt/putty/bin/ssh",           "guest-ssh",    "ssh",     "/opt/putty/bin/ssh", {"-p", "4321", "127.0.0.1"}, true,            ""},
      {"ssh",      "/Apps/KiTTY.app/bin/KiTTY",    "guest-ssh",    "ssh",     "/Apps/KiTTY.app/bin/KiTTY", {"-ssh", "127.0.0.1", "-P", "4321"}, false, ""},
      {"ssh",      "my-putty-0.81",                "guest-ssh",    "ssh",     "my-putty-0.81", {"-ssh", "127.0.0.1", "-P", "4321"}, false,       ""},
      // putty follows the target's kind, whatever the program is called.
      {"putty",    "",                             "guest-ssh",    "ssh",     "putty", {"-ssh", "127.0.0.1", "-P", "4321"}, false,               ""},
      {"putty",    "",                             "eve-console",  "telnet",  "putty", {"-telnet", "127.0.0.1", "4321"}, false,                  ""},
      {"PuTTY",    "/usr/local/bin/kitty",         "eve-console",  "",        "/usr/local/bin/kitty", {"-telnet", "127.0.0.1", "4321"}, false,   ""},
      {"putty",    "/usr/local/bin/telnetish",     "guest-ssh",    "",        "/usr/local/bin/telnetish", {"-ssh", "127.0.0.1", "-P", "4321"}, false, ""},
      {"mstsc",    "/ignored/mstsc",               "guest-rdp",    "rdp",     "open", {rdp}, false,                                              ""},
      {"Rdp",      "",                             "eve-console",  "rdp",     "open", {rdp}, false,                                              ""},
      {"vnc",      "",                             "guest-vnc",    "vnc",     "open", {"vnc://127.0.0.1:4321"}, false,                           ""},
      {"vnc",      "/usr/bin/vncviewer",           "guest-vnc",    "vnc",     "/usr/bin/vncviewer", {"127.0.0.1:4321"}, false,                   ""},
      {"browser",  "",                             "guest-https",  " HTTPS ", "open", {"https://127.0.0.1:4321/"}, false,                        ""},
      {"Browser",  "/usr/bin/firefox",             "guest-http",   "http",    "/usr/bin/firefox", {"http://127.0.0.1:4321/"}, false,             ""},
      {"browser",  "",                             "guest-http",   "",        "", {}, false, R"(browser access is not available for target protocol "guest-http")"},
      {"browser",  "",                             "guest-https",  " ftp",    "", {}, false, R"(browser access is not available for target protocol " ftp")"},
      {"terminal", "/ignored/zsh",                 "eve-console",  "telnet",  "open", {"-a", "Terminal", script}, false,                         ""},
      {"stdio",    "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client "stdio")"},
      {" ssh",     "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client " ssh")"},
      {"",         "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client "")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("kind \"" + c.kind + "\" path \"" + c.path + "\" target " +
                 c.targetKind);
    // Declared inside the loop, so no row sees fields filled in by the one before.
    LaunchPlan plan;
    Status err =
        planNativeClient(c.kind, 4321, c.path,
                         makeTarget(c.targetKind, c.protocol), script, &plan);
    if (!c.wantError.empty()) {
      // Guards the dereference below. A failed ASSERT also ends the whole test, so later rows are
      // then not run.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(message(*err), c.wantError);
      continue;
    }
    ASSERT_FALSE(err.has_value()) << message(*err);
    EXPECT_EQ(plan.program, c.program);
    EXPECT_EQ(plan.args, c.args);
    EXPECT_EQ(plan.inheritStreams, c.inherit);
  }
}

// The scheme comes from the protocol after trimming and ignoring case, never from the kind. The
// error text quotes the protocol unchanged and falls back to the kind only when the protocol is
// empty.
TEST(LauncherTest, BrowserURLNamesProtocolOrKindUnchanged) {
  struct Case {
    std::string kind;
    std::string protocol;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // kind           protocol       want
      {"guest-http",    "http",        "http://127.0.0.1:8080/"},
      {"guest-https",   "\tHTTPS\n",   "https://127.0.0.1:8080/"},
      {"guest-https",   "",            R"(error: browser access is not available for target protocol "guest-https")"},
      {"guest-http",    "HTTP/1.1",    R"(error: browser access is not available for target protocol "HTTP/1.1")"},
      {"guest-http",    " ",           R"(error: browser access is not available for target protocol " ")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol \"" + c.protocol + "\"");
    std::string url;
    Status err =
        browserURLForTarget(8080, makeTarget(c.kind, c.protocol), &url);
    // Both outcomes become one string. The "error: " prefix keeps a message from being taken for a
    // URL.
    EXPECT_EQ(err ? "error: " + message(*err) : url, c.want);
  }
}

// The guest kinds are looked at before the protocol, and terminal is the answer when neither
// matches. Case counts: "RDP" on eve-console gives terminal where "rdp" gives rdp.
TEST(LauncherTest, DefaultClientForTarget) {
  struct Case {
    std::string kind;
    std::string protocol;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // kind            protocol    want
      {"guest-rdp",      "vnc",      "rdp"},       // kind before protocol
      {"guest-ssh",      "",         "ssh"},
      {"guest-vnc",      "rdp",      "vnc"},
      {"guest-http",     "http",     "browser"},
      {"guest-https",    "",         "browser"},
      {"eve-console",    "vnc",      "vnc"},
      {"eve-console",    "rdp",      "rdp"},
      {"eve-console",    "telnet",   "terminal"},
      {"eve-console",    "",         "terminal"},
      {"eve-console",    "RDP",      "terminal"},  // exact comparison
      {"GUEST-SSH",      "ssh",      "terminal"},
      {"router",         "vnc",      "vnc"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.protocol);
    EXPECT_EQ(defaultClientForTarget(makeTarget(c.kind, c.protocol)), c.want);
  }
}

// Client and kind must match exactly, so "SSH" and "Guest-Http" are refused although the protocol
// fits. eve-console accepts vnc or mstsc and rdp when its protocol says so, and putty and terminal
// in the rows with telnet or no protocol.
TEST(LauncherTest, ValidateClientForTarget) {
  struct Case {
    std::string client;
    std::string kind;
    std::string protocol;
    std::string wantError;
  };
  // clang-format off
  const Case cases[] = {
      // client      kind            protocol   wantError
      {"stdio",      "router",       "",        ""},
      {"ssh",        "guest-ssh",    "ssh",     ""},
      {"putty",      "guest-ssh",    "ssh",     ""},
      {"mstsc",      "guest-rdp",    "rdp",     ""},
      {"rdp",        "guest-rdp",    "rdp",     ""},
      {"vnc",        "guest-vnc",    "vnc",     ""},
      {"browser",    "guest-http",   "http",    ""},
      {"browser",    "guest-https",  "https",   ""},
      {"putty",      "eve-console",  "telnet",  ""},
      {"terminal",   "eve-console",  "",        ""},
      {"vnc",        "eve-console",  "vnc",     ""},
      {"mstsc",      "eve-console",  "rdp",     ""},
      {"rdp",        "eve-console",  "rdp",     ""},
      {"mstsc",      "guest-ssh",    "ssh",     R"(client "mstsc" does not match target protocol "ssh"; use --client auto)"},
      {"ssh",        "eve-console",  "",        R"(client "ssh" does not match target protocol "eve-console"; use --client auto)"},
      {"ssh",        "eve-console",  "telnet",  R"(client "ssh" does not match target protocol "telnet"; use --client auto)"},
      {"vnc",        "router",       "vnc",     R"(client "vnc" does not match target protocol "vnc"; use --client auto)"},
      {"SSH",        "guest-ssh",    "ssh",     R"(client "SSH" does not match target protocol "ssh"; use --client auto)"},
      {"",           "guest-ssh",    "ssh",     R"(client "" does not match target protocol "ssh"; use --client auto)"},
      {"browser",    "Guest-Http",   "http",    R"(client "browser" does not match target protocol "http"; use --client auto)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " on " + c.kind);
    Status err =
        validateClientForTarget(c.client, makeTarget(c.kind, c.protocol));
    // An accepted client yields the empty string, which is what an empty wantError stands for.
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
  }
}

// A scratch directory that is also TMPDIR, so console scripts land in it.
class ConsoleScriptTest : public testing::Test {
 protected:
  // Returns every entry directly inside the scratch directory, in no particular order. That
  // includes bin/ and other files a test creates, so such tests filter by the .command suffix.
  std::vector<std::string> scripts() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
      names.push_back(e.path().string());
    }
    return names;
  }

  // Must stay declared before tmpdir_, whose initializer reads its path. Destruction runs in
  // reverse, so TMPDIR is restored before the directory object goes.
  test::TempDir dir_;
  ScopedEnv tmpdir_{"TMPDIR", dir_.path};
};

// The whole expected script for port 5901. The trap makes the script delete itself when it exits.
// The doubled backslashes leave \033 and \007 as text in the file, and the script's own printf
// turns them into the sequence that sets the window title.
const char kScriptFor5901[] =
    "#!/bin/zsh\n"
    "trap '/bin/rm -f -- \"$0\"' EXIT\n"
    "printf '\\033]0;Kestrova Connect console\\007'\n"
    "/usr/bin/nc 127.0.0.1 5901\n";

// Two calls with the same port must give two files with equal content, so one console window
// cannot remove or overwrite the script of another.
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
    // rfind with position 0 can match only at the start, so this tests for the prefix without
    // searching the rest of the name.
    EXPECT_EQ(name.rfind("kestrova-console-", 0), 0u);
    EXPECT_TRUE(name.ends_with(".command"));
    EXPECT_EQ(test::readFile(path), kScriptFor5901);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100700 becomes 0700. The script must be executable to run and closed to
    // group and others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(ConsoleScriptTest, UnusableTempDirFails) {
  // Shadows the fixture's setting until the end of the test, then puts the scratch directory back.
  // The named directory is never created, so no script can be written, and falling back to another
  // place would fail the test.
  ScopedEnv missing("TMPDIR", dir_.path + "/missing");
  std::string path;
  Status err = macTerminalCommand(5901, &path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(message(*err), "could not prepare the macOS Terminal console");
  // On failure the caller's string is left empty, so it cannot be mistaken for a script.
  EXPECT_TRUE(path.empty());
}

TEST_F(ConsoleScriptTest, EmptyTempDirMeansSlashTmp) {
  ScopedEnv empty("TMPDIR", "");
  std::string path;
  ASSERT_FALSE(macTerminalCommand(5901, &path));
  EXPECT_EQ(path.rfind("/tmp/kestrova-console-", 0), 0u) << path;
  // This script lies in the real /tmp, outside the scratch directory, so the test has to delete it
  // itself.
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
    // The recorder builds its output names from $0, so its .tmp and .out files land beside this
    // path, where waitForRecord looks.
    std::string path = bin() + "/" + name;
    test::writeFile(path, kRecorder);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string bin() const { return dir_.path + "/bin"; }

  // What the recorder at path wrote, or "" when it wrote nothing in time.
  static std::string waitForRecord(const std::string& path) {
    const std::string out = path + ".out";
    // The steady clock is not affected by changes to the system time, so the limit stays five
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!test::fileExists(out)) {
      // An empty record makes the caller's comparison fail instead of letting the test hang.
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test::readFile(out);
  }
};

TEST_F(StartTest, ChildGetsArgumentsNullDeviceAndNoDescriptors) {
  std::string recorder = installRecorder("client");
  // The recorder counts descriptors whose target contains "held-by-test", so this file name and
  // the pattern in kRecorder must stay the same.
  std::string held = dir_.path + "/held-by-test";
  // Open across the start on purpose: without the close-on-exec flag a child would inherit it,
  // unless the launcher sees to it that it does not.
  int fd = ::open(held.c_str(), O_CREAT | O_WRONLY, 0600);  // not cloexec
  ASSERT_GE(fd, 0);

  // The argument with a blank and the empty one show that arguments arrive one by one, without
  // being split or dropped by a shell. The false asks for streams that are not inherited.
  Status err =
      startNativeCommand({recorder, {"-p", "4321", "two words", ""}, false});
  ::close(fd);
  ASSERT_FALSE(err) << message(*err);
  // The recorder prints one argument per line, so the empty argument is the blank line after "two
  // words". The three null devices are standard input, output and error, and "held 0" means the
  // open file did not reach the child.
  EXPECT_EQ(waitForRecord(recorder),
            "-p\n4321\ntwo words\n\n"
            "/dev/null\n/dev/null\n/dev/null\n"
            "held 0\n");
}

TEST_F(StartTest, TerminalOpensConsoleScriptThroughPath) {
  // Named open because that is the program a terminal plan starts; the recorder thus receives what
  // the real one would.
  std::string open = installRecorder("open");
  // PATH holds nothing but bin/, so the bare name can only resolve to the recorder. For the same
  // reason the recorder sets a PATH of its own before it calls readlink, grep and mv.
  ScopedEnv path("PATH", bin());
  ASSERT_FALSE(launchNativeClient("Terminal", 4321, "/ignored",
                                  makeTarget("eve-console", "telnet")));

  std::string record = waitForRecord(open);
  std::string script;
  for (const std::string& p : scripts()) {
    // The listing also holds bin/, so only the .command entry counts.
    if (p.ends_with(".command")) script = p;
  }
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(record, "-a\nTerminal\n" + script +
                        "\n/dev/null\n/dev/null\n/dev/null\nheld 0\n");
  // The script is still there to be read because the recorder only notes its path and never runs
  // it, so the trap does not fire. The port is that of the launch, 4321.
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
  // Nothing is created under this name, so the bare names putty and open cannot be found. The rows
  // with a path containing a slash do not depend on PATH.
  ScopedEnv path("PATH", dir_.path + "/empty");

  struct Case {
    std::string kind;
    std::string clientPath;
    std::string want;
  };
  // The fixed middle of each message. Before it stands the client kind as the caller wrote it,
  // such as "VNC", and after it the system's text for the error.
  const std::string advice =
      "; use --client stdio or install the native client: posix_spawnp: ";
  const Case cases[] = {
      {"VNC", dir_.path + "/missing/vncviewer",
       "could not launch VNC" + advice + "No such file or directory"},
      {"putty", "",
       "could not launch putty" + advice + "No such file or directory"},
      {"ssh", notExecutable,
       "could not launch ssh" + advice + "Permission denied"},
      // The console script is written before the start fails, and stays.
      {"terminal", "",
       "could not launch terminal" + advice + "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Status err = launchNativeClient(c.kind, 4321, c.clientPath,
                                    makeTarget("eve-console", ""));
    // The failure must come back from the call itself, not from a child that starts and then
    // exits.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(message(*err), c.want);
  }
  int consoleScripts = 0;
  for (const std::string& p : scripts()) {
    if (p.ends_with(".command")) consoleScripts++;
  }
  // Of the four launches only the terminal one writes a script, so a count above one would mean
  // that another client kind had left one behind.
  EXPECT_EQ(consoleScripts, 1);
}

}  // namespace
}  // namespace kst
