// The relay tunnel as commands without Asio see it: the tunnel URL, the
// process-wide dialer settings and the standard input/output relay.
#pragma once

#include <chrono>
#include <string>

#include "error.h"
#include "records.h"

namespace kst {

inline constexpr std::chrono::milliseconds kDialTimeout{10000};
inline constexpr std::chrono::milliseconds kReadyTimeout{12000};

// Fixes the tunnel dialer's settings for the process. Cheap: nothing is
// loaded until a tunnel is dialled.
void initTunnelDialer(std::chrono::milliseconds dialTimeout = kDialTimeout,
                      std::chrono::milliseconds readyTimeout = kReadyTimeout);

// The broker URL without trailing slashes + "/v1/tunnel", with http mapped
// to ws and https to wss. Fails with the URL parser's error or "broker URL
// must use http or https".
Status websocketURL(const std::string& server, std::string* out);

// Relays standard input and output through one tunnel to the target until
// either side ends; never returns success. Standard input and output are
// never closed nor switched to non-blocking mode.
Error relayStdio(const std::string& targetID, const Session& session);

}  // namespace kst
