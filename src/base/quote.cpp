#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"
#include "base/utf8.h"

namespace kst {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr RuneRange kPrintable[] = {
#include "base/unicode_printable.inc"
};

// Writes a code point that may not stand as itself: the short escape when
// the character has one, else the shortest hex form that holds it.
void appendEscaped(std::string* out, char32_t r) {
  char letter = 0;
  switch (r) {
    case '\a':
      letter = 'a';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\v':
      letter = 'v';
      break;
    default:
      break;
  }
  if (letter != 0) {
    out->push_back('\\');
    out->push_back(letter);
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    *out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    *out += "\\u";
    appendHex(out, r, 4);
  } else {
    *out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isPrintable(char32_t r) {
  // The first range whose upper end reaches r is the only one that can
  // hold it.
  const auto it = std::lower_bound(
      std::begin(kPrintable), std::end(kPrintable), r,
      [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != std::end(kPrintable) && it->lo <= r;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t width = decodeRune(s, i, &r);
    // A literal U+FFFD decodes three bytes wide and is printable, so only
    // the one-byte replacement marks a byte that is not UTF-8.
    if (r == kReplacementChar && width == 1) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(s.substr(i, width));
    } else {
      appendEscaped(&out, r);
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace kst
