/*
 * Prints the session's targets, and revokes the session. targetsCommand works on the session from
 * currentSession, whereas revokeCommand loads the stored one, asks the broker to revoke it and
 * only then removes the local file.
 */
#include "commands/targets.h"

#include "cli/flags.h"
#include "cli/output.h"
#include "session/broker.h"
#include "session/session.h"
#include "session/session_store.h"

namespace kst {

FlagSet targetsFlags(TargetsOptions* o) {
  FlagSet flags{"targets"};
  addString(&flags, &o->server, "server", "", "optional broker URL override");
  addBool(&flags, &o->json, "json", false,
          "write the current session and targets as JSON");
  return flags;
}

FlagSet revokeFlags(bool* json) {
  FlagSet flags{"revoke"};
  addBool(&flags, json, "json", false, "write the result as JSON");
  return flags;
}

// Only 200 counts as success here; another 2xx status, such as 204, is reported as a rejection.
Status revokeReplyError(int status) {
  if (status != 200) return makeError("broker rejected the revoke request");
  return std::nullopt;
}

Status targetsCommand(const std::vector<std::string>& args,
                      const std::string& sessionPath) {
  TargetsOptions o;
  if (auto err = parseFlags(targetsFlags(&o), args)) return err;
  const auto& [server, json] = o;

  Session session;
  // server is empty unless --server was given.
  if (auto err = currentSession(sessionPath, &session, server)) return err;
  // Both outputs are made from this one record, so they show the same targets.
  const commandResponse result = sessionResult(session);
  if (json) {
    printJSON(result);
  } else {
    printTargets(result.Targets);
  }
  return std::nullopt;
}

Status revokeCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath) {
  bool json = false;
  if (auto err = parseFlags(revokeFlags(&json), args)) return err;

  Session session;
  if (auto err = loadSession(sessionPath, &session)) return err;
  int status = 0;
  // The reply body is never read: only the status counts.
  if (auto err = sessionCall(session, "POST", "/v1/session/revoke",
                             std::nullopt, nullptr, &status)) {
    return err;
  }
  if (auto err = revokeReplyError(status)) return err;
  // Reached only once the broker has accepted. After a failed call or a rejection the session file
  // is left in place, so the command can be run again.
  if (auto err = removeSession(sessionPath)) return err;
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Revoked = true;
    printJSON(r);
  } else {
    printOut("Local session revoked.\n");
  }
  return std::nullopt;
}

}  // namespace kst
