// routed list|set|remove: routed access to devices behind a lab gateway.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

// Picks list, set or remove by the first word (trimmed, any letter case);
// each refreshes the session at sessionPath first.
Status routedCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath);
Status routedListCommand(const std::vector<std::string>& args,
                         const std::string& sessionPath);
Status routedSetCommand(const std::vector<std::string>& args,
                        const std::string& sessionPath);
Status routedRemoveCommand(const std::vector<std::string>& args,
                           const std::string& sessionPath);

struct RoutedSetOptions {
  std::string targetID;
  std::string edgeID;
  std::int64_t interfaceID = -1;
  std::string address;
  std::int64_t prefix = 24;
  bool json = false;
};
struct RoutedRemoveOptions {
  std::string targetID;
  bool json = false;
};
// The flags of routed list (--json alone), set and remove.
FlagSet routedListFlags(bool* json);
FlagSet routedSetFlags(RoutedSetOptions* o);
FlagSet routedRemoveFlags(RoutedRemoveOptions* o);

// What a decoded routed-access reply's status and error code mean: nothing
// for a 2xx status with ok true, else
//   "session_expired"             "session expired; run kst-connect login"
//   "routed_access_invalid"
//       "the management address or prefix length was invalid"
//   "routed_access_scope_denied"
//       "the target and edge router must be running in the same lab"
//   anything else                 "routed access is temporarily unavailable"
Status routedReplyError(int status, const routedResponse& reply);

// One authorised routed-access call; on success *reply is the decoded
// record, else the error is routedReplyError's.
Status routedRequest(const std::string& method, const std::string& path,
                     const std::optional<std::string>& body,
                     const Session& session, routedResponse* reply);

// The name of the first target with that device ID, else
// "Unavailable device".
std::string deviceName(const std::vector<Target>& targets,
                       const std::string& deviceID);

}  // namespace kst
