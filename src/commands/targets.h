// targets and revoke: the session's view of the lab, refreshed from the
// broker, and ending the session at the broker and here.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace kst {

// Refreshes the session at sessionPath (against --server when given) and
// prints its targets, or the whole session result with --json.
Status targetsCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath);
// Revokes the session at the broker, then removes the file at sessionPath.
Status revokeCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath);

// What a revoke reply's status means: nothing for 200, else "broker
// rejected the revoke request". The body is never read.
Status revokeReplyError(int status);

struct TargetsOptions {
  std::string server;
  bool json = false;
};
// The flags of targets and of revoke (--json alone).
FlagSet targetsFlags(TargetsOptions* o);
FlagSet revokeFlags(bool* json);

}  // namespace kst
