// Double-quoted text with backslash escapes, as messages show user input.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// Quotes s: \" and \\, \a \b \f \n \r \t \v, other control bytes, DEL and
// invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN or
// \UNNNNNNNN (lower-case hex); printable characters, non-ASCII included,
// stand unchanged.
std::string quote(std::string_view s);

// True when the code point counts as printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool isPrintable(char32_t r);

}  // namespace kst
