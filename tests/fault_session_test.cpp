// The session file when the file system says no: a file that cannot be
// read, a directory in its place, a file size limit, a directory that cannot
// be written. The command fails with the file system's words, the previous
// file survives byte for byte and no temporary file is left.
//
// Tests run as root in CI, and root passes every permission check, so the
// binary runs as the unprivileged user 65534 there (setpriv); the size limit
// is RLIMIT_FSIZE with SIGXFSZ ignored, so a write past it fails with EFBIG.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "broker_fixture.h"

namespace kst::test {
namespace {

const std::string kCredentials = R"({"username":"alice","password":"secret"})";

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
    std::function<void()> setUp;  // undone by the next case's login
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.args[0]);
    chmod(dir.c_str(), 0700);
    login();
    const std::string before = readFile(file);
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

}  // namespace
}  // namespace kst::test
