// Standard input and output as the local end of a relay: polled by the
// event loop where the descriptor allows it, else served by a thread (a
// terminal). Nothing here needs Asio from its callers.
#pragma once

#include <string>

#include "base/error.h"
#include "session/records.h"

namespace kst {

// Relays standard input and output through one tunnel to the target until
// either side ends; never returns success. Standard input and output are
// never closed nor switched to non-blocking mode; bytes taken from the
// tunnel are all written before it returns.
Error relayStdio(const std::string& targetID, const Session& session);

}  // namespace kst
