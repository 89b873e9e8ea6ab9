#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string input;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // input                        want
      {"",                            R"("")"},
      {"plain text 123",              R"("plain text 123")"},
      {"say \"hi\" \\ bye",           R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v",              R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3),        R"("a\x00b")"},
      {"\x01",                        R"("\x01")"},
      {"\x1b[0m",                     R"("\x1b[0m")"},
      {"\x7f",                        R"("\x7f")"},
      // Invalid UTF-8: each offending byte alone, decoding resumes after it.
      {"\xff",                        R"("\xff")"},
      {"a\xe6\x97z",                  R"("a\xe6\x97z")"},
      {"\xc0\x80",                    R"("\xc0\x80")"},
      {"\xe0\x80\x80",                R"("\xe0\x80\x80")"},
      {"\xed\xa0\x80",                R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80",            R"("\xf4\x90\x80\x80")"},
      {"\x80\xc3\xa9",                "\"\\x80\xc3\xa9\""},
      // Printable code points stand as themselves, astral ones included.
      {"\xc3\xa9",                    "\"\xc3\xa9\""},           // é
      {"\xe6\x97\xa5\xe6\x9c\xac",    "\"\xe6\x97\xa5\xe6\x9c\xac\""}, // 日本
      {"\xed\x95\x9c",                "\"\xed\x95\x9c\""},       // 한
      {"\xf0\x9f\x98\x80",            "\"\xf0\x9f\x98\x80\""},   // U+1F600
      {"\xef\xbf\xbd",                "\"\xef\xbf\xbd\""},       // U+FFFD
      // Spaces other than U+0020, formats, separators and unassigned or
      // private code points are escaped.
      {"\xc2\x85",                    R"("\u0085")"},
      {"\xc2\xa0",                    R"("\u00a0")"},
      {"\xcd\xb8",                    R"("\u0378")"},
      {"\xe2\x80\x8b",                R"("\u200b")"},
      {"\xe2\x80\xa8",                R"("\u2028")"},
      {"\xe3\x80\x80",                R"("\u3000")"},
      {"\xee\x80\x80",                R"("\ue000")"},
      {"\xef\xbb\xbf",                R"("\ufeff")"},
      {"\xf3\xb0\x80\x80",            R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf",            R"("\U0010ffff")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.input), c.want);
  }
}

}  // namespace
}  // namespace kst
