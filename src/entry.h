// The entry point: picks the handler by the command word, prints the one
// error line and turns the outcome into the exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"

namespace kst {

// Runs one command; args are the arguments after the program's name, env
// the environment read once at start (the session file's place comes from
// its HOME and TMPDIR). Returns the exit status: 0 success, 1 any error, 2
// no command word.
int runCommand(const std::vector<std::string>& args, const Environment& env);

// Writes the usage text to standard output.
void usage();

}  // namespace kst
