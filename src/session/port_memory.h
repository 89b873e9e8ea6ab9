// The local port each target was last forwarded on, kept in a small file
// beside the session file, so that a saved client profile or a bookmark
// finds the target on the same port the next day.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kst {

inline constexpr const char* kPortMemoryName = "forward-ports";
// Entries kept, the most recently used first; older ones are forgotten.
inline constexpr std::size_t kPortMemoryEntries = 256;

// (target ID, port) pairs, the most recently used first.
using RememberedPorts = std::vector<std::pair<std::string, int>>;

// The remembered ports, from the file beside the session file at
// sessionPath. A missing, oversized or damaged file counts as empty: it
// is only a convenience, and the next save replaces it.
RememberedPorts loadRememberedPorts(const std::string& sessionPath);

// The port remembered for targetID, or 0.
int rememberedPort(const RememberedPorts& ports, const std::string& targetID);

// Puts the used pairs first, keeps the rest behind them up to
// kPortMemoryEntries, and saves the file as the session file is saved.
// IDs that could not be read back (control bytes, over 256 bytes) are not
// kept.
Status rememberPorts(const std::string& sessionPath, RememberedPorts used);

}  // namespace kst
