// open: relays one target through standard input and output, or through a
// loopback port to a native client it starts.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace kst {

inline constexpr int kBrowserSlots = 8;

Status openCommand(const std::vector<std::string>& args);

}  // namespace kst
