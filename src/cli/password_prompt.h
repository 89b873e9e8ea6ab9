// The hidden password prompt: the one code that changes the terminal's
// modes, and the signal handling that puts them back however the process
// ends.
#pragma once

#include <string>

#include "base/error.h"

namespace kst {

// Writes the prompt, reads one line from the terminal on standard input with
// echo off (the terminal's settings are restored on every way out, a signal
// included), then writes a newline. *line gets the line trimmed of spaces;
// no other copy of it is left in memory. Fails with the system's message
// when standard input is not a terminal and with endOfInput ("EOF") at end
// of input with nothing read.
Status readHidden(const std::string& prompt, std::string* line);

}  // namespace kst
