// routed list|set|remove: routed access to devices behind a lab gateway.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "flags.h"
#include "records.h"

namespace kst {

Status routedCommand(const std::vector<std::string>& args);
Status routedListCommand(const std::vector<std::string>& args);
Status routedSetCommand(const std::vector<std::string>& args);
Status routedRemoveCommand(const std::vector<std::string>& args);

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

// One authorised routed-access call; on success *reply is the decoded
// record, else the error maps the reply's code to its message.
Status routedRequest(const std::string& method, const std::string& path,
                     const std::optional<std::string>& body,
                     const Session& session, routedResponse* reply);

// The name of the first target with that device ID, else
// "Unavailable device".
std::string deviceName(const std::vector<Target>& targets,
                       const std::string& deviceID);

// Replaces the session's targets with the reply's and saves it, when the
// reply lists any; routed and management replies carry them after a change.
Status saveReplyTargets(Session* session, const routedResponse& reply);

}  // namespace kst
