// lab: one lab's node counts, or its whole topology as JSON.
#pragma once

#include <string>
#include <vector>

#include "broker.h"
#include "error.h"
#include "flags.h"
#include "records.h"

namespace kst {

inline constexpr std::size_t kLabReplyLimit = kBrokerReplyCeiling;

Status labCommand(const std::vector<std::string>& args);

struct LabOptions {
  std::string labID;
  bool json = false;
};
// The lab command's flags, set into *o.
FlagSet labFlags(LabOptions* o);

// True when some lab's ID equals id byte for byte.
bool hasLab(const std::vector<Lab>& labs, const std::string& id);

}  // namespace kst
