// The status command: what the stored session says, without asking the
// broker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

FlagSet statusFlags(bool* json);

// Prints who is logged in where, until when, and how many targets and labs
// the last refresh listed ("--json": a commandResponse). Fails as
// loadSession does when there is no valid, unexpired session.
Status statusCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath);

// The line statusCommand prints for the session at now (Unix seconds),
// with the expiry already written in local time: "Logged in to SERVER as
// USER until TIME (2h 13m left); 4 running targets, 2 labs.\n".
std::string statusLine(const Session& session, std::int64_t now,
                       const std::string& localExpiry);

// What is left of a session that ends in seconds: "3d 4h", "2h 13m",
// "13m", or "less than a minute".
std::string timeLeft(std::int64_t seconds);

}  // namespace kst
