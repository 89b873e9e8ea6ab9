/*
 * Pins down where the session file lives and what saving, loading and removing it do, down to file
 * modes and error texts. The path rules are checked first as a table of plain strings, then
 * against a scratch home in which an earlier file has to be moved. The fixture tests take the
 * session path and its directory from one temporary home per test. Failures are forced through the
 * file system itself, by taking permission bits away or by planting a directory where a file
 * belongs, and the expected messages are built from the same paths.
 */
#include "session/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.h"

namespace kst {
namespace {

// The macOS rows look at HOME and then TMPDIR, and pass over XDG_CONFIG_HOME even when it is set.
// The xdg rows prefer an absolute XDG_CONFIG_HOME, then .config under HOME, then TMPDIR, and end
// at /tmp. Paths come out normalised: "/a/./b/../c" becomes "/a/c" and trailing slashes go. The
// temporary form uses the single directory kestrova-connect.
TEST(ConfigPath, Table) {
  using P = ConfigPlace;
  struct Case {
    ConfigPlace place;
    std::string home, configHome, tmpdir, want;
  };
  const std::string mac = "/Library/Application Support/Kestrova/Connect";
  // clang-format off
  const Case cases[] = {
      // place     HOME           XDG_CONFIG_HOME   TMPDIR       path
      {P::macOS,   "/Users/me",   "/x",             "/t",        "/Users/me" + mac + "/session.json"},
      {P::macOS,   "/Users/me//", "",               "",          "/Users/me" + mac + "/session.json"},
      {P::macOS,   "/a/./b/../c", "",               "",          "/a/c" + mac + "/session.json"},
      {P::macOS,   "",            "/x",             "/var/tmp/", "/var/tmp/kestrova-connect/session.json"},
      {P::xdg,     "/home/me",    "",               "/t",        "/home/me/.config/kestrova/connect/session.json"},
      {P::xdg,     "/home/me",    "/cfg//",         "",          "/cfg/kestrova/connect/session.json"},
      // A relative XDG_CONFIG_HOME is ignored, as the base directories say.
      {P::xdg,     "/home/me",    "cfg",            "",          "/home/me/.config/kestrova/connect/session.json"},
      {P::xdg,     "",            "/cfg",           "",          "/cfg/kestrova/connect/session.json"},
      {P::xdg,     "",            "cfg",            "/var/tmp",  "/var/tmp/kestrova-connect/session.json"},
      {P::xdg,     "",            "",               "",          "/tmp/kestrova-connect/session.json"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The place is not in the trace, but the three directory values differ from row to row and so
    // identify the failing one.
    SCOPED_TRACE(c.home + "|" + c.configHome + "|" + c.tmpdir);
    EXPECT_EQ(configPathFor(c.place, c.home, c.configHome, c.tmpdir), c.want);
  }
}

// Outside macOS a session file at the place earlier releases used is moved
// once, keeping its bytes and mode; when it cannot be moved it is used
// where it is.
TEST(ConfigPath, SessionFileAtTheEarlierPlaceIsMoved) {
  // On macOS the old path below is also the current one, as the table shows, so there is nothing
  // to move.
  if (kBuiltConfigPlace == ConfigPlace::macOS) {
    GTEST_SKIP() << "macOS builds keep the session where it was";
  }
  test::TempDir home;
  const std::string old =
      home.path + "/Library/Application Support/Kestrova/Connect/session.json";
  const std::string now = home.path + "/.config/kestrova/connect/session.json";
  Environment env;
  env.home = home.path;
  std::filesystem::create_directories(std::filesystem::path(old).parent_path());
  // This text would not load as a session, since it names no server; the move has to carry the
  // bytes without judging them.
  test::writeFile(old, "{\"token\":\"t\"}");
  ::chmod(old.c_str(), 0640);

  std::string why;
  EXPECT_EQ(configPath(env, &why), now);
  EXPECT_EQ(why, "");
  EXPECT_EQ(test::readFile(now), "{\"token\":\"t\"}");
  struct stat st {};
  ASSERT_EQ(::stat(now.c_str(), &st), 0);
  // A save creates the file with 0600, so finding 0640 here shows that the mode came along with
  // the file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(test::fileExists(old));
  // The directories emptied by the move are expected to go too, up to and including Kestrova.
  EXPECT_FALSE(std::filesystem::exists(
      home.path + "/Library/Application Support/Kestrova"));

  // A file at the new place wins over one left at the old place.
  std::filesystem::create_directories(std::filesystem::path(old).parent_path());
  // The bytes differ from those at the new place, so reading back shows which file won. This old
  // file also serves the last step below.
  test::writeFile(old, "old");
  EXPECT_EQ(configPath(env, &why), now);
  EXPECT_EQ(test::readFile(now), "{\"token\":\"t\"}");

  // A new place that cannot be made leaves the old file in use.
  std::filesystem::remove_all(home.path + "/.config");
  // A plain file where a directory is needed makes mkdir fail for root as well, which permission
  // bits would not.
  test::writeFile(home.path + "/.config", "not a directory");
  EXPECT_EQ(configPath(env, &why), old);
  EXPECT_EQ(why, "mkdir " + home.path + "/.config: not a directory");
  EXPECT_EQ(test::readFile(old), "old");
}

// The session file under a scratch home directory.
class SessionDirTest : public ::testing::Test {
 protected:
  // The second argument is the temporary directory, which has no say once a home is given.
  std::string configPath() const { return configPathFor(dir_.path, ""); }
  std::string sessionDir() const {
    return std::filesystem::path(configPath()).parent_path();
  }
  // A directory that cannot be listed also gives an empty result, so this proves something only
  // once the session directory exists.
  std::vector<std::string> leftovers() const {
    return test::sessionTemporaries(sessionDir());
  }
  // The angle brackets in the name exercise the JSON escaping. The expiry of 2000 means that a
  // load must be given an earlier time to succeed.
  Session sample() const {
    Session s;
    s.Server = "https://b.example";
    s.Username = "<me>";
    s.Token = "tok";
    s.ExpiresAt = 2000;
    return s;
  }

  test::TempDir dir_;
};

TEST_F(SessionDirTest, SaveThenLoad) {
  // With no umask in force, the modes checked below are those the save asks for. The mask belongs
  // to the whole process, so it is put back before an assertion can leave the test.
  const mode_t old = umask(0);
  Status err = saveSession(configPath(), sample());
  umask(old);
  ASSERT_FALSE(err) << message(*err);
  struct stat st;
  ASSERT_EQ(stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sessionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = test::readFile(configPath());
  EXPECT_NE(text.find("\"username\": \"\\u003cme\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("\"labs\": null\n}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  Session back;
  // 1999 is one second before the sample's expiry of 2000.
  ASSERT_FALSE(loadSession(configPath(), &back, 1999));
  EXPECT_EQ(back.Username, "<me>");
  EXPECT_TRUE(leftovers().empty());
}

// The 0700 of the previous test applies to a directory the save creates; one that is already there
// keeps its wider mode.
TEST_F(SessionDirTest, ExistingDirectoryKeepsItsMode) {
  std::filesystem::create_directories(sessionDir());
  chmod(sessionDir().c_str(), 0755);
  ASSERT_FALSE(saveSession(configPath(), sample()));
  struct stat st;
  stat(sessionDir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Every row is loaded at time 1000, so an expiry of 1000 has already passed and 1001 has not. A
// missing expires_at counts as expired, while one of the wrong type makes the file invalid, as
// does text after the object.
TEST_F(SessionDirTest, LoadChecksInOrder) {
  struct Case {
    std::string content;  // "" with missing=true: no file at all
    bool missing;
    std::string wantError;
  };
  const std::string notIn = "not logged in; run kst-connect login";
  const std::string invalid =
      "local session file is invalid; run kst-connect login";
  const std::string expired = "session expired; run kst-connect login";
  const Case cases[] = {
      {"", true, notIn},
      {"", false, invalid},
      {"null", false, invalid},
      {R"({"server":"s","token":"t","expires_at":1001} x)", false, invalid},
      {R"({"token":"t","expires_at":1001})", false, invalid},
      {R"({"server":"","token":"t","expires_at":1001})", false, invalid},
      {R"({"server":"s","expires_at":1001})", false, invalid},
      {R"({"server":"s","token":"t","expires_at":"1001"})", false, invalid},
      {R"({"server":"s","token":"t","expires_at":1000})", false, expired},
      {R"({"server":"s","token":"t"})", false, expired},
      {R"({"server":"s","token":"t","expires_at":1001})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Clears the previous row's file, so that the row marked missing really has none. Removing
    // what is not there is no error.
    std::filesystem::remove(configPath());
    if (!c.missing) test::writeFile(configPath(), c.content);
    Session s;
    Status err = loadSession(configPath(), &s, 1000);
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
    // The expired row with a token matters most here: its content parses, and still no token may
    // reach the caller.
    if (err) {
      EXPECT_TRUE(s.Token.empty());
    }
  }
}

TEST_F(SessionDirTest, UnreadableFileIsNotLoggedIn) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::writeFile(configPath(),
                  R"({"server":"s","token":"t","expires_at":9e9})");
  // The content is valid and its expiry far beyond the time 1, so only the mode can cause the
  // error. Deleting the file later needs rights on the directory, not on the file.
  chmod(configPath().c_str(), 0);
  Session s;
  Status err = loadSession(configPath(), &s, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "not logged in; run kst-connect login");
}

TEST_F(SessionDirTest, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed onto a directory, so the save gets as far as the rename and fails
  // there.
  std::filesystem::create_directories(configPath() + "/occupied");
  Status err = saveSession(configPath(), sample());
  ASSERT_TRUE(err);
  // The temporary file's suffix is not known beforehand, so the message is checked by its
  // beginning and by the target path.
  EXPECT_EQ(message(*err).rfind("rename " + sessionDir() + "/.session-", 0), 0u)
      << message(*err);
  EXPECT_NE(message(*err).find(configPath() + ": "), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SessionDirTest, UnwritableDirectoryKeepsPreviousFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ASSERT_FALSE(saveSession(configPath(), sample()));
  const std::string before = test::readFile(configPath());
  // Mode 0500 still lets the directory be entered and read, but no new file can be made in it.
  chmod(sessionDir().c_str(), 0500);
  Session other = sample();
  other.Token = "new";
  Status err = saveSession(configPath(), other);
  // Given back before the assertions, since a failing one leaves the test at once.
  chmod(sessionDir().c_str(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err),
            "createtemp " + sessionDir() + "/.session-*: permission denied");
  EXPECT_EQ(test::readFile(configPath()), before);
}

TEST_F(SessionDirTest, RemoveSession) {
  ASSERT_FALSE(saveSession(configPath(), sample()));
  ASSERT_FALSE(removeSession(configPath()));
  EXPECT_FALSE(test::fileExists(configPath()));
  // Already gone counts as removed.
  EXPECT_FALSE(removeSession(configPath()));

  // A directory at the session path must be refused with its content intact, and reported as a
  // directory rather than as not empty.
  std::filesystem::create_directories(configPath() + "/kept");
  Status err = removeSession(configPath());
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "remove " + configPath() + ": is a directory");
  EXPECT_TRUE(test::fileExists(configPath() + "/kept"));
}

// Only the temporary-directory form of the path is held to the shared
// directory's rules; a home directory may be as open as its owner likes.
TEST(SessionPlace, SharedRulesFollowThePathsForm) {
  test::TempDir dir;
  Session s;
  s.Server = "https://b.example";
  s.Token = "t";
  s.ExpiresAt = 4102444800;
  // An empty home gives the temporary form. Both paths lie under the same scratch directory, so
  // only their form differs.
  const std::string shared = configPathFor("", dir.path);
  const std::string home = configPathFor(dir.path, "");
  for (const std::string& path : {shared, home}) {
    SCOPED_TRACE(path);
    const std::string sessionDir = path.substr(0, path.rfind('/'));
    ASSERT_FALSE(saveSession(path, s));
    // This has to follow the save, which creates the directory closed to others. Mode 0777 must
    // then fail the shared form and pass the home form.
    chmod(sessionDir.c_str(), 0777);
    Session back;
    Status err = loadSession(path, &back);
    if (path == shared) {
      ASSERT_TRUE(err);
      EXPECT_EQ(message(*err), "session directory " + sessionDir +
                                   " is not safe to use: other users can "
                                   "write to it (mode 0777); remove it or "
                                   "set HOME");
    } else {
      EXPECT_FALSE(err) << message(*err);
    }
    chmod(sessionDir.c_str(), 0700);
  }
}

}  // namespace
}  // namespace kst
