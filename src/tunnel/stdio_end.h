// Standard input and output as the local end of a relay: polled by the
// event loop where the descriptor allows it, else served by a thread (a
// terminal). Nothing here needs Asio from its callers.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "session/records.h"

namespace kst {

// Relays standard input and output through one tunnel to the target until
// either side ends; never returns success. Standard input and output are
// never closed nor switched to non-blocking mode; bytes taken from the
// tunnel are all written before it returns.
Error relayStdio(const std::string& targetID, const Session& session);

class TunnelPreconnect;
// The same over pre's connection when it has a usable one, on its loop;
// the open message waits for beforeOpen, which runs while the upgrade is
// in flight, and its error is the command's.
Error relayStdio(const std::string& targetID, const Session& session,
                 TunnelPreconnect& pre, std::function<Status()> beforeOpen);

}  // namespace kst
