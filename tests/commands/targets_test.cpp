/*
 * Runs the targets and revoke commands against a test broker and checks the printed output, the
 * requests that arrived and the session file left behind. Most tests log in first, which writes
 * the session file, and then may set a canned reply for one method and path in place of the
 * broker's own answer. The session file carries over from one command to the next within a test,
 * so the order of the runs matters. The last suite repeats login and targets over TLS.
 */
#include "commands/targets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "broker_fixture.h"

namespace kst::test {
namespace {

using testbroker::Reply;

class TargetsTest : public BrokerTest {};

TEST_F(TargetsTest, TargetsRefreshesAndPrints) {
  broker().addTarget(kTargetSSH, 0);
  broker().addTarget(kTargetGateway, 0);
  broker().addLab(kLab, kLab);
  login();
  // Marks where login's requests end, so that exactly one request can be charged to the targets
  // command.
  const std::size_t before = broker().requests().size();

  RunResult r = run({"targets", "ignored", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Columns are separated by tabs, and a target printed without a node number shows "node -" so
  // that the column count stays the same.
  EXPECT_EQ(r.out,
            "t-ssh\tsrv1\tssh\tnode 3\t/Shared/lab1.unl\tlinux\n"
            "t-gw\tgw\teve-console\tnode -\t/Shared/lab1.unl\tvyos\n");
  auto reqs = requestsSince(before);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/session");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(reqs[0].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(reqs[0].hasHeader("content-type"));
  EXPECT_FALSE(reqs[0].hasHeader("accept"));

  r = run({"targets", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"ok":true,"username":"alice","expires_at":)", 0),
            0u);
  EXPECT_NE(r.out.find(R"("labs":[{"id":"l1","name":"lab1","node_count":4,)"),
            std::string::npos);
}

// The body is decoded before the status is judged: a 500 with HTML is an invalid response, while a
// 500 with readable JSON reads as an expired session. Only status 200 together with "ok":true
// passes, so 201 fails too. A value of the wrong type, such as "soon" for expires_at, counts as
// undecodable.
TEST_F(TargetsTest, ReplyRules) {
  login();
  struct Case {
    int status;
    std::string body;
    std::string wantErr;
  };
  const std::string expired = "session expired; run kst-connect login";
  const Case cases[] = {
      {201, R"({"ok":true,"expires_at":4102444800})", expired},
      {500, R"({"ok":true})", expired},
      {200, R"({"ok":false})", expired},
      {500, "<html>oops</html>", "broker returned an invalid response"},
      {200, R"({"ok":true,"expires_at":"soon"})",
       "broker returned an invalid response"},
  };
  // One snapshot serves all cases, because no refused reply may change a byte of the file.
  const std::string saved = readFile(sessionFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    broker().reply("GET", "/v1/session", Reply{c.status, c.body});
    RunResult r = run({"targets"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    EXPECT_EQ(readFile(sessionFile()), saved);
  }
}

TEST_F(TargetsTest, MinimalReplyKeepsNameAndTokenButEmptiesLists) {
  broker().addTarget(kTargetSSH, 0);
  login();
  // An empty username does not replace the stored one and a token in the reply is ignored, but a
  // missing expiry or list does overwrite: it is saved as 0 or null.
  broker().reply("GET", "/v1/session",
                 Reply{200, R"({"ok":true,"username":"","token":"other"})"});
  RunResult r = run({"targets"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No running lab targets are available.\n");
  const std::string file = readFile(sessionFile());
  EXPECT_NE(file.find("\"username\": \"alice\""), std::string::npos);
  EXPECT_EQ(file.find("other"), std::string::npos);
  EXPECT_NE(
      file.find("\"expires_at\": 0,\n  \"targets\": null,\n  \"labs\": null"),
      std::string::npos)
      << file;
  // The canned reply would still succeed, so this error comes from the expiry of 0 that the
  // previous run stored.
  r = run({"targets"});
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");

  login();
  broker().reply(
      "GET", "/v1/session",
      Reply{200, R"({"ok":true,"username":"bob","expires_at":4102444800})"});
  r = run({"targets", "--json"});
  // Lists missing from the reply are left out of the JSON rather than printed as null or empty.
  EXPECT_EQ(r.out, R"({"ok":true,"username":"bob","expires_at":4102444800})"
                   "\n");
}

TEST_F(TargetsTest, ServerOverrideIsKeptOnlyAfterASuccessfulRefresh) {
  login();
  const std::string original = broker().url();
  testbroker::TestBroker other;
  other.reply("GET", "/v1/session",
              Reply{200, R"({"ok":true,"expires_at":4102444800})"});

  // Surrounding spaces and all trailing slashes are trimmed before the address is used and saved.
  RunResult r = run({"targets", "--server", " " + other.url() + "/// "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(sessionFile()).find("\"server\": \"" + other.url() + "\""),
            std::string::npos);

  other.reply("GET", "/v1/session", Reply{401, R"({"ok":false})"});
  // The session now points at the other broker; this run moves it back, so the refused override
  // after it has a known address to leave in place.
  r = run({"targets", "--server", original});
  EXPECT_EQ(r.status, 0) << r.err;  // the original broker still knows alice
  r = run({"targets", "--server", other.url()});
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
  EXPECT_NE(readFile(sessionFile()).find("\"server\": \"" + original + "\""),
            std::string::npos);

  // A value of only spaces is empty once trimmed and gets the "required" message, not the one
  // about the scheme.
  r = run({"targets", "--server", "   "});
  EXPECT_EQ(r.err, "kst-connect: server URL is required\n");
  r = run({"targets", "--server", "ftp://x"});
  EXPECT_EQ(r.err, "kst-connect: server URL must be an http or https URL\n");
}

// Both the session and the URL are wrong here; the missing session is the one reported.
TEST_F(TargetsTest, SessionErrorsComeBeforeTheServerFlag) {
  RunResult r = run({"targets", "--server", "ftp://x"});
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(TargetsTest, Revoke) {
  login();
  RunResult r = run({"revoke"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local session revoked.\n");
  EXPECT_FALSE(fileExists(sessionFile()));
  auto reqs = broker().requests();
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/v1/session/revoke");
  EXPECT_FALSE(reqs.back().hasHeader("content-type"));
  EXPECT_EQ(reqs.back().body, "");

  r = run({"revoke"});
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");

  login();
  // Even another success code is refused, and the session file stays, which lets the next revoke
  // run without a new login.
  broker().reply("POST", "/v1/session/revoke", Reply{204, ""});
  r = run({"revoke", "--json"});
  EXPECT_EQ(r.err, "kst-connect: broker rejected the revoke request\n");
  EXPECT_TRUE(fileExists(sessionFile()));

  // The body plays no part in the outcome: status 200 is enough, and the JSON printed is the
  // client's own.
  broker().reply("POST", "/v1/session/revoke", Reply{200, "not json at all"});
  r = run({"revoke", "--json"});
  EXPECT_EQ(r.out, R"({"ok":true,"revoked":true})"
                   "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(RevokeReply, OnlyStatus200IsAccepted) {
  const std::string rejected = "broker rejected the revoke request";
  const std::pair<int, std::string> cases[] = {
      {200, ""},       {201, rejected}, {204, rejected},
      {401, rejected}, {500, rejected},
  };
  for (const auto& [status, wantErr] : cases) {
    SCOPED_TRACE(status);
    const Status err = revokeReplyError(status);
    // A Status holds a value only on failure, so an empty string in the table stands for
    // acceptance.
    EXPECT_EQ(err ? message(*err) : "", wantErr);
  }
}

TEST_F(TargetsTest, ExpiredSessionIsNotSent) {
  // Written by hand with an expiry far in the past; both commands must stop at the stored time,
  // before any request.
  writeFile(sessionFile(), "{\"server\":\"" + broker().url() +
                               "\",\"token\":\"t\",\"expires_at\":1}");
  for (const char* cmd : {"targets", "revoke"}) {
    RunResult r = run({cmd});
    EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
  }
  EXPECT_TRUE(broker().requests().empty());
}

class TlsTargetsTest : public BrokerTest {
 protected:
  // The argument makes the fixture's broker serve TLS.
  TlsTargetsTest() : BrokerTest(true) {}
};

TEST_F(TlsTargetsTest, LoginAndTargetsOverVerifiedTLS) {
  broker().addTarget(kTargetSSH, 0);
  login();
  RunResult r = run({"targets"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("t-ssh\t", 0), 0u);

  // Without the test CA as a trust root the same broker is refused.
  RunOptions o = options();
  // The session file is still valid, so the trust roots are all that differs from the run above.
  // SSL_CERT_DIR is redirected as well, to keep the system's own certificates out of the check.
  o.env.erase("SSL_CERT_FILE");
  o.env["SSL_CERT_DIR"] = home();
  r = runBinary({"targets"}, o);
  EXPECT_EQ(r.err,
            "kst-connect: could not reach the Kestrova Connect broker\n");
}

}  // namespace
}  // namespace kst::test
