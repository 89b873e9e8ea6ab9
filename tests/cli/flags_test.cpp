/*
 * Tests the command-line flag parser, its usage listing and its integer syntax by comparing whole
 * texts. A flag set writes into an in-memory stream, and the add functions tie each flag to a
 * variable, which gets the default at once and a new value when the flag is parsed. The tests then
 * compare the variables, the returned error and the captured output. The variables and the stream
 * must therefore outlive the use of the set.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kst {
namespace {

// A stream that collects what is written to it, for comparing whole texts.
class Capture {
 public:
  // open_memstream keeps the addresses of data_ and size_ and updates both as the stream is
  // flushed or closed. The caller owns the buffer.
  Capture() : file_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    // Closing comes first: it may still flush into the buffer and move it, so data_ is final only
    // afterwards.
    std::fclose(file_);
    std::free(data_);
  }
  // A copy would close the stream and free the buffer twice, and the stream would go on updating
  // the first object's members.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return file_; }
  std::string text() {
    // Without the flush, data_ and size_ may lag behind what has been written.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // Both must be declared before file_. Members are initialised in this order, so placed after it
  // their initialisers would wipe what open_memstream had stored.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// One flag of each kind, with a non-zero int default, writing into memory.
struct DemoFlags {
  // The flags are added out of alphabetical order, so the listing also shows that they get sorted.
  // The set writes to members of this object, which cannot be copied because Capture cannot.
  DemoFlags() {
    set.name = "demo";
    set.output = out.file();
    addString(&set, &server, "server", "", "broker URL");
    addString(&set, &target, "target", "", "target ID");
    addBool(&set, &json, "json", false, "write the result as JSON");
    addInt(&set, &prefix, "prefix", 24, "prefix length");
  }

  // What a parse changed, in one line the table can compare: the values
  // that differ from their defaults, then the words left over.
  std::string changes(const std::vector<std::string>& rest) const {
    std::string s;
    if (!server.empty()) s += " server=" + server;
    if (!target.empty()) s += " target=" + target;
    if (json) s += " json";
    if (prefix != 24) s += " prefix=" + std::to_string(prefix);
    if (!rest.empty()) s += " rest=";
    for (std::size_t i = 0; i < rest.size(); i++) {
      s += (i > 0 ? "," : "") + rest[i];
    }
    // Each part starts with a blank, so the first character is cut off: " json
    // rest=word,-server,x" becomes "json rest=word,-server,x".
    return s.empty() ? "(defaults)" : s.substr(1);
  }

  Capture out;
  FlagSet set;
  std::string server;
  std::string target;
  // Starts as the opposite of the default given to addBool, as prefix starts at 0 and not 24. The
  // "(defaults)" rows thus fail if adding a flag does not write its default.
  bool json = true;
  std::int64_t prefix = 0;
};

// Sorted by name. A bool has no type word, and a default is shown when it is not empty, false or
// zero, which here leaves 24.
const char kDemoListing[] =
    "Usage of demo:\n"
    "  -json\n"
    "    \twrite the result as JSON\n"
    "  -prefix int\n"
    "    \tprefix length (default 24)\n"
    "  -server string\n"
    "    \tbroker URL\n"
    "  -target string\n"
    "    \ttarget ID\n";

// A bool takes a value only after "=", so "-json false" leaves false as a plain word, while a
// string flag takes the next word even if that is "--json" or "--". Parsing stops at the first
// plain word or a lone "-", which both stay in the rest, or at "--", which is dropped. When a flag
// is repeated the last value wins.
TEST(FlagsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // changes() after success, or the whole error message
  };
  // clang-format off
  const Case cases[] = {
      // args                                want
      {{},                                   "(defaults)"},
      {{"--server=x"},                       "server=x"},
      {{"-server", "x"},                     "server=x"},
      {{"--server", "a=b"},                  "server=a=b"},
      {{"-server=a=b"},                      "server=a=b"},
      {{"-server=x", "--server="},           "(defaults)"},
      {{"-json"},                            "json"},
      {{"-json", "-json=false"},             "(defaults)"},
      {{"--json=T"},                         "json"},
      {{"-json", "false"},                   "json rest=false"},
      {{"--target", "--json"},               "target=--json"},
      {{"--target", "--", "x"},              "target=-- rest=x"},
      {{"--prefix", "0x1f", "--prefix=-8"},  "prefix=-8"},
      {{"-server", "a", "-server", "b"},     "server=b"},
      {{"-", "-json"},                       "rest=-,-json"},
      {{"--", "-json"},                      "rest=-json"},
      {{"-json", "word", "-server", "x"},    "json rest=word,-server,x"},
      {{"-json=maybe"},
       R"(invalid boolean value "maybe" for -json: parse error)"},
      {{"-json="},
       R"(invalid boolean value "" for -json: parse error)"},
      {{"--bogus=1"},
       "flag provided but not defined: -bogus"},
      {{"-JSON"},
       "flag provided but not defined: -JSON"},
      {{"---x"},                             "bad flag syntax: ---x"},
      {{"-=x"},                              "bad flag syntax: -=x"},
      {{"--=x"},                             "bad flag syntax: --=x"},
      {{"--target"},                         "flag needs an argument: -target"},
      {{"--prefix", "1e3"},
       R"(invalid value "1e3" for flag -prefix: parse error)"},
      {{"--prefix=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -prefix: )"
       "value out of range"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Brackets keep word boundaries visible: {"-server", "x"} traces as [-server][x].
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);

    DemoFlags f;
    // Left over on purpose: parseFlags must replace the contents, or a successful row would show
    // rest=stale.
    std::vector<std::string> rest = {"stale"};
    const Status err = parseFlags(f.set, c.args, &rest);
    if (err) {
      EXPECT_EQ(message(*err), c.want);
      // A failure is both returned and written, followed by the listing; success writes nothing.
      EXPECT_EQ(f.out.text(), c.want + "\n" + kDemoListing);
    } else {
      EXPECT_EQ(f.changes(rest), c.want);
      EXPECT_EQ(f.out.text(), "");
    }
  }
}

// The listing appears without the message, which comes back only as the error. None of the help
// spellings is defined in the set, and help ends the parse even between valid flags.
TEST(FlagsTest, HelpWritesOnlyTheListing) {
  for (const char* arg : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    DemoFlags f;
    const Status err = parseFlags(f.set, {"-json", arg, "-server", "x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(message(*err), "flag: help requested");
    EXPECT_EQ(f.out.text(), kDemoListing);
  }
}

TEST(FlagsTest, FailureWritesMessageThenListing) {
  Capture out;
  FlagSet set{"revoke", {}, out.file()};
  bool json;
  addBool(&set, &json, "json", false, "write the result as JSON");

  const Status err = parseFlags(set, {"--jsn"});
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "flag provided but not defined: -jsn");
  EXPECT_EQ(out.text(),
            "flag provided but not defined: -jsn\n"
            "Usage of revoke:\n"
            "  -json\n"
            "    \twrite the result as JSON\n");
}

// "client" sorts before "client-path", its own prefix. A string default is shown in quotes and a
// number bare; -1 counts as non-zero and is listed, while metric's 0 is not.
TEST(FlagsTest, ListingSortsAndShowsNonZeroDefaults) {
  Capture out;
  FlagSet open{"open", {}, out.file()};
  std::string target, client, clientPath;
  bool json;
  addString(&open, &target, "target", "", "target ID or name");
  addString(&open, &client, "client-path", "", "client program to start");
  addString(&open, &client, "client", "stdio",
            "stdio, ssh, putty, mstsc, vnc, browser, or auto");
  addBool(&open, &json, "json", false, "write the result as JSON");
  EXPECT_EQ(client, "stdio");

  FlagSet routed{"routed set", {}, out.file()};
  std::int64_t interface, prefix, metric;
  addInt(&routed, &prefix, "prefix", 24, "prefix length");
  addInt(&routed, &interface, "interface", -1, "interface index");
  addInt(&routed, &metric, "metric", 0, "route metric");
  // Nothing has been parsed yet and the variable had no initial value, so the -1 can only come
  // from addInt.
  EXPECT_EQ(interface, -1);

  // Both sets share one stream, so the expected text follows the order of these two calls.
  printFlagListing(open);
  printFlagListing(routed);
  EXPECT_EQ(out.text(),
            "Usage of open:\n"
            "  -client string\n"
            "    \tstdio, ssh, putty, mstsc, vnc, browser, or auto"
            " (default \"stdio\")\n"
            "  -client-path string\n"
            "    \tclient program to start\n"
            "  -json\n"
            "    \twrite the result as JSON\n"
            "  -target string\n"
            "    \ttarget ID or name\n"
            "Usage of routed set:\n"
            "  -interface int\n"
            "    \tinterface index (default -1)\n"
            "  -metric int\n"
            "    \troute metric\n"
            "  -prefix int\n"
            "    \tprefix length (default 24)\n");
}

// A leading 0 means octal, so "017" is 1*8+7 = 15 and "08" fails. An underscore may stand between
// digits or right after a base prefix, but not first, last or doubled. Range is judged as digits
// are read: "99999999999999999999x" overflows before its x is reached. The negative limit reaches
// one further than the positive.
TEST(FlagsTest, ParseIntLiteral) {
  struct Case {
    std::string input;
    std::int64_t want;
    std::string wantError;
  };
  // clang-format off
  const Case cases[] = {
      // input                    want                    wantError
      {"0",                       0,                      ""},
      {"42",                      42,                     ""},
      {"+7",                      7,                      ""},
      {"-24",                     -24,                    ""},
      {"017",                     15,                     ""},
      {"0o17",                    15,                     ""},
      {"0O17",                    15,                     ""},
      {"0b101",                   5,                      ""},
      {"0x1F",                    31,                     ""},
      {"0x_1f",                   31,                     ""},
      {"1_000",                   1000,                   ""},
      {"0_7",                     7,                      ""},
      {"-0x10",                   -16,                    ""},
      {"9223372036854775807",     INT64_MAX,              ""},
      {"-9223372036854775808",    INT64_MIN,              ""},
      {"",                        0,                      "parse error"},
      {"+",                       0,                      "parse error"},
      {"+-1",                     0,                      "parse error"},
      {" 1",                      0,                      "parse error"},
      {"1 ",                      0,                      "parse error"},
      {"08",                      0,                      "parse error"},
      {"0x",                      0,                      "parse error"},
      {"0b2",                     0,                      "parse error"},
      {"1e3",                     0,                      "parse error"},
      {"_1",                      0,                      "parse error"},
      {"1_",                      0,                      "parse error"},
      {"1__0",                    0,                      "parse error"},
      {"0x_",                     0,                      "parse error"},
      {"9223372036854775808",     0,                      "value out of range"},
      {"-9223372036854775809",    0,                      "value out of range"},
      {"0x8000000000000000",      0,                      "value out of range"},
      {"18446744073709551616",    0,                      "value out of range"},
      {"99999999999999999999x",   0,                      "value out of range"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // No row wants this value, so a call that reports success without storing a result is caught.
    std::int64_t got = -12345;
    std::string err;
    const bool ok = parseIntLiteral(c.input, &got, &err);
    // The return value and the error text must agree: err stays empty exactly when the call
    // succeeds. After a failure got is not compared.
    EXPECT_EQ(ok, c.wantError.empty());
    EXPECT_EQ(err, c.wantError);
    if (ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace kst
