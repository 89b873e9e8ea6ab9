// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above
// U+10FFFF; each byte of an invalid sequence counts on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kst {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the rune at s[i]. Returns its width; an invalid byte gives
// kReplacementChar with width 1.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t* rune);

// Appends the UTF-8 form of r (kReplacementChar for a surrogate).
void appendRune(std::string* out, char32_t r);

// s with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace kst
