// What the fuzz targets share: a check that stops the run loudly (libFuzzer
// then keeps the input), and a strict UTF-8 test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace kst::fuzz {

// decodeRune marks a byte that is not UTF-8 as a one-byte U+FFFD; a real
// U+FFFD is three bytes wide.
inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t w = decodeRune(s, i, &r);
    if (r == kReplacementChar && w == 1) return false;
    i += w;
  }
  return true;
}

}  // namespace kst::fuzz
