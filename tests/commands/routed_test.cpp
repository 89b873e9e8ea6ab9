/*
 * Runs the routed set, list and remove commands against a test broker and checks exit status,
 * output, the requests sent and the session file left behind. The fixture logs in with a fixed set
 * of targets; a test then either lets the broker answer from its own state or plants a reply for
 * one method and path. A command that gets as far as a routed-access call first refreshes its
 * targets through /v1/session, which is why checks look at the second or the last request.
 * RoutedReply checks the mapping from replies to messages without a broker.
 */
#include "commands/routed.h"

#include <gtest/gtest.h>

#include <regex>

#include "broker_fixture.h"
#include "reply_table.h"

namespace kst::test {
namespace {

using testbroker::Reply;

// Beside the internal device (t-ssh) and the gateway (t-gw): a target
// without a device ID, one in another lab, one whose device ID needs
// escaping, and two sharing a device ID.
const char* kMoreTargets[] = {
    R"({"id":"t-nodev","device_id":"","name":"nodev","lab":"/Shared/lab1.unl"})",
    R"({"id":"t-other","device_id":"d-other","name":"other",)"
    R"("lab":"/Other/lab2.unl","interfaces":[{"interface_id":2}]})",
    R"({"id":"t-odd","device_id":"a/b c;d,e?$&+:=@~-_.","name":"odd",)"
    R"("lab":"/Shared/lab1.unl"})",
    R"({"id":"t-dup1","device_id":"d-dup","name":"first","lab":"/l"})",
    R"({"id":"t-dup2","device_id":"d-dup","name":"second","lab":"/l"})",
};

// The messages a refused routed-access reply maps to.
const std::string kExpired = "session expired; run kst-connect login";
const std::string kInvalid =
    "the management address or prefix length was invalid";
const std::string kScope =
    "the target and edge router must be running in the same lab";
const std::string kUnavailable = "routed access is temporarily unavailable";

// A target list a reply may carry in place of the refreshed one.
const char* kReplyTargets =
    R"([{"id":"t-new","device_id":"d-new","name":"fresh","lab":"/l"}])";

class RoutedTest : public BrokerTest {
 protected:
  // The two shared constants supply the t-ssh and t-gw that most tests name, and kMoreTargets adds
  // the near misses for the lookup rules. The port is 0 for all of them because no test here opens
  // a connection to a target.
  RoutedTest() {
    broker().addTarget(kTargetSSH, 0);
    broker().addTarget(kTargetGateway, 0);
    for (const char* t : kMoreTargets) broker().addTarget(t, 0);
    login();
  }

  // Picks the token out with a regular expression, so it relies on the exact spacing of the
  // written JSON. If nothing matches, m[1] is an unmatched group and the result is an empty
  // string.
  std::string token() {
    std::smatch m;
    // The match results hold iterators into this string, so it must be a named local that lives
    // until m[1] has been copied out.
    const std::string file = readFile(sessionFile());
    std::regex_search(file, m, std::regex(R"re("token": "([^"]*)")re"));
    return m[1];
  }

  // The session file as a refresh alone leaves it.
  std::string refreshedFile() {
    // The status check is an EXPECT because gtest's ASSERT macros return without a value, which a
    // function returning a string cannot do.
    RunResult r = run({"targets"});
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(sessionFile());
  }

  // routed set with a valid choice, then extra.
  static std::vector<std::string> setArgs(
      std::initializer_list<std::string> extra = {}) {
    // Leaves --prefix out, so a request built from these words carries the default of 24. Words in
    // extra go last, after a complete and valid choice.
    std::vector<std::string> args = {
        "routed", "set",         "--target", "t-ssh",     "--edge",
        "t-gw",   "--interface", "2",        "--address", "10.0.0.5"};
    args.insert(args.end(), extra);
    return args;
  }
};

// The subcommand word is trimmed and its case ignored, so " List\n" runs list. It must come
// directly after routed: in "routed --json list" the flag itself is taken for the word and
// refused. An empty word is unknown, while an absent one asks the user to choose. With nothing
// registered, JSON output has no routes key at all.
TEST_F(RoutedTest, SubcommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
    std::string wantErr;
  };
  const std::string none = "No routed device access is configured.\n";
  const std::string choose = "choose one routed command: list, set, or remove";
  const std::string unknown =
      "unknown routed command; choose list, set, or remove";
  // clang-format off
  const Case cases[] = {
      // args, standard output, error line message
      {{"routed"}, "", choose},
      {{"routed", "show"}, "", unknown},
      {{"routed", "--json", "list"}, "", unknown},
      {{"routed", ""}, "", unknown},
      {{"routed", "LIST"}, none, ""},
      {{"routed", " List\n"}, none, ""},
      {{"routed", "list", "--json"}, "{\"ok\":true}\n", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    // A row with an error text expects status 1, and one without expects 0. The whole of stderr is
    // compared, so a refusal may print nothing but its one line.
    EXPECT_EQ(r.status, c.wantErr.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err,
              c.wantErr.empty() ? "" : "kst-connect: " + c.wantErr + "\n");
  }
}

// Follows one registration through its life, each step relying on the broker state left by the
// step before. The padding in the first command shows that IDs and the address are trimmed before
// they are looked up or sent.
TEST_F(RoutedTest, SetListRemoveRoundTrip) {
  // Marks the end of the request log, login included, so that requestsSince returns just what the
  // next command sends.
  std::size_t before = broker().requests().size();
  RunResult r =
      run({"routed", "SET", "--target", " t-ssh\n", "--edge", "\tt-gw ",
           "--interface", "2", "--address", " 10.0.0.5 ", "--prefix", "26"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Direct lab access configured for srv1 through gw at 10.0.0.5 "
            "(26).\n");
  auto reqs = requestsSince(before);
  // reqs[0] is the refresh and reqs[1] the routed-access call. This has to be an ASSERT, since the
  // lines below index the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1/routed-access");
  // The command line takes target IDs but the broker is sent device IDs: t-ssh becomes d-ssh and
  // t-gw becomes d-gw. The interface and prefix travel as numbers, although the broker's list
  // gives the prefix back as the string "26". The text is compared exactly, so key order counts
  // too.
  EXPECT_EQ(reqs[1].body, R"({"address":"10.0.0.5","device_id":"d-ssh",)"
                          R"("edge_device_id":"d-gw","edge_interface_id":2,)"
                          R"("prefix_length":26})");
  // token() reads the file after the command has ended, so the request must have used the same
  // token that the refresh left in the session file.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + token());
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");

  before = broker().requests().size();
  r = run({"routed", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The broker's route holds device IDs only; the names srv1 and gw come from matching d-ssh and
  // d-gw against the target list.
  EXPECT_EQ(r.out, "srv1 via gw\t10.0.0.5\t26\n");
  reqs = requestsSince(before);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v1/routed-access");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + token());
  // A request without a body must not announce a content type; the DELETE below follows the same
  // rule.
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));

  r = run({"routed", "list", "--json"});
  EXPECT_EQ(r.out, R"({"ok":true,"routes":[{"device_id":"d-ssh",)"
                   R"("edge_device_id":"d-gw","edge_interface_id":2,)"
                   R"("address":"10.0.0.5","prefix":"26"}]})"
                   "\n");

  before = broker().requests().size();
  r = run({"routed", "remove", "--target", " t-ssh "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Routed access removed for srv1.\n");
  reqs = requestsSince(before);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/v1/routed-access/d-ssh");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + token());
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));
  EXPECT_EQ(reqs[1].body, "");

  // Removing twice is not an error: the second run still exits with 0 and only its wording
  // differs. In JSON the difference is a missing removed key, because false and empty fields are
  // dropped from the record.
  r = run({"routed", "remove", "--target", "t-ssh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No routed access registration existed for srv1.\n");
  r = run({"routed", "remove", "--target", "t-ssh", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

// An unescaped slash in a device ID would split the path and a question mark would start a query,
// so the request would name another resource. Slash, space, semicolon, comma and question mark are
// percent-encoded, while $&+:=@~-_. go through as they are.
TEST_F(RoutedTest, DeviceIDIsOneEscapedPathSegment) {
  RunResult r = run({"routed", "remove", "--target", "t-odd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(broker().requests().back().target,
            "/v1/routed-access/a%2Fb%20c%3Bd%2Ce%3F$&+:=@~-_.");
}

TEST_F(RoutedTest, BodyEscapesMarkupAndKeepsDefaults) {
  RunResult r = run({"routed", "set", "--target", "t-ssh", "--edge", "t-gw",
                     "--interface", "2", "--address", "  <a&b>  "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(broker().requests().back().body,
            R"({"address":"\u003ca\u0026b\u003e","device_id":"d-ssh",)"
            R"("edge_device_id":"d-gw","edge_interface_id":2,)"
            R"("prefix_length":24})");
  EXPECT_EQ(
      r.out,
      "Direct lab access configured for srv1 through gw at <a&b> (24).\n");
  // Command output leaves markup alone.
  r = run({"routed", "list", "--json"});
  EXPECT_NE(r.out.find(R"("address":"<a&b>")"), std::string::npos) << r.out;
}

// Rows with two faults fix the order of the checks: an unknown target wins over a bad interface 9,
// and a lab mismatch wins over it as well. Target IDs are compared with case, so T-SSH is not
// found. A target without a device ID gets the lab message even when its lab matches. t-other does
// list interface 2, so only its lab can cause the refusal.
TEST_F(RoutedTest, SetLookupsInOrder) {
  struct Case {
    std::vector<std::string> args;  // after "routed set"
    std::string wantErr;
  };
  const std::string notFound =
      "target or edge was not found; run kst-connect targets and choose IDs";
  const std::string sameLab =
      "the target and lab gateway must be in the same lab";
  const std::string iface = "choose one listed lab gateway interface";
  const Case cases[] = {
      {{"--target", "t-gone", "--edge", "t-other", "--interface", "9"},
       notFound},
      {{"--target", "t-ssh", "--edge", "t-gone", "--interface", "2"}, notFound},
      {{"--target", "T-SSH", "--edge", "t-gw", "--interface", "2"}, notFound},
      {{"--edge", "t-gw", "--interface", "2"}, notFound},
      {{"--target", "t-nodev", "--edge", "t-gw", "--interface", "2"}, sameLab},
      {{"--target", "t-ssh", "--edge", "t-nodev", "--interface", "9"}, sameLab},
      {{"--target", "t-other", "--edge", "t-gw", "--interface", "2"}, sameLab},
      {{"--target", "t-ssh", "--edge", "t-other", "--interface", "2"}, sameLab},
      {{"--target", "t-ssh", "--edge", "t-gw"}, iface},
      {{"--target", "t-ssh", "--edge", "t-gw", "--interface", "3"}, iface},
      {{"--target", "t-ssh", "--edge", "t-gw", "--interface", "x"},
       "invalid value \"x\" for flag -interface: parse error"},
  };
  const std::size_t before = broker().requests().size();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"routed", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Compares just the end of stderr, so text printed ahead of the error line, such as usage
    // after a bad flag, does not matter.
    EXPECT_TRUE(r.err.ends_with("kst-connect: " + c.wantErr + "\n")) << r.err;
  }
  // A refused choice must not reach the routed-access path; refreshing the session is the only
  // traffic allowed.
  for (const auto& req : requestsSince(before)) {
    EXPECT_EQ(req.target, "/v1/session");
  }

  // t-nodev is a listed target, but remove needs a device ID to build its path, so it is reported
  // like an unknown one. " T-SSH" is trimmed and still fails, because case counts.
  for (const char* id : {"t-gone", "t-nodev", " T-SSH"}) {
    SCOPED_TRACE(id);
    RunResult r = run({"routed", "remove", "--target", id});
    EXPECT_EQ(r.err,
              "kst-connect: target was not found; run kst-connect targets and "
              "choose an ID\n");
  }
  // A DELETE would follow the refresh and so be the last request of the final run.
  EXPECT_EQ(broker().requests().back().method, "GET");
}

// A reply succeeds only with a 2xx status and ok true, and then its error code is ignored, as the
// 299 row shows. Otherwise a known code picks the message whatever the status, and anything else
// means unavailable. A body that does not decode, including an empty one or routes of the wrong
// type, is reported as invalid before status or code matter.
TEST_F(RoutedTest, BrokerRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // "" for success
  };
  const std::string garbled = "broker returned an invalid response";
  // clang-format off
  const Case cases[] = {
      // status, body, error line message ("" for success)
      {200, R"({"ok":false,"error":"session_expired"})", kExpired},
      {401, R"({"ok":false,"error":"session_expired"})", kExpired},
      {400, R"({"ok":false,"error":"routed_access_invalid"})", kInvalid},
      {503, R"({"ok":true,"error":"routed_access_invalid"})", kInvalid},
      {403, R"({"ok":false,"error":"routed_access_scope_denied"})", kScope},
      {200, R"({"ok":false,"error":"direct_access_invalid"})", kUnavailable},
      {200, R"({"ok":false})", kUnavailable},
      {500, R"({"ok":true})", kUnavailable},
      {300, R"({"ok":true})", kUnavailable},
      {299, R"({"ok":true,"error":"session_expired"})", ""},
      {500, "<html>Internal Server Error</html>", garbled},
      {200, "", garbled},
      {200, R"({"ok":true,"routes":{}})", garbled},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Only the routed-access path gets the planted reply. The refresh before it uses another path
    // and still succeeds, so the error printed belongs to this row.
    broker().reply("GET", "/v1/routed-access", Reply{c.status, c.body});
    RunResult r = run({"routed", "list"});
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
  }

  // set and remove share the mapping, and a refused reply's targets are not
  // kept.
  const std::string refreshed = refreshedFile();
  const std::string withTargets =
      std::string(R"({"ok":false,"error":"routed_access_scope_denied",)") +
      R"("targets":)" + kReplyTargets + "}";
  broker().reply("POST", "/v1/routed-access", Reply{403, withTargets});
  broker().reply("DELETE", "/v1/routed-access/d-ssh",
                 Reply{502, "Bad Gateway"});
  RunResult r = run(setArgs());
  EXPECT_EQ(r.err, "kst-connect: " + kScope + "\n");
  // set refreshes before it posts, so the file may be rewritten, but it has to end up equal to
  // what a refresh alone gives, without t-new.
  EXPECT_EQ(readFile(sessionFile()), refreshed);
  r = run({"routed", "remove", "--target", "t-ssh"});
  EXPECT_EQ(r.err, "kst-connect: " + garbled + "\n");
}

// Checks the mapping function on its own and adds the edges: 199 and 300 lie just outside the
// range of success, 204 and 299 inside it. Codes are matched with case, so Session_Expired is an
// unknown code and falls back to the unavailable message.
TEST(RoutedReply, StatusAndCodeToMessage) {
  // clang-format off
  expectReplyMessages<routedResponse>(
      routedReplyError,
      {
          // status ok     error code                     message
          {200,     true,  "",                            ""},
          {204,     true,  "",                            ""},
          {299,     true,  "session_expired",             ""},
          {200,     false, "session_expired",             kExpired},
          {401,     false, "session_expired",             kExpired},
          {400,     false, "routed_access_invalid",       kInvalid},
          {503,     true,  "routed_access_invalid",       kInvalid},
          {403,     false, "routed_access_scope_denied",  kScope},
          {200,     false, "direct_access_invalid",       kUnavailable},
          {200,     false, "Session_Expired",             kUnavailable},
          {200,     false, "",                            kUnavailable},
          {500,     true,  "",                            kUnavailable},
          {300,     true,  "",                            kUnavailable},
          {199,     true,  "",                            kUnavailable},
      });
  // clang-format on
}

// Although the reply names d-new in its own targets, list prints "Unavailable device", because it
// looks names up in the refreshed list alone. Of the two targets sharing d-dup the first one
// listed gives the name. The prefix is printed as received, so "/25" keeps its slash.
TEST_F(RoutedTest, ListNamesDevicesFromTheRefreshedTargets) {
  const std::string refreshed = refreshedFile();
  // d-new is named only by the reply's own targets; d-dup by two targets.
  const std::string routes =
      R"({"ok":true,"routes":[{"device_id":"d-ssh","edge_device_id":"d-gw",)"
      R"("address":"10.0.0.5","prefix":"24"},{"device_id":"d-new",)"
      R"("edge_device_id":"d-dup","address":"10.1.0.0","prefix":"/25"}],)"
      R"("targets":)";
  broker().reply("GET", "/v1/routed-access",
                 Reply{200, routes + kReplyTargets + "}"});
  RunResult r = run({"routed", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "srv1 via gw\t10.0.0.5\t24\n"
            "Unavailable device via first\t10.1.0.0\t/25\n");
  // Unlike set and remove, list does not save the targets a successful reply carries.
  EXPECT_EQ(readFile(sessionFile()), refreshed);

  // JSON is the reply's record: unknown keys and empty fields dropped.
  broker().reply("GET", "/v1/routed-access",
                 Reply{200, R"({"ok":true,"removed":false,"error":"",)"
                            R"("route":null,"routes":[],"extra":[1]})"});
  r = run({"routed", "list", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

// A successful reply to set may lack the route. With --json that is no error, as the record is
// printed as it came; the plain message needs the route and so fails.
TEST_F(RoutedTest, SetWithoutARouteInTheReply) {
  const std::string reply =
      std::string(R"({"ok":true,"targets":)") + kReplyTargets + "}";
  broker().reply("POST", "/v1/routed-access", Reply{200, reply});

  RunResult r = run(setArgs({"--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The record drops its own empty fields, but each target inside it is written with all its keys,
  // empty strings included.
  EXPECT_EQ(r.out, R"({"ok":true,"targets":[{"id":"t-new","device_id":"d-new",)"
                   R"("lab_id":"","name":"fresh","lab":"/l","template":"",)"
                   R"("kind":"","protocol":"","node_number":""}]})"
                   "\n");

  // Brings the broker's own targets back into the session file, so that t-new found below was put
  // there by the second set.
  refreshedFile();
  // The planted reply is still in force and answers this run as well.
  r = run(setArgs());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kst-connect: broker did not return the routed access "
            "registration\n");
  // The reply's targets were saved before the missing route was noticed.
  const std::string file = readFile(sessionFile());
  EXPECT_NE(file.find("\"t-new\""), std::string::npos) << file;
  // The reply's list replaces the old one and is not merged with it.
  EXPECT_EQ(file.find("\"t-ssh\""), std::string::npos) << file;
}

// A missing or empty targets list in the reply leaves the session file byte for byte as refreshed;
// a list with entries takes the place of the saved one. Both set and remove follow this rule.
TEST_F(RoutedTest, SessionFileAfterTheReply) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path, reply;
    bool replacesTargets;
  };
  // Carries no edge_device_id, so the gateway name in the last check cannot have come from the
  // reply.
  const std::string route =
      R"("route":{"device_id":"d-ssh","address":"10.0.0.5","prefix":"24"})";
  const std::vector<std::string> remove = {"routed", "remove", "--target",
                                           "t-ssh"};
  const Case cases[] = {
      {setArgs(), "POST", "/v1/routed-access", "{\"ok\":true," + route + "}",
       false},
      {setArgs(), "POST", "/v1/routed-access",
       "{\"ok\":true," + route + ",\"targets\":[]}", false},
      {setArgs(), "POST", "/v1/routed-access",
       "{\"ok\":true," + route + ",\"targets\":" + kReplyTargets + "}", true},
      {remove, "DELETE", "/v1/routed-access/d-ssh",
       R"({"ok":true,"removed":true})", false},
      {remove, "DELETE", "/v1/routed-access/d-ssh",
       std::string(R"({"ok":true,"targets":)") + kReplyTargets + "}", true},
  };
  // The broker's view does not change between rows, so one refresh gives
  // the file every row starts from.
  const std::string refreshed = refreshedFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    broker().reply(c.method, c.path, Reply{200, c.reply});
    // Undoes what the row before may have saved, since some rows replace the targets.
    writeFile(sessionFile(), refreshed);
    RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = readFile(sessionFile());
    if (!c.replacesTargets) {
      EXPECT_EQ(file, refreshed);
      continue;
    }
    EXPECT_NE(file.find("\"id\": \"t-new\""), std::string::npos) << file;
    EXPECT_EQ(file.find("t-ssh"), std::string::npos) << file;
    // Everything else stays as refreshed.
    EXPECT_EQ(file.substr(0, file.find("\"targets\"")),
              refreshed.substr(0, refreshed.find("\"targets\"")));
    // With the check above, this leaves only the stretch from "targets" to "labs" uncompared,
    // which relies on that key order in the file. The labs are kept as refreshed, even though the
    // new target is in another lab.
    EXPECT_EQ(file.substr(file.find("\"labs\"")),
              refreshed.substr(refreshed.find("\"labs\"")));
  }
  // The names printed are those of the targets found before the save.
  broker().reply("POST", "/v1/routed-access",
                 Reply{200, "{\"ok\":true," + route +
                                ",\"targets\":" + kReplyTargets + "}"});
  RunResult r = run(setArgs());
  EXPECT_EQ(r.out,
            "Direct lab access configured for srv1 through gw at 10.0.0.5 "
            "(24).\n");
}

}  // namespace
}  // namespace kst::test
