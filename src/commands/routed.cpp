/*
 * Lists, sets and removes routed access registrations held by the broker. routedCommand picks a
 * subcommand, which parses its flags, gets the current session, and sends its call through
 * routedRequest; that function decodes the reply and has routedReplyError turn a refusal into a
 * message. Set and remove first resolve target IDs to device IDs from the session's target list,
 * then pass the reply to saveReplyTargets before printing. Pointers into that list must not be
 * used after the save.
 */
#include "commands/routed.h"

#include "base/json_writer.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "session/broker.h"
#include "session/session.h"
#include "session/session_store.h"

namespace kst {

namespace {

// Returns a reference, so the empty list is static: it has to outlive the call when the session
// has no list.
const std::vector<Target>& targetsOf(const Session& session) {
  static const std::vector<Target> none;
  return session.Targets ? *session.Targets : none;
}

}  // namespace

std::string deviceName(const std::vector<Target>& targets,
                       const std::string& deviceID) {
  for (const Target& t : targets) {
    if (t.DeviceID == deviceID) return t.Name;
  }
  return "Unavailable device";
}

// Both the HTTP status and the ok field must agree on success. A 200 with ok false falls through
// to the error codes, and so does a 403 with ok true; an unknown or empty code ends in the general
// message.
Status routedReplyError(int status, const routedResponse& reply) {
  if (status >= 200 && status <= 299 && reply.OK) return std::nullopt;
  if (reply.Error == "session_expired") return makeError(kSessionExpired);
  if (reply.Error == "routed_access_invalid") {
    return makeError("the management address or prefix length was invalid");
  }
  if (reply.Error == "routed_access_scope_denied") {
    return makeError(
        "the target and edge router must be running in the same lab");
  }
  return makeError("routed access is temporarily unavailable");
}

Status routedRequest(const std::string& method, const std::string& path,
                     const std::optional<std::string>& body,
                     const Session& session, routedResponse* reply) {
  // Decoded into a local first, so *reply keeps its old contents when the call or the broker's
  // answer fails.
  routedResponse decoded;
  JsonStream decoder(&decoded);
  int status = 0;
  // An error here comes from the call itself; a refusal by the broker is judged afterwards from
  // the status and the decoded record.
  if (auto err = sessionCall(session, method, path, body, &decoder, &status)) {
    return err;
  }
  if (auto err = routedReplyError(status, decoded)) return err;
  *reply = std::move(decoded);
  return std::nullopt;
}

Status routedCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath) {
  if (args.empty()) {
    return makeError("choose one routed command: list, set, or remove");
  }
  const std::string word = toLower(trimSpace(args[0]));
  // args.begin() + 1 is valid only because empty args were turned away above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "list") return routedListCommand(rest, sessionPath);
  if (word == "set") return routedSetCommand(rest, sessionPath);
  if (word == "remove") return routedRemoveCommand(rest, sessionPath);
  return makeError("unknown routed command; choose list, set, or remove");
}

FlagSet routedListFlags(bool* json) {
  FlagSet flags{"routed list"};
  addBool(&flags, json, "json", false, "write routed registrations as JSON");
  return flags;
}

FlagSet routedSetFlags(RoutedSetOptions* o) {
  FlagSet flags{"routed set"};
  addString(&flags, &o->targetID, "target", "",
            "opaque target ID for the internal device");
  addString(&flags, &o->edgeID, "edge", "",
            "opaque target ID for the lab gateway");
  // The default -1 means no interface was chosen. It goes through the same check against the
  // gateway's interfaces as a typed number, so leaving the flag out normally ends in "choose one
  // listed lab gateway interface".
  addInt(&flags, &o->interfaceID, "interface", -1,
         "gateway interface ID on an existing lab network");
  addString(&flags, &o->address, "address", "",
            "private management address of the internal device");
  addInt(&flags, &o->prefix, "prefix", 24, "management subnet prefix length");
  addBool(&flags, &o->json, "json", false, "write the result as JSON");
  return flags;
}

FlagSet routedRemoveFlags(RoutedRemoveOptions* o) {
  FlagSet flags{"routed remove"};
  addString(&flags, &o->targetID, "target", "",
            "opaque target ID for the internal device");
  addBool(&flags, &o->json, "json", false, "write the result as JSON");
  return flags;
}

Status routedListCommand(const std::vector<std::string>& args,
                         const std::string& sessionPath) {
  bool json = false;
  if (auto err = parseFlags(routedListFlags(&json), args)) return err;
  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;

  routedResponse reply;
  if (auto err = routedRequest("GET", "/v1/routed-access", std::nullopt,
                               session, &reply)) {
    return err;
  }
  // JSON output comes before the empty check, so a script gets the reply record even when there
  // are no routes.
  if (json) {
    printJSON(reply);
    return std::nullopt;
  }
  if (reply.Routes.empty()) {
    printOut("No routed device access is configured.\n");
    return std::nullopt;
  }
  // The reply's routes carry device IDs; the names come from the session's targets. A device
  // missing from that list is still printed, as "Unavailable device".
  const std::vector<Target>& targets = targetsOf(session);
  std::string out;
  for (const RoutedRoute& r : reply.Routes) {
    out += deviceName(targets, r.DeviceID) + " via " +
           deviceName(targets, r.EdgeDeviceID) + "\t" + r.Address + "\t" +
           r.Prefix + "\n";
  }
  printOut(out);
  return std::nullopt;
}

Status routedSetCommand(const std::vector<std::string>& args,
                        const std::string& sessionPath) {
  RoutedSetOptions o;
  if (auto err = parseFlags(routedSetFlags(&o), args)) return err;
  const auto& [targetID, edgeID, interfaceID, address, prefix, json] = o;
  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;

  // Both pointers lead into session.Targets and stay good only while that list is unchanged.
  const Target* device = findTarget(session.Targets, trimSpace(targetID));
  const Target* edge = findTarget(session.Targets, trimSpace(edgeID));
  if (device == nullptr || edge == nullptr) {
    return makeError(
        "target or edge was not found; run kst-connect targets and choose IDs");
  }
  // An empty device ID is refused because the request names both ends by device ID, not by target
  // ID. The labs must match too; both cases give the same message.
  if (device->DeviceID.empty() || edge->DeviceID.empty() ||
      device->Lab != edge->Lab) {
    return makeError("the target and lab gateway must be in the same lab");
  }
  // The interface must be one the gateway itself lists. With interfaces 3 and 5, --interface 4 is
  // refused here and no request is sent.
  bool listed = false;
  for (const AttachmentInterface& i : edge->Interfaces) {
    listed = listed || i.InterfaceID == interfaceID;
  }
  if (!listed) return makeError("choose one listed lab gateway interface");
  // Copies: saving the reply's targets below replaces the list they live in.
  const std::string deviceLabel = device->Name, edgeLabel = edge->Name;

  // Text values go in with false and a string, numbers with true and an integer. The address and
  // prefix length are not checked locally; the broker answers bad ones with
  // "routed_access_invalid".
  const std::string body =
      sortedObjectJSON({{"address", BodyValue{false, trimSpace(address), 0}},
                        {"device_id", BodyValue{false, device->DeviceID, 0}},
                        {"edge_device_id", BodyValue{false, edge->DeviceID, 0}},
                        {"edge_interface_id", BodyValue{true, "", interfaceID}},
                        {"prefix_length", BodyValue{true, "", prefix}}});
  routedResponse reply;
  if (auto err =
          routedRequest("POST", "/v1/routed-access", body, session, &reply)) {
    return err;
  }
  // From here on device and edge may dangle, so only the copied labels are used. The broker has
  // already accepted the registration by now, so an error from the save does not undo it.
  if (auto err = saveReplyTargets(sessionPath, &session, reply)) return err;
  if (json) {
    printJSON(reply);
    return std::nullopt;
  }
  // Only the text output needs the route, to print its address and prefix; JSON prints the reply
  // as it came.
  if (!reply.Route) {
    return makeError("broker did not return the routed access registration");
  }
  printOut("Direct lab access configured for " + deviceLabel + " through " +
           edgeLabel + " at " + reply.Route->Address + " (" +
           reply.Route->Prefix + ").\n");
  return std::nullopt;
}

Status routedRemoveCommand(const std::vector<std::string>& args,
                           const std::string& sessionPath) {
  RoutedRemoveOptions o;
  if (auto err = parseFlags(routedRemoveFlags(&o), args)) return err;
  const auto& [targetID, json] = o;
  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;

  const Target* device = findTarget(session.Targets, trimSpace(targetID));
  // The device ID becomes the last part of the request path, so an empty one must not get through:
  // the path would then name no device.
  if (device == nullptr || device->DeviceID.empty()) {
    return makeError(
        "target was not found; run kst-connect targets and choose an ID");
  }
  // Copied before the save below, which can replace the list device points into.
  const std::string name = device->Name;
  routedResponse reply;
  // The ID is escaped so that a character such as "/" stays inside one path segment. DELETE
  // carries no body.
  if (auto err = routedRequest(
          "DELETE", "/v1/routed-access/" + escapePathSegment(device->DeviceID),
          std::nullopt, session, &reply)) {
    return err;
  }
  if (auto err = saveReplyTargets(sessionPath, &session, reply)) return err;
  if (json) {
    printJSON(reply);
  } else if (reply.Removed) {
    // Removed tells whether a registration was there. Finding none is still a success, so the
    // command can be repeated.
    printOut("Routed access removed for " + name + ".\n");
  } else {
    printOut("No routed access registration existed for " + name + ".\n");
  }
  return std::nullopt;
}

}  // namespace kst
