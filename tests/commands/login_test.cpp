/*
 * Runs the login command with piped JSON credentials and on a pseudo-terminal, and checks the
 * request sent, the output and the saved session file. The server URL and the credentials are
 * checked before anything is sent. The reply is then decoded and judged, and only an accepted one
 * is written to disk. Terminal tests also follow the echo setting, which must be off at the
 * password prompt and on again however the prompt ends. The last test covers moving a session file
 * from its earlier place.
 */
#include "commands/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "broker_fixture.h"
#include "reply_table.h"
#include "session/session_store.h"

namespace kst::test {
namespace {

using testbroker::Reply;

// Leaves the broker without a login, since most tests here make the login themselves and some need
// there to be no request at all.
class LoginTest : public BrokerTest {};

TEST_F(LoginTest, JsonLoginSendsTrimmedCredentialsAndSavesTheSession) {
  // The target and the lab must be registered before the run, because the login reply carries both
  // lists into the output and the session file.
  broker().addTarget(kTargetSSH, 0);
  broker().addLab(kLab, kLab);
  broker().addAccount("a<b", "p w");
  // The two extra slashes must be dropped, as the saved server shows further down. Only the first
  // JSON value on the input counts, so the unknown key and the stray brace after it are ignored.
  RunResult r =
      run({"login", "--json", "--server", broker().url() + "//"},
          R"({"username":"  a<b ","password":" p w ","extra":[1]} {)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(R"({"ok":true,"username":"a<b","expires_at":)", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(R"("targets":[{"id":"t-ssh","device_id":"d-ssh")"),
            std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');

  auto reqs = broker().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/session");
  // Outer blanks are trimmed from both values while the one inside "p w" stays. The keys are
  // sorted, and < is escaped in the request although the command's own output prints it plainly.
  EXPECT_EQ(reqs[0].body, R"({"password":"p w","username":"a\u003cb"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  for (const char* absent :
       {"authorization", "accept", "user-agent", "cookie"}) {
    EXPECT_FALSE(reqs[0].hasHeader(absent)) << absent;
  }

  struct stat st;
  ASSERT_EQ(stat(sessionFile().c_str(), &st), 0);
  // The file holds the session token, so only its owner may read or write it. The mask removes the
  // file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = readFile(sessionFile());
  EXPECT_EQ(file.rfind("{\n  \"server\": \"" + broker().url() +
                           "\",\n"
                           "  \"username\": \"a\\u003cb\",\n  \"token\": \"",
                       0),
            0u)
      << file;
  // node_number closes the last target and labs follows at once, which pins both the key order and
  // the indentation.
  EXPECT_NE(file.find("\"node_number\": \"3\"\n    }\n  ],\n  \"labs\": [\n"),
            std::string::npos);
}

TEST_F(LoginTest, PasswordNeedsATerminal) {
  // The user name may come from a pipe, but reading the password needs a terminal whose echo can
  // be turned off. The command fails there, after ending the prompt's line, and does not use the
  // piped "secret".
  RunResult r = run({"login", "--server", broker().url()}, "alice\nsecret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kestrova username: Kestrova password: \n");
  EXPECT_EQ(r.err, "kst-connect: inappropriate ioctl for device\n");
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(LoginTest, InteractiveLoginHidesThePasswordAndRestoresTheTerminal) {
  broker().addTarget(kTargetSSH, 0);
  broker().addTarget(kTargetGateway, 0);
  PtyRun pty({KST_BINARY, "login", "--server", broker().url()}, options().env);
  ASSERT_TRUE(pty.expect("Kestrova username: "));
  pty.send("alice\n");
  ASSERT_TRUE(pty.expect("Kestrova password: "));
  // Checked as soon as the prompt has appeared: echo has to be off by then, or a fast typist's
  // first characters would show.
  EXPECT_FALSE(pty.echoOn());
  // Each \b removes the X before it, so the typed keys come to "secret", which the request body
  // below confirms.
  pty.send("sX\becreX\bt\n");
  const int status = pty.wait();
  EXPECT_EQ(status, 0) << pty.output();
  EXPECT_TRUE(pty.echoOn());
  const std::string out = pty.output();
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // The terminal turns each newline into \r\n. The empty rest of the prompt line shows that not
  // even a mask was printed for the typed keys.
  EXPECT_NE(
      out.find("Kestrova password: \r\nLogged in. 2 running target(s) "
               "available.\r\n"
               "t-ssh\tsrv1\tssh\tnode 3\t/Shared/lab1.unl\tlinux\r\n"
               "t-gw\tgw\teve-console\tnode -\t/Shared/lab1.unl\tvyos\r\n"),
      std::string::npos)
      << out;
  auto reqs = broker().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"password":"secret","username":"alice"})");
}

TEST_F(LoginTest, PasswordPromptEndingsRestoreTheTerminal) {
  // One way for the password prompt to end without a password, and the exit status and error it
  // must give.
  struct Case {
    const char* name;
    std::string typed;  // at the password prompt
    int wantStatus;
    std::string wantErr;  // found in the output; "" for none
  };
  // clang-format off
  const Case cases[] = {
      // name          typed    status        error line
      {"interrupt",    "\x03",  128 + SIGINT, ""},
      {"blank line",   "   \n", 1,            "password is required"},
      {"end of input", "\x04",  1,            "EOF"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRun pty({KST_BINARY, "login", "--server", broker().url()},
               options().env);
    ASSERT_TRUE(pty.expect("Kestrova username: "));
    pty.send("alice\n");
    ASSERT_TRUE(pty.expect("Kestrova password: "));
    EXPECT_FALSE(pty.echoOn());
    pty.send(c.typed);
    // An interrupt must be reported as 128 plus the signal number, 130 for SIGINT, while the other
    // two endings are ordinary errors with status 1.
    EXPECT_EQ(pty.wait(), c.wantStatus);
    // Without this the user's shell would be left not showing what is typed, and an interrupt is
    // the ending where that is easiest to miss.
    EXPECT_TRUE(pty.echoOn());
    if (!c.wantErr.empty()) {
      EXPECT_NE(pty.output().find("kst-connect: " + c.wantErr),
                std::string::npos)
          << pty.output();
    }
  }
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(LoginTest, RepliesAndTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // "" for success
  };
  // The table shows the order of the checks. A body that cannot be decoded is invalid whatever its
  // status, and so is an expiry of 1.5 or a missing closing brace. Then invalid_account is enough
  // for the rejected message, even with status 200. An empty token or a 302 falls to the general
  // failure. Keys match in any case, and text after the first value is ignored.
  const std::string rejected = "Kestrova account or password was rejected";
  const std::string failed = "Kestrova Connect login failed";
  const std::string invalid = "broker returned an invalid response";
  // clang-format off
  const Case cases[] = {
      // status  body                                           message
      {201, R"({"ok":true,"token":"t","expires_at":4102444800})", ""},
      {200, R"({"OK":true,"Token":"t"} trailing <html>)", ""},
      {200, R"({"ok":true,"token":""})", failed},
      {401, R"({"ok":false,"error":"invalid_account"})", rejected},
      {200, R"({"ok":false,"error":"invalid_account"})", rejected},
      {401, R"({"ok":false,"error":"locked"})", failed},
      {500, R"({"ok":false})", failed},
      {302, R"({"ok":true,"token":"t"})", failed},
      {502, "<html>bad gateway</html>", invalid},
      {200, "", invalid},
      {200, R"({"ok":true,"token":"t","expires_at":1.5})", invalid},
      {200, R"({"ok":true,"token":"t")", invalid},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Reply reply{c.status, c.body};
    if (c.body.rfind("<html>", 0) == 0) reply.contentType = "text/html";
    broker().reply("POST", "/v1/session", reply);
    // An earlier case may have saved a session. If it stayed, the check that a failed login writes
    // no file would fail for the wrong reason.
    std::remove(sessionFile().c_str());
    RunResult r = run({"login", "--json", "--server", broker().url()},
                      R"({"username":"alice","password":"secret"})");
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fileExists(sessionFile()));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
      EXPECT_FALSE(fileExists(sessionFile()));
    }
  }
}

// The last column is left out where the token does not matter to the row. The first and fourth
// rows are otherwise alike but differ in result, so a row without it stands for a reply with a
// token. Statuses 200 to 299 can succeed, with 199 and 300 just outside, and a success with a
// token ignores any error code.
TEST(LoginReply, StatusAndCodeToMessage) {
  const std::string rejected = "Kestrova account or password was rejected";
  const std::string failed = "Kestrova Connect login failed";
  // clang-format off
  expectReplyMessages<sessionResponse>(
      loginReplyError,
      {
          // status ok    error code          message    token
          {200,     true,  "",                 ""},
          {201,     true,  "",                 ""},
          {299,     true,  "invalid_account",  ""},
          {200,     true,  "",                 failed,    ""},
          {200,     false, "",                 failed},
          {199,     true,  "",                 failed},
          {300,     true,  "",                 failed},
          {302,     true,  "",                 failed},
          {401,     false, "invalid_account",  rejected,  ""},
          {200,     false, "invalid_account",  rejected},
          {200,     true,  "invalid_account",  rejected,  ""},
          {401,     false, "Invalid_Account",  failed,    ""},
          {401,     false, "locked",           failed,    ""},
          {500,     false, "",                 failed,    ""},
      });
  // clang-format on
}

TEST_F(LoginTest, InputErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    std::string wantErr;
  };
  const std::string url = broker().url();
  // Well-formed JSON with a password of 8200 characters, so that only its length can be the reason
  // for the refusal.
  const std::string tooLong =
      R"({"username":"alice","password":")" + std::string(8200, 'x') + "\"}";
  // clang-format off
  const Case cases[] = {
      {{"login", "--json", "--server", " "}, "{}", "",
       "server URL is required"},
      {{"login", "--json", "--server", "ftp://x"}, "{}", "",
       "server URL must be an http or https URL"},
      {{"login", "--json", "--server", url}, "", "",
       "credentials input was invalid"},
      {{"login", "--json", "--server", url}, "user=alice\n", "",
       "credentials input was invalid"},
      {{"login", "--json", "--server", url}, R"({"username":1})", "",
       "credentials input was invalid"},
      {{"login", "--json", "--server", url}, tooLong, "",
       "credentials input was invalid"},
      {{"login", "--json", "--server", url},
       R"({"username":"alice","password":"   "})", "", "password is required"},
      {{"login", "--json", "--server", url}, R"({})", "",
       "username is required"},
      {{"login", "--server", url}, "\n", "Kestrova username: ",
       "username is required"},
      {{"login", "--server", url}, "", "Kestrova username: ",
       "username is required"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the overlong input out of the failure messages.
    SCOPED_TRACE(c.input.substr(0, 40));
    RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    // Piped JSON prints no prompt, while the interactive form has already printed one when the
    // empty name is refused. The server is judged before the credentials: a blank URL is reported
    // although "{}" lacks a name too.
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
  }
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(LoginTest, UnreachableBroker) {
  const std::string url = broker().url();
  // The URL and the options are gathered while the broker still exists, since broker() has nothing
  // to return after the reset below.
  const RunOptions o = options(R"({"username":"alice","password":"secret"})");
  broker_.reset();  // nothing listens on that port any more
  RunResult r = runBinary({"login", "--json", "--server", url}, o);
  EXPECT_EQ(r.err,
            "kst-connect: could not reach the Kestrova Connect broker\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(LoginTest, UnwritableSessionDirectoryIsWrapped) {
  // A file where the first directory under HOME (Library, .config)
  // should be.
  const std::string below = sessionFile().substr(home().size() + 1);
  // Takes the first part of the session path below HOME. For a path starting with .config/ that is
  // HOME/.config.
  const std::string top = home() + "/" + below.substr(0, below.find('/'));
  // With a plain file in that place the directory cannot be made, and the error has to name this
  // path and say what the command was doing.
  writeFile(top, "");
  RunResult r = run({"login", "--json", "--server", broker().url()},
                    R"({"username":"alice","password":"secret"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: could not save the local session: mkdir " +
                       top + ": not a directory\n");
}

// A Linux user's session from a release that kept it at the macOS place
// goes on working, and is moved to the Linux place by the first command.
TEST_F(LoginTest, SessionAtTheEarlierPlaceIsMovedAndUsed) {
  // On macOS both places are the same, so there would be nothing to move.
  if (kBuiltConfigPlace == ConfigPlace::macOS) {
    GTEST_SKIP() << "macOS builds keep the session where it was";
  }
  login();
  const std::string before = readFile(sessionFile());
  const std::string old =
      home() + "/Library/Application Support/Kestrova/Connect/session.json";
  // A rename does not create directories, so the old location's parents have to exist first.
  std::filesystem::create_directories(std::filesystem::path(old).parent_path());
  // Moving the file, not copying it, leaves the new place empty, so the next command can only find
  // the session at the old one.
  std::filesystem::rename(sessionFile(), old);

  RunResult r = run({"targets", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fileExists(sessionFile()));
  EXPECT_FALSE(fileExists(old));
  // Only the first 20 characters are compared, which reach just into the server URL, because the
  // targets command may write newer lists further down.
  EXPECT_EQ(readFile(sessionFile()).substr(0, 20), before.substr(0, 20));
}

}  // namespace
}  // namespace kst::test
