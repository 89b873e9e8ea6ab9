#include "cli/terminal_safe_text.h"

#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace kst {

namespace {

void appendCode(std::string* out, char kind, std::uint32_t v, int digits) {
  out->push_back('\\');
  out->push_back(kind);
  appendHex(out, v, digits);
}

}  // namespace

std::string visibleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
        appendCode(&out, 'x', b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    char32_t r;
    const std::size_t width = decodeRune(s, i, &r);
    if (width == 1) {
      // A stray byte such as 0x9b is a control sequence introducer to a
      // terminal that reads 8-bit controls.
      appendCode(&out, 'x', b, 2);
    } else if (r >= 0x80 && r <= 0x9f) {
      appendCode(&out, 'u', r, 4);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace kst
