// The relay tunnel as code without Asio sees it: the tunnel URL and the
// process-wide dialer settings.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "session/records.h"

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

}  // namespace kst
