// Quoting as messages show user text: reversible, printable, and escaping
// only what must be escaped.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_check.h"

namespace kst::fuzz {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n hex digits at s[i]; our quoting writes them in lower case.
bool readHex(std::string_view s, std::size_t i, int n, std::uint32_t* out) {
  if (i + n > s.size()) return false;
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    const char c = s[i + k];
    const int d = hexDigit(c);
    if (d < 0) return false;
    FUZZ_CHECK(!(c >= 'A' && c <= 'F'));
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}

// A strict reading of a double-quoted literal by the usual rules: the
// escapes \a \b \f \n \r \t \v \\ \", \xNN and \NNN for one byte, \uNNNN and
// \UNNNNNNNN for a code point (no surrogates, nothing past U+10FFFF); no
// bare quote or newline inside, and the bytes between escapes must be
// UTF-8. Besides, it checks that each escape was needed: \u and \U only
// for code points that are not printable, \x only for control bytes, DEL
// and bytes that are not UTF-8.
bool unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  const std::string_view s = q.substr(1, q.size() - 2);
  out->clear();
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      char32_t r;
      const std::size_t w = decodeRune(s, i, &r);
      if (r == kReplacementChar && w == 1) return false;
      out->append(s.substr(i, w));
      i += w;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out->push_back('\a');
        continue;
      case 'b':
        out->push_back('\b');
        continue;
      case 'f':
        out->push_back('\f');
        continue;
      case 'n':
        out->push_back('\n');
        continue;
      case 'r':
        out->push_back('\r');
        continue;
      case 't':
        out->push_back('\t');
        continue;
      case 'v':
        out->push_back('\v');
        continue;
      case '\\':
        out->push_back('\\');
        continue;
      case '"':
        out->push_back('"');
        continue;
      default:
        break;
    }
    std::uint32_t v = 0;
    if (e == 'x') {
      if (!readHex(s, i, 2, &v)) return false;
      i += 2;
      FUZZ_CHECK(v < 0x20 || v >= 0x7F);
      out->push_back(static_cast<char>(v));
      continue;
    }
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return false;
      v = static_cast<std::uint32_t>(e - '0');
      for (int k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(d - '0');
      }
      if (v > 255) return false;
      i += 2;
      out->push_back(static_cast<char>(v));
      continue;
    }
    if (e == 'u' || e == 'U') {
      const int n = e == 'u' ? 4 : 8;
      if (!readHex(s, i, n, &v)) return false;
      i += n;
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      FUZZ_CHECK(!isPrintable(v));
      FUZZ_CHECK(v >= 0x80 && (e == 'u') == (v < 0x10000));
      appendRune(out, v);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kst;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = quote(in);

  // Valid UTF-8 made of printable characters only.
  FUZZ_CHECK(fuzz::validUTF8(q));
  for (std::size_t i = 0; i < q.size();) {
    char32_t r;
    i += decodeRune(q, i, &r);
    FUZZ_CHECK(isPrintable(r));
  }

  std::string back;
  FUZZ_CHECK(fuzz::unquote(q, &back));
  FUZZ_CHECK(back == in);

  // Text with nothing to escape stands unchanged.
  bool plain = fuzz::validUTF8(in);
  for (std::size_t i = 0; plain && i < in.size();) {
    char32_t r;
    i += decodeRune(in, i, &r);
    plain = isPrintable(r) && r != '"' && r != '\\';
  }
  if (plain) FUZZ_CHECK(q == "\"" + std::string(in) + "\"");
  return 0;
}
