/*
 * Registers a management address for a firewall in the Shared area. managementCommand accepts only
 * the subcommand set, finds the target in the current session, posts the address with the target's
 * device ID, and stores the targets from the reply. managementReplyError stands between the call
 * and the save, so a refused request does not touch the stored targets.
 */
#include "commands/management.h"

#include "base/json_writer.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "session/broker.h"
#include "session/session.h"
#include "session/session_store.h"

namespace kst {

FlagSet managementSetFlags(ManagementOptions* o) {
  FlagSet flags{"management set"};
  addString(&flags, &o->targetID, "target", "",
            "opaque target ID for the Shared firewall");
  addString(&flags, &o->address, "address", "",
            "private management address of the firewall");
  addBool(&flags, &o->json, "json", false, "write the result as JSON");
  return flags;
}

Status managementReplyError(int status, const routedResponse& reply) {
  if (status >= 200 && status <= 299 && reply.OK) return std::nullopt;
  if (reply.Error == "session_expired") return makeError(kSessionExpired);
  if (reply.Error == "direct_access_invalid") {
    return makeError("enter a private IPv4 management address");
  }
  if (reply.Error == "direct_access_scope_denied") {
    return makeError(
        "management address setup is limited to a running Shared firewall");
  }
  return makeError(
      "Shared firewall management access is temporarily unavailable");
}

Status managementCommand(const std::vector<std::string>& args,
                         const std::string& sessionPath) {
  if (args.empty() || toLower(trimSpace(args[0])) != "set") {
    return makeError("choose the management command: set");
  }
  ManagementOptions o;
  // Skipping the first argument is valid because the check above has ruled out an empty list.
  if (auto err =
          parseFlags(managementSetFlags(&o),
                     std::vector<std::string>(args.begin() + 1, args.end()))) {
    return err;
  }
  const auto& [targetID, address, json] = o;
  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;

  const Target* device = findTarget(session.Targets, trimSpace(targetID));
  // rfind from position 0 tests the start only: "/Shared/x" passes, "/Users/Shared/x" does not.
  // The null test must come first, as the others read through the pointer.
  if (device == nullptr || device->DeviceID.empty() ||
      device->Lab.rfind("/Shared/", 0) != 0) {
    return makeError(
        "choose a running Palo Alto or FortiGate device in Shared");
  }
  // Copied now because device points into session.Targets, and saveReplyTargets gets the session
  // by pointer and may replace that list before the name is printed.
  const std::string name = device->Name;
  const std::string body =
      sortedObjectJSON({{"address", BodyValue{false, trimSpace(address), 0}},
                        {"device_id", BodyValue{false, device->DeviceID, 0}}});

  routedResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  if (auto err = sessionCall(session, "POST", "/v1/direct-access", body,
                             &decoder, &status)) {
    return err;
  }
  if (auto err = managementReplyError(status, reply)) return err;
  if (auto err = saveReplyTargets(sessionPath, &session, reply)) return err;
  if (json) {
    printJSON(reply);
  } else {
    printOut("Management address saved for " + name + ".\n");
  }
  return std::nullopt;
}

}  // namespace kst
