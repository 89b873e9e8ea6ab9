// management set: the private management address of a Shared firewall.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace kst {

Status managementCommand(const std::vector<std::string>& args);

}  // namespace kst
