// lab: one lab's node counts, or its whole topology as JSON.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/broker.h"
#include "session/records.h"

namespace kst {

inline constexpr std::size_t kLabReplyLimit = kBrokerReplyCeiling;

// Refreshes the session at sessionPath, then fetches the lab it lists.
Status labCommand(const std::vector<std::string>& args,
                  const std::string& sessionPath);

// What a decoded lab reply's status and error code mean: nothing for
// status 200 with ok true, else
//   "lab_unavailable", or status 404
//       "lab topology is no longer available; refresh and try again"
//   anything else  "lab topology could not be loaded"
Status labReplyError(int status, const labResponse& reply);

struct LabOptions {
  std::string labID;
  bool json = false;
};
// The lab command's flags, set into *o.
FlagSet labFlags(LabOptions* o);

// True when some lab's ID equals id byte for byte.
bool hasLab(const std::vector<Lab>& labs, const std::string& id);

}  // namespace kst
