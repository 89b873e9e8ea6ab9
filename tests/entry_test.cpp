/*
 * Checks what the binary does with its first words: the usage text, the reply to an unknown
 * command and the forms of the version command. A table of argument lists is run through the built
 * program, and stdout, stderr and exit status are compared in full for each. The last test calls
 * the JSON encoder directly, without starting the program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "session/records.h"
#include "support.h"

namespace kst::test {
namespace {

// Only the default broker URL comes from the build; the rest is spelled out, so any change to the
// program's usage text must be repeated here.
std::string usageText() {
  return std::string(
             "Kestrova Connect native relay client\n"
             "\n"
             "Usage:\n"
             "  kst-connect login --server ") +
         kDefaultBrokerURL +
         "\n"
         "  kst-connect targets [--json]\n"
         "  kst-connect lab --lab LAB_ID [--json]\n"
         "  kst-connect probe --target TARGET_ID [--json]\n"
         "  kst-connect doctor --target TARGET_ID [--json]\n"
         "  kst-connect guide console|ssh|rdp|vnc|https|http\n"
         "  kst-connect management set --target TARGET_ID --address "
         "PRIVATE_IP [--json]\n"
         "  kst-connect open --target TARGET_ID --client "
         "stdio|ssh|putty|mstsc|vnc|browser|auto\n"
         "                   [--client-path /path/to/client]\n"
         "  kst-connect revoke\n"
         "\n"
         "The client only opens a loopback listener and receives an opaque "
         "target ID from\n"
         "the broker. A private management address can be saved only for an "
         "exact running\n"
         "Shared firewall device; it never enables general routing or a "
         "custom port.\n"
         "On Windows, use the Kestrova Connect desktop app for the graphical "
         "workflow.\n";
}

// No arguments exit with 2 and an unknown word with 1, though both print the usage on stdout.
// Words are case-sensitive, and the error quotes them with escapes: a tab becomes \t and the byte
// 0xff becomes \xff. For version, --json counts only when spelled exactly so and placed directly
// after the command; anything else is ignored and gives the text form.
TEST(Entry, CommandWordTable) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // "USAGE" stands for the usage text
    std::string err;
    int status;
  };
  // These are literals rather than the build's constant, so a version change has to be made here
  // too.
  const std::string jsonVersion = "{\"ok\":true,\"version\":\"0.14.1\"}\n";
  const std::string textVersion = "kst-connect 0.14.1\n";
  // clang-format off
  const Case cases[] = {
      // args                          stdout       stderr    status
      {{}, "USAGE", "", 2},
      {{"Login"}, "USAGE", "kst-connect: unknown command \"Login\"\n", 1},
      {{""}, "USAGE", "kst-connect: unknown command \"\"\n", 1},
      {{"bad\tword\"\xff"},
       "USAGE",
       "kst-connect: unknown command \"bad\\tword\\\"\\xff\"\n",
       1},
      {{"version"}, textVersion, "", 0},
      {{"version", "--json"}, jsonVersion, "", 0},
      {{"version", "--json", "more", "words"}, jsonVersion, "", 0},
      {{"version", "-json"}, textVersion, "", 0},
      {{"version", "--json=true"}, textVersion, "", 0},
      {{"version", "--JSON"}, textVersion, "", 0},
      {{"version", "x", "--json"}, textVersion, "", 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Brackets keep an empty argument, shown as [], apart from no arguments at all.
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    RunResult r = runBinary(c.args);
    EXPECT_EQ(r.out, c.out == "USAGE" ? usageText() : c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Entry, UsageHasEighteenLines) {
  RunResult r = runBinary({});
  int lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  EXPECT_EQ(lines, 18);
}

TEST(Entry, PrintJSONLeavesHTMLCharactersAlone) {
  commandResponse r;
  r.OK = true;
  EXPECT_EQ(encodeJSON(r, JsonFormat{false, false}), "{\"ok\":true}");
  r.Username = "<a&b>";
  EXPECT_EQ(encodeJSON(r, JsonFormat{false, false}),
            "{\"ok\":true,\"username\":\"<a&b>\"}");
}

}  // namespace
}  // namespace kst::test
