// The one place that writes to standard output and standard error. Much of
// what the program prints comes from the broker, so every line passes the
// same guard against text that would drive a terminal.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/records.h"

namespace kst {

// Writes text to standard output at once, unbuffered; errors are ignored.
// On a terminal, control characters are shown as visibleText does; to a
// pipe or file the bytes go unchanged.
void printOut(std::string_view text);

// The same on standard error, for the few lines a command owns there.
void printErr(std::string_view text);

// Writes v as one compact JSON line (<, > and & unescaped) to standard
// output; a failed write is ignored.
void printJSON(const commandResponse& v);
void printJSON(const routedResponse& v);

// One tab-separated line per target, or the line saying there are none.
void printTargets(const std::vector<Target>& targets);

// A line of the console's own on standard error, always made visible, as
// it names what the broker sent; ended with CR LF while the terminal is in
// raw mode, where a line feed alone only moves down.
void printConsoleLine(std::string_view text, bool rawTerminal);

// The line a failed command ends with: "kst-connect: " + message(err).
void printError(const Error& err);

// "relay closed: " + the reason a relay ended, on standard error. The
// reason is the broker's own text, so it is made visible even off a
// terminal: a log file is read on a terminal too.
void printRelayClosed(const Error& reason);

}  // namespace kst
