// management set: the private management address of a Shared firewall.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "flags.h"

namespace kst {

Status managementCommand(const std::vector<std::string>& args);

struct ManagementOptions {
  std::string targetID;
  std::string address;
  bool json = false;
};
// The flags of management set, set into *o.
FlagSet managementSetFlags(ManagementOptions* o);

}  // namespace kst
