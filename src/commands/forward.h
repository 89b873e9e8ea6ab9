// forward: loopback listeners on stable ports, one per target, that relay
// every connection through a tunnel of its own until the user stops them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "platform/environment.h"

namespace kst {

// Connections relayed at once for one target; the next is closed at once.
inline constexpr int kForwardSlots = 64;

// One "[PORT:]TARGET_ID" argument. port: -1 when none was given (the
// remembered port, else one the system picks), 0 for the system's choice.
struct ForwardSpec {
  std::string target;
  int port = -1;
};

// A leading 1 to 5 digits and a colon are the port (1-65535, or 0); the
// rest is the target ID, taken as it is.
Status parseForwardSpec(const std::string& arg, ForwardSpec* out);

// forward's flags (--json, --keepalive), set into the two values.
FlagSet forwardFlags(bool* json, std::int64_t* keepalive);

// Refreshes the session at sessionPath, opens a listener per argument and
// serves until SIGINT or SIGTERM.
Status forwardCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath, const Environment& env);

}  // namespace kst
