// Broker HTTP replies that break off, are not HTTP at all, never end or
// trickle in, against the built binary: each command gives its own message,
// and a failed call leaves the session file as it was.
#include <gtest/gtest.h>

#include <chrono>

#include "broker_fixture.h"

namespace kst::test {
namespace {

using testbroker::Reply;
using Clock = std::chrono::steady_clock;

const std::string kValidSession = R"({"ok":true,"expires_at":4102444800})";
const std::string kCredentials = R"({"username":"alice","password":"secret"})";

Reply cutShort(const std::string& body) {
  Reply r{200, body};
  r.announcedLength = 4096;
  return r;
}

// Bytes of another protocol where the status line should be.
Reply garbage() {
  static constexpr char kNoise[] = "\x16\x03\x01\x02\x00\x01\xfc junk\r\n\r\n";
  Reply r;
  r.body = std::string(kNoise, sizeof kNoise - 1);
  r.raw = true;
  return r;
}

// A JSON array that is opened and never closed: the body, then the fill
// over and over.
Reply endlessArray(const std::string& body, const std::string& element) {
  Reply r{200, body};
  r.endless = true;
  for (int i = 0; i < 1000; ++i) r.endlessFill += element + ",";
  return r;
}

class BrokerReplyFaultTest : public BrokerTest {
 protected:
  BrokerReplyFaultTest() {
    broker().addTarget(kTargetSSH, 0);
    broker().addLab(kLab, kLab);
    login();
  }

  std::string sessionDir() const {
    return sessionFile().substr(0, sessionFile().rfind('/'));
  }
};

TEST_F(BrokerReplyFaultTest, CutOrGarbledReplies) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    Reply reply;
    std::string wantErr;  // "" : success
    std::string wantOut;
  };
  const std::string invalid = "broker returned an invalid response";
  const std::string unreachable = "could not reach the Kestrova Connect broker";
  const std::string lab = R"({"ok":true,"lab":{"id":"l1","name":"lab1"}})";
  const std::vector<Case> cases = {
      // args                 call                    reply
      {{"targets"},
       "GET",
       "/v1/session",
       cutShort(R"({"ok":true,"expires_)"),
       invalid,
       ""},
      // Reading stops at the end of the value, before the cut.
      {{"targets"},
       "GET",
       "/v1/session",
       cutShort(kValidSession),
       "",
       "No running lab targets are available.\n"},
      {{"targets"}, "GET", "/v1/session", garbage(), unreachable, ""},
      {{"lab", "--lab", "l1"},
       "GET",
       "/v1/labs/l1",
       cutShort(lab.substr(0, 30)),
       "broker returned an invalid lab topology",
       ""},
      {{"lab", "--lab", "l1"},
       "GET",
       "/v1/labs/l1",
       garbage(),
       unreachable,
       ""},
      {{"routed", "list"},
       "GET",
       "/v1/routed-access",
       cutShort(R"({"ok":true,"routes":[{"devi)"),
       invalid,
       ""},
      {{"login", "--json", "--server", broker().url()},
       "POST",
       "/v1/session",
       cutShort(R"({"ok":true,"token":"t2","exp)"),
       invalid,
       ""},
      {{"login", "--json", "--server", broker().url()},
       "POST",
       "/v1/session",
       garbage(),
       unreachable,
       ""},
      {{"revoke"}, "POST", "/v1/session/revoke", garbage(), unreachable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " for " + c.args[0]);
    const std::string saved = readFile(sessionFile());
    broker().clearReplies();
    broker().reply(c.method, c.path, c.reply);
    RunResult r = run(c.args, c.args[0] == "login" ? kCredentials : "");
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.wantOut);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    if (c.args[0] == "targets" || c.args[0] == "login" ||
        c.args[0] == "revoke") {
      EXPECT_EQ(readFile(sessionFile()), saved);
    }
    EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
  }

  // The revoke reply's body is never read: a cut one is still a revoke.
  broker().clearReplies();
  broker().reply("POST", "/v1/session/revoke", cutShort("{"));
  RunResult r = run({"revoke"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local session revoked.\n");
  EXPECT_FALSE(fileExists(sessionFile()));
}

TEST_F(BrokerReplyFaultTest, EndlessLabReplyStopsAtTheByteLimit) {
  broker().reply("GET", "/v1/labs/l1",
                 endlessArray(R"({"ok":true,"lab":{"id":"l1","nodes":[)",
                              R"({"id":"n","name":"node"})"));
  const auto start = Clock::now();
  RunResult r = run({"lab", "--lab", "l1", "--json"});
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid lab topology\n");
  EXPECT_LT(took, 10) << "stopped by the time-out, not by the limit";
}

// Other replies have a ceiling of their own: an endless array fails long
// before the time-out, with the previous session intact.
TEST_F(BrokerReplyFaultTest, EndlessTargetsReplyStopsAtTheCeiling) {
  const std::string saved = readFile(sessionFile());
  broker().reply("GET", "/v1/session",
                 endlessArray(R"({"ok":true,"targets":[)", R"({"id":"t"})"));
  const auto start = Clock::now();
  RunResult r = run({"targets"});
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
  EXPECT_LT(took, 10) << "stopped by the time-out, not by the ceiling";
  EXPECT_EQ(readFile(sessionFile()), saved);
  EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
}

// A reply that trickles a byte a second is stopped by the 15 s request
// time-out.
TEST_F(BrokerReplyFaultTest, TricklingReplyFailsAtTheTimeOut) {
  if (skipSlow()) GTEST_SKIP() << "slow: 15 s";
  const std::string saved = readFile(sessionFile());
  Reply trickle{200, R"({"ok":true,"token":"t2","expires_at":4102444800})"};
  trickle.trickleBytesPerSecond = 1;
  broker().reply("POST", "/v1/session", trickle);
  const auto start = Clock::now();
  RunResult r = run({"login", "--json", "--server", broker().url()},
                    kCredentials);
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid response\n");
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 25);
  EXPECT_EQ(readFile(sessionFile()), saved);
  EXPECT_TRUE(sessionTemporaries(sessionDir()).empty());
}

}  // namespace
}  // namespace kst::test
