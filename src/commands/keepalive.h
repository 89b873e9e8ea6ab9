// The --keepalive flag of the commands that hold tunnels open for long
// (forward, console): its bounds, and the silence it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kst {

// A day: a longer silence is no keepalive at all.
inline constexpr std::int64_t kKeepaliveLimit = 24 * 60 * 60;

// The error for seconds outside [0, kKeepaliveLimit], or none.
Status checkKeepalive(std::int64_t seconds);

// The silence after which the relay pings: the flag's seconds, or the
// milliseconds of the test seam (KST_TEST_KEEPALIVE_MS); 0 for none.
std::chrono::milliseconds keepaliveSilence(std::int64_t seconds,
                                           const std::string& testMs);

// A millisecond count from a test seam (0 included), or fallback when it
// is unset or not a plain number.
std::chrono::milliseconds seamOr(const std::string& value,
                                 std::chrono::milliseconds fallback);

}  // namespace kst
