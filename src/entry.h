// The entry point: picks the handler by the command word, prints the one
// error line and turns the outcome into the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "environment.h"
#include "error.h"
#include "records.h"

namespace kst {

// Runs one command; args are the arguments after the program's name.
// Returns the exit status: 0 success, 1 any error, 2 no command word.
int runCommand(const std::vector<std::string>& args);
// The same with the environment read once at start.
int runCommand(const std::vector<std::string>& args, const Environment& env);

// Writes the usage text to standard output.
void usage();

// Writes v as one compact JSON line (<, > and & unescaped) to standard
// output; a failed write is ignored.
void printJSON(const commandResponse& v);
void printJSON(const routedResponse& v);

// Writes text to standard output at once, unbuffered; errors are ignored.
// On a terminal, control characters are shown as visibleText does; to a
// pipe or file the bytes go unchanged.
void printOut(std::string_view text);

// The same on standard error, for the few lines a command owns there.
void printErr(std::string_view text);

}  // namespace kst
