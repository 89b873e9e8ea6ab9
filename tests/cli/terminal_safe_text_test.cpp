#include "cli/terminal_safe_text.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

TEST(VisibleTextTest, ControlsAreShownAndTextStays) {
  struct Case {
    std::string input;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // input                          shown on a terminal
      {"plain \xc3\xa9\t\n",            "plain \xc3\xa9\t\n"},
      {"\x1b[2J",                       "\\x1b[2J"},
      {std::string("a\0b", 3),          "a\\x00b"},
      {"\r\x07\x7f",                    "\\x0d\\x07\\x7f"},
      {"\xc2\x9b" "31m",                "\\u009b31m"},
      {"\xc2\x80\xc2\x9f\xc2\xa0",      "\\u0080\\u009f\xc2\xa0"},
      {"\x9b" "31m",                    "\\x9b31m"},
      {"\xe2\x82",                      "\\xe2\\x82"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\\x1b",                         "\\x1b"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(visibleText(c.input), c.want);
    // Showing it again changes nothing: no control is left to show.
    EXPECT_EQ(visibleText(c.want), c.want);
  }
}

}  // namespace
}  // namespace kst
