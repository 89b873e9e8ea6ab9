// console: a lab console in the user's own terminal, spoken to in telnet,
// with an escape key for BREAK and quitting, a log, and reconnecting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "platform/environment.h"

namespace kst {

// Refreshes the session at sessionPath and connects the terminal to the
// console target. env gives $TERM, told to a device that asks.
// Succeeds when the user quits or the device closes the console; fails
// with the tunnel's error, or before connecting for a target that is no
// console, standard streams that are no terminal, or a log that cannot be
// opened.
Status consoleCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath, const Environment& env);

struct ConsoleOptions {
  std::string log;
  std::string escape;
  bool reconnect = false;
  std::int64_t keepalive = 30;
  std::string target;
};
// The console command's flags, set into *o.
FlagSet consoleFlags(ConsoleOptions* o);

// A target the console command connects to: kind "eve-console", or
// protocol "telnet".
struct Target;
bool isConsoleTarget(const Target& t);

// The escape character written as ^X (a letter in either case, or one of
// @[\]^_?) or "none": *key is the byte, or -1 for none. Fails with
// "invalid escape character %q; use ^X notation or none".
Status parseEscape(std::string_view text, int* key);

// The escape key as the user writes it ("^]"), or "none".
std::string escapeName(int key);

}  // namespace kst
