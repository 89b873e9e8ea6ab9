/*
 * Runs the lab command against a scripted broker and checks its requests, its text and JSON
 * output, and its error lines. A run first asks the broker for the session, looks for the typed ID
 * among the listed labs, and only then fetches that lab's topology. Most tests therefore log in
 * first and then script the topology reply. The mapping from reply to message is also tested
 * directly, without a broker.
 */
#include "commands/lab.h"

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "reply_table.h"

namespace kst::test {
namespace {

using testbroker::Reply;

// 2 * 1024 * 1024 bytes.
constexpr std::size_t kLimit = 2097152;

// Keys out of record order, keys the records lack, and empty values that
// the lab record leaves out.
const char* kTopology =
    R"({"name":"lab<1>&co","id":"l1","running_count":2,"node_count":4,)"
    R"("topology_available":true,"layout_available":false,)"
    R"("folder_segments":[],"folder_path":"","read_only":false,)"
    R"("source":"eve","owner":{"deep":[1,2,{"x":null}]},)"
    R"("links":[{"network_id":"net1","node_id":"n1","label":"x"}],)"
    R"("nodes":[{"id":"n1","name":"r1","template":"vyos","icon":"",)"
    R"("left":10,"top":-20,"running":true,"colour":"red"}],)"
    R"("networks":[{"id":"net1","name":"lan","type":"bridge",)"
    R"("icon":"Cloud.png","hidden":false,"left":0,"top":0}]})";

// Fields come out in the record's order whatever order the broker used: id before name, node_id
// before network_id. Unknown keys such as owner, colour and the link's label are gone, as are the
// empty icon and the false hidden flag, yet left and top stay even at 0. The characters < > & are
// printed as they are, not escaped.
const char* kTopologyOut =
    R"({"ok":true,"lab":{"id":"l1","name":"lab<1>&co","node_count":4,)"
    R"("running_count":2,"topology_available":true,"layout_available":false,)"
    R"("source":"eve","nodes":[{"id":"n1","name":"r1","template":"vyos",)"
    R"("left":10,"top":-20,"running":true}],"networks":[{"id":"net1",)"
    R"("name":"lan","type":"bridge","icon":"Cloud.png","left":0,"top":0}],)"
    R"("links":[{"node_id":"n1","network_id":"net1"}]}})"
    "\n";

// The lab is registered in the constructor, before a test calls login(), so it is already listed
// when the session is made.
class LabTest : public BrokerTest {
 protected:
  LabTest() { broker().addLab(kLab, kTopology); }

  // Runs lab --lab l1 against a scripted topology reply.
  RunResult labWith(Reply reply, bool json = false) {
    broker().reply("GET", "/v1/labs/l1", std::move(reply));
    if (json) return run({"lab", "--lab", "l1", "--json"});
    return run({"lab", "--lab", "l1"});
  }

  // A lab reply of exactly size bytes, padded by a key no record has,
  // followed by text that pushes the body past the limit.
  static std::string paddedReply(std::size_t size) {
    const std::string head =
        R"({"ok":true,"lab":{"name":"big","node_count":7,"running_count":3},)"
        R"("pad":")";
    const std::string tail = R"("})";
    // The size must be at least that of head and tail together, because the subtraction is
    // unsigned and would wrap to a huge count. For kLimit the closing brace is byte 2097152, and
    // the newline and 8192 letters lie beyond it.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail +
           "\n" + std::string(8192, 'z');
  }
};

TEST_F(LabTest, SummaryAndTopology) {
  login();
  // Counted after login, so that the requests examined below are only those of the run itself.
  const std::size_t before = broker().requests().size();
  RunResult r = run({"lab", "--lab", "l1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lab<1>&co\t4 node(s), 2 running\n");
  EXPECT_EQ(r.err, "");
  auto reqs = requestsSince(before);
  // The order is fixed: the session is asked for first, and its lab list decides whether the
  // topology is fetched at all.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/session");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v1/labs/l1");
  EXPECT_EQ(reqs[1].header("authorization"), reqs[0].header("authorization"));
  EXPECT_EQ(reqs[1].header("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));
  EXPECT_EQ(reqs[1].body, "");

  // Read after the first run, so the comparison below covers the JSON run alone.
  const std::string saved = readFile(sessionFile());
  r = run({"lab", "--json", "--lab", "l1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kTopologyOut);
  // The topology is shown, never stored.
  EXPECT_EQ(readFile(sessionFile()), saved);
}

TEST_F(LabTest, LabIDIsRequiredBeforeTheSessionIsRead) {
  // There is no login here. Were the session read first, the missing session would be reported
  // instead of the missing ID.
  for (const char* id : {"", " \t\n"}) {
    RunResult r = run({"lab", "--lab", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: lab ID is required\n");
  }
  RunResult r = run({"lab"});
  EXPECT_EQ(r.err, "kst-connect: lab ID is required\n");
  EXPECT_TRUE(broker().requests().empty());
}

TEST_F(LabTest, OnlyALabListedInThisRunAsTypedIsFetched) {
  login();
  const std::size_t before = broker().requests().size();
  // The typed text is compared with the listed IDs exactly, with no trimming and no case folding.
  // An ID made only of blanks is the one refused earlier, as missing.
  for (const char* id : {" l1", "l1\n", "L1", "l2"}) {
    SCOPED_TRACE(id);
    RunResult r = run({"lab", "--lab", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kst-connect: lab was not found; refresh the lab list and try "
              "again\n");
  }
  // A refused ID stops the run after the session request, so the broker never sees a topology
  // request for it.
  for (const auto& req : requestsSince(before)) {
    EXPECT_EQ(req.target, "/v1/session");
  }
}

TEST_F(LabTest, IDIsTrimmedAndEscapedAsOneSegment) {
  // The listed ID itself has outer blanks, so the typed one must carry them too in order to match.
  // Trimming comes after the match: " a/b c " becomes "a/b c", then the slash turns into %2F and
  // the blank into %20, which keeps the ID a single path segment.
  broker().addLab(R"({"id":" a/b c ","name":"odd"})", "{}");
  login();
  broker().reply(
      "GET", "/v1/labs/a%2Fb%20c",
      Reply{200, R"({"ok":true,"lab":{"name":"odd","node_count":1}})"});
  RunResult r = run({"lab", "--lab", " a/b c "});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reply has no running_count, and a missing number reads as 0.
  EXPECT_EQ(r.out, "odd\t1 node(s), 0 running\n");
  EXPECT_EQ(broker().requests().back().target, "/v1/labs/a%2Fb%20c");
}

TEST_F(LabTest, ReplyLimitOfTwoMebibytes) {
  login();
  // The JSON value ends on the last permitted byte, so it is decoded, and the text after it does
  // no harm. One byte more, as in the next run, cuts off the closing brace.
  RunResult r = labWith(Reply{200, paddedReply(kLimit)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "big\t7 node(s), 3 running\n");

  // The lab is complete before the limit; the value as a whole is not.
  r = labWith(Reply{200, paddedReply(kLimit + 1)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst-connect: broker returned an invalid lab topology\n");
}

TEST_F(LabTest, Refusals) {
  login();
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string wantErr;
  };
  // Decoding comes before these choices: a body that is not JSON is reported as invalid even with
  // status 404. After that, a 404 or the exact code lab_unavailable means gone, and what remains
  // is a general failure, including a 201 whose body says ok.
  const std::string gone =
      "lab topology is no longer available; refresh and try again";
  const std::string failed = "lab topology could not be loaded";
  const std::string invalid = "broker returned an invalid lab topology";
  // clang-format off
  const Case cases[] = {
      // status, body, content type, error line message
      {404, R"({"ok":false,"error":"busy"})", "application/json", gone},
      {404, R"({"ok":true,"lab":{"name":"x"}})", "application/json", gone},
      {404, "lab not found", "text/plain", invalid},
      {200, R"({"ok":false,"error":"lab_unavailable"})", "application/json",
       gone},
      {200, R"({"ok":false,"error":"Lab_Unavailable"})", "application/json",
       failed},
      {200, R"({"ok":false,"error":"busy"})", "application/json", failed},
      {201, R"({"ok":true,"lab":{"name":"x"}})", "application/json", failed},
      {500, R"({"ok":true,"lab":{"name":"x"}})", "application/json", failed},
      {503, "<html>down</html>", "text/html", invalid},
      {200, "", "application/json", invalid},
      {200, R"({"ok":true,"lab":[]})", "application/json", invalid},
      {200, R"({"ok":true,"lab":{"node_count":1.5}})", "application/json",
       invalid},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Reply reply{c.status, c.body};
    reply.contentType = c.contentType;
    // Both output modes must fail alike, with plain text on standard error and no partial JSON on
    // standard output.
    for (bool json : {false, true}) {
      RunResult r = labWith(reply, json);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
    }
  }
}

// Passes decoded replies straight to the mapping. Status 200 with ok true succeeds even if a code
// is present. Otherwise lab_unavailable gives the same message under 200 or 500, and a 410 without
// that code is an ordinary failure.
TEST(LabReply, StatusAndCodeToMessage) {
  const std::string gone =
      "lab topology is no longer available; refresh and try again";
  const std::string failed = "lab topology could not be loaded";
  // clang-format off
  expectReplyMessages<labResponse>(
      labReplyError,
      {
          // status ok     error code         message
          {200,     true,  "",                ""},
          {200,     true,  "lab_unavailable", ""},
          {404,     true,  "",                gone},
          {404,     false, "busy",            gone},
          {200,     false, "lab_unavailable", gone},
          {500,     false, "lab_unavailable", gone},
          {200,     false, "Lab_Unavailable", failed},
          {200,     false, "",                failed},
          {201,     true,  "",                failed},
          {500,     true,  "",                failed},
          {410,     false, "",                failed},
      });
  // clang-format on
}

// A lab that is missing or null is not an error. It is shown as an empty record, so the text line
// starts with the tab that follows the empty name.
TEST_F(LabTest, ReplyWithoutALab) {
  login();
  for (const char* body : {R"({"ok":true})", R"({"ok":true,"lab":null})"}) {
    SCOPED_TRACE(body);
    RunResult r = labWith(Reply{200, body});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\t0 node(s), 0 running\n");
    r = labWith(Reply{200, body}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    // The name, the counts and the two availability flags are written even when empty, while the
    // ID, the source and the three lists are left out.
    EXPECT_EQ(r.out,
              R"({"ok":true,"lab":{"name":"","node_count":0,"running_count":0,)"
              R"("topology_available":false,"layout_available":false}})"
              "\n");
  }
}

}  // namespace
}  // namespace kst::test
