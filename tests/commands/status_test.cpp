// The status command reads the stored session and never the broker: its
// line, its JSON, and the session file's own errors.
#include "commands/status.h"

#include <gtest/gtest.h>

#include <string>

#include "broker_fixture.h"
#include "session/session_store.h"

namespace kst::test {
namespace {

// The clock is passed in as 1000 and the expiry text as "T", so the result depends on neither the
// real time nor the time zone. Time left is cut, not rounded, to its two largest units: 2 * 3600 +
// 13 * 60 + 59 seconds gives "2h 13m" and drops the 59, and three days, four hours and a second
// gives "3d 4h". One is the only count that takes the singular.
TEST(StatusLine, TimeLeftAndCounts) {
  struct Case {
    std::int64_t left;
    std::size_t targets, labs;
    std::string user, want;
  };
  // clang-format off
  const Case cases[] = {
      // seconds left     targets labs user     line after "Logged in to S"
      {2 * 3600 + 13 * 60 + 59, 4, 2, "alice", " as alice until T (2h 13m left); 4 running targets, 2 labs."},
      {13 * 60,           1,      1,   "",      " until T (13m left); 1 running target, 1 lab."},
      {59,                0,      0,   "bob",   " as bob until T (less than a minute left); 0 running targets, 0 labs."},
      {3 * 86400 + 4 * 3600 + 1, 2, 0, "bob",   " as bob until T (3d 4h left); 2 running targets, 0 labs."},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Session s;
    s.Server = "S";
    s.Username = c.user;
    s.ExpiresAt = 1000 + c.left;
    s.Targets = std::vector<Target>(c.targets);
    // With zero labs the field stays as constructed, and the line must still say "0 labs".
    if (c.labs > 0) s.Labs = std::vector<Lab>(c.labs);
    EXPECT_EQ(statusLine(s, 1000, "T"), "Logged in to S" + c.want + "\n");
  }
}

class StatusTest : public BrokerTest {};

// No request reaches the broker: the answer is the stored session's.
TEST_F(StatusTest, ShowsTheStoredSessionWithoutAskingTheBroker) {
  broker().addTarget(targetJSON("gw1", "eve-console", "telnet"), 1);
  login();
  // Counted after login, whose own requests must not be mistaken for ones made by status.
  const std::size_t seen = broker().requests().size();
  RunOptions o = options();
  // Fixes the zone name that the printed expiry is searched for below.
  o.env["TZ"] = "UTC";
  RunResult r = runBinary({"status"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("Logged in to " + broker().url() + " as alice until "))
      << r.out;
  EXPECT_NE(r.out.find(" UTC ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" left); 1 running target, 0 labs.\n")) << r.out;

  r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Session stored;
  ASSERT_FALSE(loadSession(sessionFile(), &stored));
  // The expiry differs from run to run, so it is read back from the session file; the rest, key
  // order included, is compared exactly.
  EXPECT_EQ(r.out, R"({"ok":true,"server":")" + broker().url() +
                       R"(","username":"alice","expires_at":)" +
                       std::to_string(stored.ExpiresAt) +
                       R"(,"target_count":1})" + "\n");
  EXPECT_EQ(broker().requests().size(), seen);
}

TEST_F(StatusTest, NoSessionOrAnExpiredOne) {
  RunResult r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: not logged in; run kst-connect login\n");

  Session expired;
  expired.Server = broker().url();
  expired.Token = "t";
  expired.ExpiresAt = 1;
  ASSERT_FALSE(saveSession(sessionFile(), expired));
  // Even with --json the failure is plain text on stderr, and stdout stays empty.
  r = run({"status", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
}

}  // namespace
}  // namespace kst::test
