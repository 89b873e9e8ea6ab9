/*
 * Converts between UTF-8 bytes and code points and repairs invalid text. toValidUTF8 walks its
 * input with decodeRune, copies valid sequences unchanged and puts U+FFFD, through appendRune, in
 * place of each bad byte. decodeRune returns at least 1, so the walk advances on bad input too;
 * its index must lie inside the text.
 */
#include "base/utf8.h"

namespace kst {

std::size_t decodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  *rune = kReplacementChar;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  std::size_t width;
  char32_t r;
  // Narrowing this range rejects overlong forms (E0 80), surrogates (ED A0) and values above
  // U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < width; ++k) {
    // Every early return leaves *rune at the replacement set above and skips one byte only: E2 82
    // 41 gives two replacements, then "A".
    if (i + k >= s.size()) return 1;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 1;
    r = (r << 6) | (b & 0x3F);
  }
  *rune = r;
  return width;
}

void appendRune(std::string* out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t w = decodeRune(s, i, &r);
    // The width tells a bad byte from a U+FFFD already in the input, which decodes with width 3
    // and is copied.
    if (r == kReplacementChar && w == 1) {
      appendRune(&out, kReplacementChar);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace kst
