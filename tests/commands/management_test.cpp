/*
 * Runs the management set command, which saves a management address for a device. A run first asks
 * the broker for the session, picks the target from the current list, and posts its device ID with
 * the address. The broker's answer decides both the message and the session file: a refusal or an
 * empty target list leaves the file alone, and a filled list replaces the saved targets.
 * Comparisons of the file are made against a copy taken after a refresh.
 */
#include "commands/management.h"

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "reply_table.h"

namespace kst::test {
namespace {

using testbroker::Reply;

// Only the device ID and the lab folder decide which targets qualify.
const char* kTargets[] = {
    R"({"id":"t-fw","device_id":"d-fw","name":"fw1","lab":"/Shared/"})",
    R"({"id":"t-lower","device_id":"d-lower","name":"lower","lab":"/shared/x"})",
    R"({"id":"t-short","device_id":"d-short","name":"short","lab":"/Shared"})",
    R"({"id":"t-nodev","device_id":"","name":"nodev","lab":"/Shared/a.unl"})",
    R"({"id":"t-deep","device_id":"d-deep","name":"deep","lab":"/Shared/x/y.unl"})",
};

// Targets are registered before the login, so the saved session lists them from the start and each
// test begins logged in.
class ManagementTest : public BrokerTest {
 protected:
  ManagementTest() {
    for (const char* t : kTargets) broker().addTarget(t, 0);
    login();
  }

  RunResult set(std::vector<std::string> flags) {
    // The two words go in front of the flags because the subcommand must directly follow
    // "management".
    flags.insert(flags.begin(), {"management", "set"});
    return run(flags);
  }
};

TEST_F(ManagementTest, SubcommandWord) {
  const std::string choose =
      "kst-connect: choose the management command: set\n";
  // Only the argument right after "management" is taken as the subcommand. A flag in that place is
  // refused even when "set" comes later, and "sets" shows that a longer word does not match.
  const std::vector<std::string> refused[] = {
      {"management"},
      {"management", "list"},
      {"management", "--target", "t-fw", "set"},
      {"management", "--json", "set", "--target", "t-fw"},
      {"management", "sets"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, choose);
  }
  // The word is trimmed and its case ignored, unlike target IDs, where "T-FW" does not match
  // "t-fw".
  for (const char* word : {"SET", " Set\n"}) {
    SCOPED_TRACE(word);
    RunResult r =
        run({"management", word, "--target", "t-fw", "--address", "10.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Management address saved for fw1.\n");
  }
}

TEST_F(ManagementTest, RequestAndOutput) {
  const std::size_t before = broker().requests().size();
  RunResult r = set({"--target", " t-fw\n", "--address", " <10.0.0.1>& "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Management address saved for fw1.\n");
  auto reqs = requestsSince(before);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1/direct-access");
  // The body names the device, not the target, so "t-fw" is sent as "d-fw".
  EXPECT_EQ(reqs[1].body,
            R"({"address":"\u003c10.0.0.1\u003e\u0026","device_id":"d-fw"})");
  EXPECT_EQ(reqs[1].header("authorization"), reqs[0].header("authorization"));
  EXPECT_EQ(reqs[1].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");

  // A blank address is sent empty; the broker judges it.
  broker().reply("POST", "/v1/direct-access",
                 Reply{400, R"({"ok":false,"error":"direct_access_invalid"})"});
  r = set({"--target", "t-deep", "--address", "   "});
  EXPECT_EQ(r.err, "kst-connect: enter a private IPv4 management address\n");
  EXPECT_EQ(broker().requests().back().body,
            R"({"address":"","device_id":"d-deep"})");
}

TEST_F(ManagementTest, OnlyDevicesInTheSharedFolder) {
  const std::string refused =
      "kst-connect: choose a running Palo Alto or FortiGate device in Shared\n";
  const std::size_t before = broker().requests().size();
  // Each ID fails for its own reason: the folder's case differs, the folder lacks its closing
  // slash, the device ID is empty, the target ID's case differs, or no such target is listed. An
  // empty ID gets the same message.
  for (const char* id :
       {"t-lower", "t-short", "t-nodev", "T-FW", "t-gone", ""}) {
    SCOPED_TRACE(id);
    RunResult r = set({"--target", id, "--address", "10.0.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
  // The refusal is made locally, so nothing is posted for these IDs.
  for (const auto& req : requestsSince(before)) {
    EXPECT_EQ(req.target, "/v1/session");
  }
  // The folder need only begin with "/Shared/". The bare folder passes, and so does a lab nested
  // deeper, as in "/Shared/x/y.unl".
  for (const char* id : {"t-fw", "t-deep"}) {
    SCOPED_TRACE(id);
    RunResult r = set({"--target", id, "--address", "10.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(ManagementTest, BrokerRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;
  };
  // The fallback for a refusal whose code is unknown or absent. A known code wins over the status
  // and over ok, so a 500 that says ok still gets the scope message when it carries that code.
  const std::string unavailable =
      "Shared firewall management access is temporarily unavailable";
  // clang-format off
  const Case cases[] = {
      // status, body, error line message
      {200, R"({"ok":false,"error":"session_expired"})",
       "session expired; run kst-connect login"},
      {400, R"({"ok":false,"error":"direct_access_invalid"})",
       "enter a private IPv4 management address"},
      {403,
       R"({"ok":false,"error":"direct_access_scope_denied",)"
       R"("targets":[{"id":"t-new","device_id":"d-new"}]})",
       "management address setup is limited to a running Shared firewall"},
      {500, R"({"ok":true,"error":"direct_access_scope_denied"})",
       "management address setup is limited to a running Shared firewall"},
      {400, R"({"ok":false,"error":"routed_access_invalid"})", unavailable},
      {200, R"({"ok":false})", unavailable},
      {500, R"({"ok":true})", unavailable},
      {502, "<html>Bad Gateway</html>", "broker returned an invalid response"},
      {200, R"({"ok":true,"targets":"none"})",
       "broker returned an invalid response"},
  };
  // clang-format on
  ASSERT_EQ(run({"targets"}).status, 0);
  // Taken after a plain targets run, so the file already has the form a refresh leaves. Each run
  // below refreshes again before it posts, and a copy from straight after login might differ for
  // that reason alone.
  const std::string refreshed = readFile(sessionFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    broker().reply("POST", "/v1/direct-access", Reply{c.status, c.body});
    for (bool json : {false, true}) {
      std::vector<std::string> flags = {"--target", "t-fw", "--address", "x"};
      if (json) flags.push_back("--json");
      RunResult r = set(flags);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
      // A refusal must not touch the saved targets, even when its body carries a list, as the 403
      // case does with "t-new".
      EXPECT_EQ(readFile(sessionFile()), refreshed);
    }
  }
}

// Success needs ok together with a 2xx status, and then a code is ignored, as in the 201 row. In
// the remaining rows the code is compared exactly, so "Direct_Access_Invalid" falls to the general
// message, as does a 300 that says ok.
TEST(ManagementReply, StatusAndCodeToMessage) {
  const std::string expired = "session expired; run kst-connect login";
  const std::string invalid = "enter a private IPv4 management address";
  const std::string scope =
      "management address setup is limited to a running Shared firewall";
  const std::string unavailable =
      "Shared firewall management access is temporarily unavailable";
  // clang-format off
  expectReplyMessages<routedResponse>(
      managementReplyError,
      {
          // status ok     error code                    message
          {200,     true,  "",                           ""},
          {201,     true,  "direct_access_invalid",      ""},
          {200,     false, "session_expired",            expired},
          {400,     false, "direct_access_invalid",      invalid},
          {403,     false, "direct_access_scope_denied", scope},
          {500,     true,  "direct_access_scope_denied", scope},
          {400,     false, "routed_access_invalid",      unavailable},
          {400,     false, "Direct_Access_Invalid",      unavailable},
          {200,     false, "",                           unavailable},
          {500,     true,  "",                           unavailable},
          {300,     true,  "",                           unavailable},
      });
  // clang-format on
}

TEST_F(ManagementTest, SessionFileAndJSONFollowTheReply) {
  RunResult r = run({"targets"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string refreshed = readFile(sessionFile());

  // An empty list counts as no list. The saved targets stay, and the output leaves out targets,
  // the false removed flag and the unknown key, so only ok remains.
  broker().reply(
      "POST", "/v1/direct-access",
      Reply{201, R"({"ok":true,"targets":[],"removed":false,"x":1})"});
  r = set({"--target", "t-fw", "--address", "10.0.0.1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(readFile(sessionFile()), refreshed);

  // This list is not empty, so it replaces the saved targets as a whole. In the output the empty
  // interfaces list and the unknown key are dropped, while absent text fields such as lab_id
  // appear as empty strings.
  broker().reply(
      "POST", "/v1/direct-access",
      Reply{200, R"({"ok":true,"error":"","targets":[{"id":"t-new",)"
                 R"("device_id":"d-new","name":"fresh","lab":"/Shared/n",)"
                 R"("interfaces":[],"extra":true}]})"});
  r = set({"--target", "t-fw", "--address", "10.0.0.1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"ok":true,"targets":[{"id":"t-new","device_id":"d-new",)"
            R"("lab_id":"","name":"fresh","lab":"/Shared/n","template":"",)"
            R"("kind":"","protocol":"","node_number":""}]})"
            "\n");
  const std::string file = readFile(sessionFile());
  EXPECT_NE(file.find("\"id\": \"t-new\""), std::string::npos) << file;
  // The new list is not merged with the old one: the run found t-fw in the refreshed list, yet no
  // trace of it may be left in the file.
  EXPECT_EQ(file.find("t-fw"), std::string::npos) << file;
  // Compares what lies before the targets, and the next check what lies from the labs onward, so
  // together they show that only the target list changed.
  EXPECT_EQ(file.substr(0, file.find("\"targets\"")),
            refreshed.substr(0, refreshed.find("\"targets\"")));
  EXPECT_EQ(file.substr(file.find("\"labs\"")),
            refreshed.substr(refreshed.find("\"labs\"")));

  // Text mode names the target found before the list was replaced.
  r = set({"--target", "t-fw", "--address", "10.0.0.1"});
  // The file listed only t-new when this run began. The target is still found because the session
  // request brings the broker's own list again.
  EXPECT_EQ(r.out, "Management address saved for fw1.\n");
}

}  // namespace
}  // namespace kst::test
