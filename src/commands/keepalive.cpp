/*
 * Checks the keepalive flag and turns it, or a test override, into a duration.
 */
#include "commands/keepalive.h"

#include <algorithm>

namespace kst {

Status checkKeepalive(std::int64_t seconds) {
  if (seconds >= 0 && seconds <= kKeepaliveLimit) return std::nullopt;
  return makeError("--keepalive must be between 0 and " +
                   std::to_string(kKeepaliveLimit) + " seconds");
}

std::chrono::milliseconds keepaliveSilence(std::int64_t seconds,
                                           const std::string& testMs) {
  // Tested before the seam, so a test value cannot bring back pings that the flag turned off.
  if (seconds == 0) return std::chrono::milliseconds(0);
  return seamOr(testMs, std::chrono::seconds(seconds));
}

std::chrono::milliseconds seamOr(const std::string& value,
                                 std::chrono::milliseconds fallback) {
  // Nine digits at most, so stoll cannot overflow: 999999999 is accepted, "-5" gives the fallback.
  if (value.empty() || value.size() > 9 ||
      !std::all_of(value.begin(), value.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::chrono::milliseconds(std::stoll(value));
}

}  // namespace kst
