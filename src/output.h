// The one place that writes to standard output and standard error. Much of
// what the program prints comes from the broker, so every line passes the
// same guard against text that would drive a terminal.
#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"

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

// The line a failed command ends with: "kst-connect: " + message(err).
void printError(const Error& err);

// "relay closed: " + the reason a relay ended, on standard error. The
// reason is the broker's own text, so it is made visible even off a
// terminal: a log file is read on a terminal too.
void printRelayClosed(const Error& reason);

// The trace KST_DEBUG=1 asks for: off unless turned on at start, so that
// without it not one byte of output changes. Callers build a line only
// when tracing() says it will be written.
void setTracing(bool on);
bool tracing();
// "debug: " + line on standard error. The line may quote a broker's reply
// or a system's message, so it is made visible as relay reasons are.
void trace(std::string_view line);
// Milliseconds since tracing was turned on, for steps that report their
// time since the start.
long long traceMillis();

}  // namespace kst
