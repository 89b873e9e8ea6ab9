/*
 * Shows one lab of the user's current listing. labCommand parses the flags, obtains the session,
 * checks the ID against the session's labs with hasLab, and only then asks the broker for the
 * topology. labReplyError judges the decoded reply before anything is printed.
 */
#include "commands/lab.h"

#include "base/text.h"
#include "base/url.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "session/broker.h"
#include "session/session.h"

namespace kst {

bool hasLab(const std::vector<Lab>& labs, const std::string& id) {
  for (const Lab& lab : labs) {
    if (lab.ID == id) return true;
  }
  return false;
}

FlagSet labFlags(LabOptions* o) {
  FlagSet flags{"lab"};
  addString(&flags, &o->labID, "lab", "",
            "opaque lab ID from kst-connect targets --json");
  addBool(&flags, &o->json, "json", false,
          "write the selected lab topology as JSON");
  return flags;
}

Status labReplyError(int status, const labResponse& reply) {
  if (status == 200 && reply.OK) return std::nullopt;
  // Either sign is enough: a 404 with another error code, or with none, also reads as a lab that
  // is gone.
  if (reply.Error == "lab_unavailable" || status == 404) {
    return makeError(
        "lab topology is no longer available; refresh and try again");
  }
  return makeError("lab topology could not be loaded");
}

Status labCommand(const std::vector<std::string>& args,
                  const std::string& sessionPath) {
  LabOptions o;
  if (auto err = parseFlags(labFlags(&o), args)) return err;
  // These names bind by position, so they must keep the member order of LabOptions.
  const auto& [labID, json] = o;
  const std::string trimmed = trimSpace(labID);
  if (trimmed.empty()) return makeError("lab ID is required");

  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;
  // Looked up as typed: only an ID the broker listed in this run counts.
  if (!hasLab(session.Labs.value_or(std::vector<Lab>{}), labID)) {
    return makeError("lab was not found; refresh the lab list and try again");
  }

  labResponse reply;
  // The limit bounds how much of a reply the decoder takes, since a topology's size is up to the
  // broker.
  JsonStream decoder(&reply, kLabReplyLimit);
  int status = 0;
  if (auto err =
          sessionCall(session, "GET", "/v1/labs/" + escapePathSegment(trimmed),
                      std::nullopt, &decoder, &status,
                      "broker returned an invalid lab topology")) {
    return err;
  }
  if (auto err = labReplyError(status, reply)) return err;
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Lab = reply.Lab;
    printJSON(r);
  } else {
    printOut(reply.Lab.Name + "\t" + std::to_string(reply.Lab.NodeCount) +
             " node(s), " + std::to_string(reply.Lab.RunningCount) +
             " running\n");
  }
  return std::nullopt;
}

}  // namespace kst
