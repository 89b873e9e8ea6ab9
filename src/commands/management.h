// management set: the private management address of a Shared firewall.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

// management set: saves the management address of a Shared firewall in
// the session at sessionPath, after refreshing it.
Status managementCommand(const std::vector<std::string>& args,
                         const std::string& sessionPath);

// What a decoded management reply's status and error code mean: nothing
// for a 2xx status with ok true, else
//   "session_expired"        "session expired; run kst-connect login"
//   "direct_access_invalid"  "enter a private IPv4 management address"
//   "direct_access_scope_denied"
//       "management address setup is limited to a running Shared firewall"
//   anything else
//       "Shared firewall management access is temporarily unavailable"
Status managementReplyError(int status, const routedResponse& reply);

struct ManagementOptions {
  std::string targetID;
  std::string address;
  bool json = false;
};
// The flags of management set, set into *o.
FlagSet managementSetFlags(ManagementOptions* o);

}  // namespace kst
