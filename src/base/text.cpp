/*
 * Trims and lower-cases text. trimSpace decodes one rune at a time from either end until
 * isUnicodeSpace refuses one; the case functions change ASCII letters alone, so multi-byte UTF-8
 * passes through unchanged.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace kst {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    // clang-format off
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      // clang-format on
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t r;
    const std::size_t w = decodeRune(s, begin, &r);
    if (!isUnicodeSpace(r)) break;
    begin += w;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    std::size_t start = end - 1;
    // Steps over continuation bytes (10xxxxxx), at most three, as a rune has up to four bytes.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t r;
    const std::size_t w = decodeRune(s, start, &r);
    // The tail is no whole rune, so its last byte is judged alone: in "a\x80" the decode at "a"
    // ends one byte short.
    if (start + w != end) {
      start = end - 1;
      decodeRune(s, start, &r);
    }
    if (!isUnicodeSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace kst
