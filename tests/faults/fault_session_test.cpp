// The session file when the file system says no: a file that cannot be
// read, a directory in its place, a file size limit, a directory that cannot
// be written. The command fails with the file system's words, the previous
// file survives byte for byte and no temporary file is left. Then the
// session file and directory as an attacker leaves them: something other
// than a small regular file, a token that would break a header, and, with
// no HOME, a shared directory another user made or can change. Last, a
// signal in the middle of a save.
//
// Tests run as root in CI, and root passes every permission check, so the
// binary runs as the unprivileged user 65534 there (setpriv); the size limit
// is RLIMIT_FSIZE with SIGXFSZ ignored, so a write past it fails with EFBIG.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "broker_fixture.h"

namespace kst::test {
namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = colon + 1;
  }
  return false;
}

// The random part of a temporary file's name, made comparable.
std::string withoutRandomName(const std::string& text) {
  static const std::regex name(R"(\.session-[0-9]+)");
  return std::regex_replace(text, name, ".session-N");
}

class SessionFileFaultTest : public BrokerTest {
 protected:
  SessionFileFaultTest() {
    broker().addTarget(kTargetSSH, 0);
    login();
  }

  std::string sessionDir() const {
    return sessionFile().substr(0, sessionFile().rfind('/'));
  }

  enum class As { owner, unprivileged, sizeLimited };

  // Runs the binary as `as` says. An unprivileged run uses a copy of the
  // binary in HOME, and HOME opened for everyone to pass through, since the
  // build tree may lie where that user cannot go.
  RunResult runAs(As as, const std::vector<std::string>& args) {
    const std::string input = args[0] == "login" ? kCredentials : "";
    if (as == As::owner) return run(args, input);
    std::vector<std::string> argv;
    if (as == As::sizeLimited) {
      argv = {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=100 -- \"$@\"",
              "sh", KST_BINARY};
    } else {
      std::string dir = sessionDir();
      for (; dir.size() >= home().size(); dir = dir.substr(0, dir.rfind('/'))) {
        chmod(dir.c_str(), 0755);
      }
      const std::string copy = home() + "/kst-connect";
      std::filesystem::copy_file(
          KST_BINARY, copy, std::filesystem::copy_options::overwrite_existing);
      chmod(copy.c_str(), 0755);
      argv = {copy};
      if (geteuid() == 0) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = options(input);
    return runProgram(argv, o);
  }
};

TEST_F(SessionFileFaultTest, CommandsFailAndThePreviousFileSurvives) {
  if (geteuid() == 0 && !onPath("setpriv")) {
    GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
  }
  if (!onPath("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
  const std::string dir = sessionDir();
  const std::string file = sessionFile();
  struct Case {
    const char* name;
    std::function<void()> setUp;  // undone by the next case's restore
    As as;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::string notIn = "not logged in; run kst-connect login";
  const std::string loginSave = "could not save the local session: ";
  const std::string readOnly =
      "createtemp " + dir + "/.session-*: permission denied";
  const std::string tooLarge = "write " + dir + "/.session-N: file too large";
  auto unreadable = [&] { chmod(file.c_str(), 0); };
  auto readOnlyDir = [&] {
    chmod(file.c_str(), 0644);
    chmod(dir.c_str(), 0555);
  };
  const std::vector<Case> cases = {
      {"unreadable", unreadable, As::unprivileged, {"targets"}, notIn},
      {"read-only directory",
       readOnlyDir,
       As::unprivileged,
       {"targets"},
       readOnly},
      {"read-only directory",
       readOnlyDir,
       As::unprivileged,
       {"login", "--json", "--server", broker().url()},
       loginSave + readOnly},
      {"size limit", [] {}, As::sizeLimited, {"targets"}, tooLarge},
      {"size limit",
       [] {},
       As::sizeLimited,
       {"login", "--json", "--server", broker().url()},
       loginSave + tooLarge},
  };
  // Every case starts from the file the fixture's login saved.
  const std::string before = readFile(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.args[0]);
    chmod(dir.c_str(), 0700);
    chmod(file.c_str(), 0600);
    writeFile(file, before);
    c.setUp();
    RunResult r = runAs(c.as, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withoutRandomName(r.err), "kst-connect: " + c.wantErr + "\n");
    chmod(dir.c_str(), 0700);
    chmod(file.c_str(), 0600);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(sessionTemporaries(dir).empty());
  }
}

TEST_F(SessionFileFaultTest, DirectoryInPlaceOfTheFile) {
  const std::string file = sessionFile();
  std::filesystem::remove(file);
  writeFile(file + "/kept", "mine");
  RunResult r = run({"targets"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");

  r = run({"login", "--json", "--server", broker().url()}, kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withoutRandomName(r.err),
            "kst-connect: could not save the local session: rename " +
                sessionDir() + "/.session-N " + file + ": is a directory\n");
  EXPECT_EQ(readFile(file + "/kept"), "mine");
  EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
}

// Writes a session that passes every check but the one a case breaks.
std::string sessionJSON(const std::string& server, const std::string& token) {
  return R"({"server":")" + server + R"(","username":"alice","token":")" +
         token + R"(","expires_at":4102444800,"targets":null,"labs":null})";
}

TEST_F(SessionFileFaultTest, UntrustworthySessionFilesAndDirectories) {
  // With HOME unset the file lives in TMPDIR, shared by every local user:
  // the victim runs as user 65534, the "other user" is root.
  const bool twoUsers = geteuid() == 0 && onPath("setpriv");
  const std::string shared = home() + "/shared";
  const std::string dir = shared + "/kestrova-connect";
  const std::string file = sessionFile();
  const std::string valid = readFile(file);
  const std::string planted = sessionJSON("http://127.0.0.1:1", "theirs");
  chmod(home().c_str(), 0755);
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 01777);
  const std::string copy = home() + "/kst-connect";
  std::filesystem::copy_file(KST_BINARY, copy,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);

  auto sharedDir = [&](uid_t owner, mode_t mode, const std::string& content) {
    mkdir(dir.c_str(), 0700);
    writeFile(dir + "/session.json", content);
    EXPECT_EQ(chown(dir.c_str(), owner, owner), 0);
    EXPECT_EQ(chown((dir + "/session.json").c_str(), owner, owner), 0);
    chmod(dir.c_str(), mode);
  };
  struct Case {
    const char* name;
    bool shared;  // HOME unset, run as the victim
    std::function<void()> setUp;
    std::vector<std::string> args;
    std::string wantErr;  // "" for success
  };
  const std::string invalid =
      "local session file is invalid; run kst-connect login";
  const std::string unsafe =
      "session directory " + dir + " is not safe to use: ";
  const std::string hint = "; remove it or set HOME";
  const std::string login = "could not save the local session: ";
  const std::vector<std::string> loginArgs = {"login", "--json", "--server",
                                              broker().url()};
  const std::vector<Case> cases = {
      {"FIFO",
       false,
       [&] {
         std::filesystem::remove(file);
         mkfifo(file.c_str(), 0600);
       },
       {"targets"},
       invalid},
      {"device",
       false,
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_symlink("/dev/zero", file);
       },
       {"targets"},
       invalid},
      {"valid session and 65 MiB of blanks",
       false,
       [&] { writeFile(file, valid + std::string(65 << 20, ' ')); },
       {"targets"},
       invalid},
      {"token with CR LF",
       false,
       [&] { writeFile(file, sessionJSON(broker().url(), "t\r\nX-Evil: 1")); },
       {"targets"},
       invalid},
      {"token with DEL",
       false,
       [&] { writeFile(file, sessionJSON(broker().url(), "t\u007f")); },
       {"targets"},
       invalid},
      {"own private directory",
       true,
       [&] { sharedDir(65534, 0700, valid); },
       {"targets"},
       ""},
      {"symbolic link",
       true,
       [&] {
         sharedDir(65534, 0700, valid);
         std::filesystem::rename(dir, shared + "/elsewhere");
         std::filesystem::create_directory_symlink(shared + "/elsewhere", dir);
       },
       {"targets"},
       unsafe + "it is a symbolic link" + hint},
      {"another user's directory",
       true,
       [&] { sharedDir(0, 0777, planted); },
       {"targets"},
       unsafe + "it belongs to user 0, not to user 65534" + hint},
      {"another user's directory", true, [&] { sharedDir(0, 0755, planted); },
       loginArgs,
       login + unsafe + "it belongs to user 0, not to user 65534" + hint},
      {"own directory writable by others",
       true,
       [&] { sharedDir(65534, 0777, planted); },
       {"targets"},
       unsafe + "other users can write to it (mode 0777)" + hint},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.args[0]);
    std::filesystem::remove_all(file);
    writeFile(file, valid);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(shared + "/elsewhere");
    if (c.shared && !twoUsers) {
      skipped = true;
      continue;
    }
    c.setUp();
    const std::string before = c.shared ? readFile(dir + "/session.json") : "";
    RunOptions o = options(c.args[0] == "login" ? kCredentials : "");
    o.timeoutSeconds = 20;
    std::vector<std::string> argv = {KST_BINARY};
    if (c.shared) {
      o.env.erase("HOME");
      o.unset.push_back("HOME");
      o.env["TMPDIR"] = shared;
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              copy};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = runProgram(argv, o);
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    }
    if (c.shared && !c.wantErr.empty()) {
      EXPECT_EQ(readFile(dir + "/session.json"), before);
    }
  }
  std::filesystem::remove_all(dir);
  if (skipped) {
    GTEST_SKIP() << "the shared-directory cases need root and setpriv to run "
                    "the program as a second user";
  }
}

// A termination signal that arrives while a save is writing: the save is
// held after its flush (strace stops the program there) until the signal
// has been sent. The process still ends by that signal, with the session file
// whole and no temporary file left.
TEST_F(SessionFileFaultTest, SignalDuringASaveLeavesNoTemporaryFile) {
  if (!onPath("strace") ||
      runProgram({"strace", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string log = home() + "/strace." + std::to_string(sig);
    BackgroundRun saving(
        stopAfterFirstFsync("strace", log, {KST_BINARY, "targets"}), options());
    ASSERT_TRUE(eventually([&] { return stoppedAfterFsync(log); }, 20));
    ASSERT_FALSE(sessionTemporaries(sessionDir()).empty());
    const std::vector<int> traced = childProcesses(saving.pid());
    ASSERT_EQ(traced.size(), 1u);
    kill(traced[0], sig);
    kill(traced[0], SIGCONT);
    EXPECT_EQ(saving.wait(), 128 + sig);
    EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
    RunResult after = run({"targets"});
    EXPECT_EQ(after.status, 0) << after.err;
  }
}

}  // namespace
}  // namespace kst::test
