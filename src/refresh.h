// Keeping the local session in step with the broker: the refresh every
// broker-facing command starts with, and the targets and revoke commands.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "flags.h"
#include "records.h"

namespace kst {

// Asks the broker for the session's current state and, on status 200 with
// ok true, updates *session (expiry, lists, and the user name when the reply
// has one) and saves it. Fails with "session expired; run kst-connect login"
// when the broker refuses, or with the broker client's or the save's error;
// a refused refresh changes neither the session nor the file.
Status refreshSession(Session* session);

Status targetsCommand(const std::vector<std::string>& args);
Status revokeCommand(const std::vector<std::string>& args);

struct TargetsOptions {
  std::string server;
  bool json = false;
};
// The flags of targets and of revoke (--json alone).
FlagSet targetsFlags(TargetsOptions* o);
FlagSet revokeFlags(bool* json);

}  // namespace kst
