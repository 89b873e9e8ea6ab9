// How text from outside (broker names, reasons) is shown on a terminal,
// where some bytes are commands rather than characters.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// s with everything a terminal would act on made visible: C0 control
// bytes other than tab and newline, DEL and bytes that are not valid UTF-8
// as \xNN, C1 control characters (U+0080 to U+009F) as \uNNNN, lower-case
// hex. Everything else, non-ASCII text included, stands unchanged; the
// result holds no escape sequence, and showing it again changes nothing.
std::string visibleText(std::string_view s);

}  // namespace kst
