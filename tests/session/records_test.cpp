/*
 * Pins how JSON text becomes the client's records and how the records are written back. Reading is
 * checked on whole buffers through decodeJSON, and in pieces through JsonStream, where feed() is
 * called until it stops asking for more and finish() settles input that ended early. Writing is
 * checked for the session file's exact layout, for which empty fields are left out, and for string
 * escapes. The cases share no state; each one fills its own records.
 */
#include "session/records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"

namespace kst {
namespace {

// Different spellings of a key write to the same field in the order they appear, so the last one
// wins: false, true, false ends as false. A null leaves the earlier value alone, and a null
// document reads as an empty record.
TEST(RecordsRead, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string json;
    bool ok;      // read succeeds
    bool wantOK;  // value of OK afterwards
  };
  // clang-format off
  const Case cases[] = {
      // json                                   ok     wantOK
      {R"({"ok":true})", true, true},
      {R"({"OK":true})", true, true},
      {R"({"oK":true})", true, true},
      {R"({"ok":false,"OK":true,"ok":false})", true, false},
      {R"({"ok":true,"Ok":false})", true, false},
      {R"({"ok":true,"ok":null})", true, true},
      {R"(null)", true, false},
      {R"({"ok":"true"})", false, false},
      {R"({"ok":1})", false, false},
      {R"([])", false, false},
      {R"("x")", false, false},
      {R"({"other":[{"deep":[1,2,{"z":null}]}],"ok":true})", true, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    sessionResponse r;
    EXPECT_EQ(decodeJSON(c.json, &r), c.ok);
    // The record is compared only after a successful read, so wantOK has no meaning in the failing
    // rows.
    if (c.ok) {
      EXPECT_EQ(r.OK, c.wantOK);
    }
  }
}

TEST(RecordsRead, UnicodeFoldsMatchLongSAndKelvin) {
  sessionResponse r;
  // The bytes E2 84 AA are the Kelvin sign, which folds to k, and C5 BF is the long s, which folds
  // to s. The literal is split after \xBF because the "e" that follows is a hex digit and would be
  // taken into the escape.
  ASSERT_TRUE(
      decodeJSON("{\"targets\":[{\"\xE2\x84\xAAind\":\"k\","
                 "\"NAME\":\"n\",\"Protocol\":\"p\"}],"
                 "\"u\xC5\xBF"
                 "ername\":\"long-s\"}",
                 &r));
  ASSERT_TRUE(r.Targets.has_value());
  ASSERT_EQ(r.Targets->size(), 1u);
  EXPECT_EQ((*r.Targets)[0].Kind, "k");
  EXPECT_EQ((*r.Targets)[0].Name, "n");
  EXPECT_EQ((*r.Targets)[0].Protocol, "p");
  EXPECT_EQ(r.Username, "long-s");
}

// A number with a fraction or exponent is refused even when its value is whole, as in 1.0 and 1e3.
// 9223372036854775808 is one above the largest 64-bit value and fails instead of wrapping or being
// clamped.
TEST(RecordsRead, IntegerFields) {
  struct Case {
    std::string literal;
    bool ok;
    std::int64_t want;
  };
  // clang-format off
  const Case cases[] = {
      // literal                  ok     want
      {"42", true, 42},
      {"-0", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"01", false, 0},
      {"-", false, 0},
      {"true", false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    sessionResponse r;
    EXPECT_EQ(decodeJSON("{\"expires_at\":" + c.literal + "}", &r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.ExpiresAt, c.want);
    }
  }
}

TEST(RecordsRead, StringsRepairInvalidUTF8AndLoneSurrogates) {
  struct Case {
    std::string literal;  // the JSON string token
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u65e5")", "\xC3\xA9\xE6\x97\xA5"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"\xFF\"", fffd},
      {"\"\xE6\x97\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC0\x80\"", fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    credentialInput in;
    ASSERT_TRUE(decodeJSON("{\"username\":" + c.literal + "}", &in));
    EXPECT_EQ(in.Username, c.want);
  }
  credentialInput in;
  EXPECT_FALSE(decodeJSON("{\"username\":\"a\x01\"}", &in));
  EXPECT_FALSE(decodeJSON(R"({"username":"\x41"})", &in));
  EXPECT_FALSE(decodeJSON(R"({"username":"\u12G4"})", &in));
}

// An empty list is present but has no elements, while null and a missing key both leave the
// optional unset. The writer depends on the difference, printing [] for one and null for the other
// in the session file.
TEST(RecordsRead, NullAbsentAndEmptyListsStayApart) {
  sessionResponse r;
  ASSERT_TRUE(decodeJSON(R"({"targets":[],"labs":null})", &r));
  ASSERT_TRUE(r.Targets.has_value());
  EXPECT_TRUE(r.Targets->empty());
  EXPECT_FALSE(r.Labs.has_value());
  sessionResponse absent;
  ASSERT_TRUE(decodeJSON("{}", &absent));
  EXPECT_FALSE(absent.Targets.has_value());
}

// The second array is decoded over the first. Element 0 gets the new id "b" but keeps the name
// "n", since the later object does not mention it, and the list is then cut to one element, which
// drops "z".
TEST(RecordsRead, LaterDuplicatesDecodeIntoEarlierValues) {
  sessionResponse r;
  ASSERT_TRUE(decodeJSON(R"({"targets":[{"id":"a","name":"n"},{"id":"z"}],)"
                         R"("targets":[{"id":"b"}]})",
                         &r));
  ASSERT_EQ(r.Targets->size(), 1u);
  EXPECT_EQ((*r.Targets)[0].ID, "b");
  EXPECT_EQ((*r.Targets)[0].Name, "n");
}

// One wrong type fails the whole read, however deep it sits in nested lists. Malformed syntax and
// blank input fail in the same way.
TEST(RecordsRead, WrongKindsFailTheRead) {
  // clang-format off
  const char* cases[] = {
      R"({"targets":{}})",
      R"({"targets":[1]})",
      R"({"labs":[{"node_count":"3"}]})",
      R"({"targets":[{"interfaces":[{"interface_id":1.5}]}]})",
      R"({"username":["x"]})",
      R"({"ok":true,})",
      R"({"ok" true})",
      R"({ok:true})",
      R"({"ok":tru})",
      "",
      "   ",
  };
  // clang-format on
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    sessionResponse r;
    EXPECT_FALSE(decodeJSON(json, &r));
  }
}

// The outer object counts as one level, so nested(3) gives {"x":[[]]}. depth must be at least 1,
// because depth - 1 is used as a string length.
std::string nested(int depth) {
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

TEST(RecordsRead, NestingLimit) {
  sessionResponse r;
  // 10000 levels are accepted and 10001 refused. The arrays sit under a key that the record skips,
  // so the limit holds for ignored values as well.
  EXPECT_TRUE(decodeJSON(nested(10000), &r));
  EXPECT_FALSE(decodeJSON(nested(10001), &r));
  // Far deeper input fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(decodeJSON(std::string(1000000, '['), &r));
  EXPECT_FALSE(decodeJSON("{\"x\":" + std::string(1000000, '{'), &r));
}

TEST(RecordsRead, WholeBufferRefusesTrailingText) {
  Session s;
  // White space may follow the value; other text, even a second complete object, makes the read
  // fail.
  EXPECT_TRUE(decodeJSON("{\"token\":\"t\"} \n\t\r", &s));
  EXPECT_FALSE(decodeJSON("{\"token\":\"t\"} x", &s));
  EXPECT_FALSE(decodeJSON("{\"token\":\"t\"}{}", &s));
  readyMessage m;
  EXPECT_FALSE(decodeJSON(R"({"type":"ready","expires_at":"1"})", &m));
  EXPECT_FALSE(decodeJSON(R"({"type":"ready","code":1})", &m));
  EXPECT_TRUE(decodeJSON(R"({"type":"ready","expires_at":1,"code":"c"})", &m));
}

TEST(RecordsStream, StopsAtTheEndOfTheFirstValue) {
  const std::string body = R"({"ok":true,"token":"t"} <html>junk)";
  // Whole, and one byte at a time.
  for (std::size_t chunk : {body.size(), std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    sessionResponse r;
    JsonStream s(&r);
    JsonStream::State st = JsonStream::State::more;
    for (std::size_t i = 0; i < body.size() && st == JsonStream::State::more;
         i += chunk) {
      // substr shortens the last chunk by itself. The value is 23 bytes long and the text after it
      // is not JSON, so parsing on would turn done into failed.
      st = s.feed(std::string_view(body).substr(i, chunk));
    }
    EXPECT_EQ(st, JsonStream::State::done);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Token, "t");
  }
}

TEST(RecordsStream, IncompleteOrEmptyInputFails) {
  for (const char* body : {"", "  ", "{\"ok\":true", "<html>"}) {
    SCOPED_TRACE(body);
    sessionResponse r;
    JsonStream s(&r);
    s.feed(body);
    // The result of feed() is ignored here because it may still be asking for more. finish() is
    // what turns an unfinished or empty value into a failure.
    EXPECT_EQ(s.finish(), JsonStream::State::failed);
  }
}

TEST(RecordsStream, ByteLimit) {
  const std::string value = R"({"ok":true})";  // 11 bytes
  {
    labResponse r;
    JsonStream s(&r, value.size());
    // The limit applies to the value and not to what trails it: 11 bytes are allowed, the value
    // uses all 11, and the 100 bytes after it do no harm.
    EXPECT_EQ(s.feed(value + std::string(100, 'x')), JsonStream::State::done);
    EXPECT_TRUE(r.OK);
  }
  {
    labResponse r;
    // With one byte less, the closing brace lies beyond the limit and the value can never be
    // completed.
    JsonStream s(&r, value.size() - 1);
    s.feed(value);
    EXPECT_EQ(s.finish(), JsonStream::State::failed);
  }
}

TEST(RecordsWrite, SessionFileForm) {
  Session s;
  s.Server = "https://b.example";
  s.Username = "<me>&";
  s.Token = "tok";
  s.ExpiresAt = 1700000000;
  // emplace() makes the list present, while Labs is left unset and so appears as null in the
  // expected text.
  s.Targets.emplace();
  Target t;
  t.ID = "t1";
  t.Interfaces.push_back(AttachmentInterface{3, "eth0", "net"});
  s.Targets->push_back(t);
  const std::string want = R"({
  "server": "https://b.example",
  "username": "\u003cme\u003e\u0026",
  "token": "tok",
  "expires_at": 1700000000,
  "targets": [
    {
      "id": "t1",
      "device_id": "",
      "lab_id": "",
      "name": "",
      "lab": "",
      "template": "",
      "kind": "",
      "protocol": "",
      "node_number": "",
      "interfaces": [
        {
          "interface_id": 3,
          "interface_name": "eth0",
          "network_name": "net"
        }
      ]
    }
  ],
  "labs": null
})";
  const std::string got = encodeJSON(s, JsonFormat{true, true});
  EXPECT_EQ(got, want);
  // Reading the text back and writing it again must give the same bytes, which covers the escaped
  // characters, the key order and the null list together.
  Session back;
  ASSERT_TRUE(decodeJSON(got, &back));
  EXPECT_EQ(encodeJSON(back, JsonFormat{true, true}), want);

  // A list that was emptied prints as [], the same as one that never had an element.
  s.Targets->clear();
  s.Labs.emplace();
  EXPECT_NE(encodeJSON(s, JsonFormat{true, true})
                .find("\"targets\": [],\n  \"labs\": []\n}"),
            std::string::npos);
}

TEST(RecordsWrite, OmitEmptyRules) {
  routedResponse r;
  r.OK = true;
  EXPECT_EQ(encodeJSON(r, {}), R"({"ok":true})");
  // An empty list and a false flag are left out, giving the same text as when they were not set.
  r.Targets.emplace();
  r.Removed = false;
  EXPECT_EQ(encodeJSON(r, {}), R"({"ok":true})");
  // Once a route is present it is printed in full, even though all its members are empty or zero.
  r.Route = RoutedRoute{};
  EXPECT_EQ(encodeJSON(r, {}),
            R"({"ok":true,"route":{"device_id":"","edge_device_id":"",)"
            R"("edge_interface_id":0,"address":"","prefix":""}})");
  // The name, counts and flags of a lab are written even when empty, while its other empty fields
  // are dropped.
  Lab lab;
  EXPECT_EQ(encodeJSON(lab, {}),
            R"({"name":"","node_count":0,"running_count":0,)"
            R"("topology_available":false,"layout_available":false})");
  Target t;
  EXPECT_EQ(encodeJSON(t, {}).find("interfaces"), std::string::npos);
}

TEST(RecordsWrite, StringEscapes) {
  struct Case {
    std::string in;
    bool escapeHTML;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // in                          escapeHTML  want
      {"<>&", true, R"("\u003c\u003e\u0026")"},
      {"<>&", false, R"("<>&")"},
      {"\"\\/", false, R"("\"\\/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", false, "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"a\xFF" "b\xC3", false, R"("a\ufffdb\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", false, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    JsonWriter w;
    w.escapeHTML = c.escapeHTML;
    w.string(c.in);
    EXPECT_EQ(w.out, c.want);
  }
}

TEST(RecordsWrite, RequestBodiesSortKeys) {
  // The flag in each value chooses between text and number: {true, "", 24} prints 24, and {false,
  // "p", 0} prints "p". The keys come out in alphabetical order whatever order they are passed in.
  EXPECT_EQ(sortedObjectJSON({{"username", {false, "u<", 0}},
                              {"password", {false, "p", 0}},
                              {"prefix_length", {true, "", 24}}}),
            R"({"password":"p","prefix_length":24,"username":"u\u003c"})");
}

// Kind is used only when Protocol is empty. A single space counts as a protocol, because nothing
// is trimmed.
TEST(Records, ProtocolOrKind) {
  Target t;
  t.Kind = "guest-ssh";
  EXPECT_EQ(t.ProtocolOrKind(), "guest-ssh");
  t.Protocol = " ";
  EXPECT_EQ(t.ProtocolOrKind(), " ");
  t.Protocol = "vnc";
  EXPECT_EQ(t.ProtocolOrKind(), "vnc");
}

}  // namespace
}  // namespace kst
