// Small text helpers shared by the parsers and the commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kst {

// White space trimmed at both ends (ASCII and Unicode white space).
std::string trimSpace(std::string_view s);

// ASCII lower-casing.
std::string toLower(std::string_view s);

// s with its first letter lower-cased, as our messages begin ("Connection
// refused" from a library becomes "connection refused").
std::string lowerFirst(std::string s);

// The value of one hexadecimal digit (either case), or -1.
inline int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low digits hexadecimal digits of v, most significant first,
// in lower case unless upper.
inline void appendHex(std::string* out, std::uint32_t v, int digits,
                      bool upper = false) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(hex[(v >> shift) & 0xF]);
  }
}

}  // namespace kst
