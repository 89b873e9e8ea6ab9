// login: creates a session at the broker and stores it; and the target
// table that targets prints too.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "flags.h"
#include "records.h"

namespace kst {

Status loginCommand(const std::vector<std::string>& args);

struct LoginOptions {
  std::string server;
  bool json = false;
};
// The login command's flags, set into *o.
FlagSet loginFlags(LoginOptions* o);

// Writes the prompt, reads one line from the terminal on standard input with
// echo off (the terminal's settings are restored on every way out, a signal
// included), then writes a newline. Fails with the system's message when
// standard input is not a terminal and with "EOF" at end of input with
// nothing read.
Status readHidden(const std::string& prompt, std::string* line);

// One tab-separated line per target, or the line saying there are none.
void printTargets(const std::vector<Target>& targets);

}  // namespace kst
