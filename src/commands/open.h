// open: relays one target through standard input and output, or through a
// loopback port to a native client it starts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace kst {

inline constexpr int kBrowserSlots = 8;

// Refreshes the session at sessionPath, then relays the chosen target.
Status openCommand(const std::vector<std::string>& args,
                   const std::string& sessionPath);

struct OpenOptions {
  std::string target;
  std::string client;
  std::string clientPath;
  bool json = false;
};
// The open command's flags, set into *o.
FlagSet openFlags(OpenOptions* o);

}  // namespace kst
