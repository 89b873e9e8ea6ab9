// The session a command starts from: what a refresh reply means, the order
// of the checks before the broker is asked, the result record, and what a
// reply's target list does to the stored session.
#include "session/session.h"

#include <gtest/gtest.h>

#include <string>

#include "reply_table.h"
#include "session/session_store.h"
#include "support.h"

namespace kst {
namespace {

TEST(RefreshReply, OnlyStatus200WithOKIsAccepted) {
  const std::string expired = "session expired; run kst-connect login";
  // clang-format off
  test::expectReplyMessages<sessionResponse>(
      refreshReplyError,
      {
          // status ok     error code          message
          {200,     true,  "",                 ""},
          {200,     true,  "session_expired",  ""},
          {201,     true,  "",                 expired},
          {500,     true,  "",                 expired},
          {200,     false, "",                 expired},
          {401,     false, "invalid_account",  expired},
      });
  // clang-format on
}

// The stored session is judged before the --server flag and before any
// request: neither case reaches a broker (there is none).
TEST(CurrentSession, FileErrorsComeFirst) {
  test::TempDir dir;
  const std::string path = configPathFor(dir.path, "");
  Session s;
  Status err = currentSession(path, &s, "ftp://x");
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "not logged in; run kst-connect login");

  Session expired;
  expired.Server = "http://127.0.0.1:1";
  expired.Token = "t";
  expired.ExpiresAt = 1;
  ASSERT_FALSE(saveSession(path, expired));
  err = currentSession(path, &s, "ftp://x");
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "session expired; run kst-connect login");
}

TEST(SessionResult, CarriesNameExpiryAndLists) {
  Session s;
  s.Username = "alice";
  s.ExpiresAt = 42;
  s.Token = "t";
  EXPECT_EQ(encodeJSON(sessionResult(s), JsonFormat{false, false}),
            R"({"ok":true,"username":"alice","expires_at":42})");
  Target t;
  t.ID = "t1";
  s.Targets = std::vector<Target>{t};
  const commandResponse r = sessionResult(s);
  ASSERT_EQ(r.Targets.size(), 1u);
  EXPECT_EQ(r.Targets[0].ID, "t1");
  EXPECT_TRUE(r.Labs.empty());
}

TEST(SaveReplyTargets, OnlyAListWithTargetsReplacesTheStoredOne) {
  test::TempDir dir;
  const std::string path = configPathFor(dir.path, "");
  Target old, fresh;
  old.ID = "t-old";
  fresh.ID = "t-new";
  struct Case {
    const char* name;
    NullableList<Target> replied;
    std::string wantID;
  };
  // clang-format off
  const Case cases[] = {
      // name       reply's targets                     kept
      {"absent",    std::nullopt,                       "t-old"},
      {"empty",     std::vector<Target>{},              "t-old"},
      {"listed",    std::vector<Target>{fresh},         "t-new"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Server = "https://b.example";
    s.Token = "t";
    s.ExpiresAt = 4102444800;
    s.Targets = std::vector<Target>{old};
    ASSERT_FALSE(saveSession(path, s));
    routedResponse reply;
    reply.Targets = c.replied;
    ASSERT_FALSE(saveReplyTargets(path, &s, reply));
    Session stored;
    ASSERT_FALSE(loadSession(path, &stored));
    ASSERT_TRUE(stored.Targets && stored.Targets->size() == 1);
    EXPECT_EQ((*stored.Targets)[0].ID, c.wantID);
    EXPECT_EQ((*s.Targets)[0].ID, c.wantID);
  }
}

}  // namespace
}  // namespace kst
