// probe and doctor: would a relay to this target open right now?
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

// Refreshes the session at sessionPath, then probes the target.
Status probeCommand(const std::vector<std::string>& args,
                    const std::string& sessionPath);

struct ProbeOptions {
  std::string targetID;
  bool json = false;
};
// The flags of probe (and doctor), set into *o.
FlagSet probeFlags(ProbeOptions* o);

// Opens a tunnel and closes it at once. *status is "ready" or, when the
// relay did not answer with a ready message, "not_ready"; any other failure
// (the URL, the dial, the open message) is returned instead.
Status probeTarget(const std::string& targetID, const Session& session,
                   std::string* status);

}  // namespace kst
