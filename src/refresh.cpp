/*
 * Brings the saved session up to date from the broker, lists its targets, and ends it. Both
 * commands parse their flags and load the session before they call the broker. The targets command
 * prints only after refreshSession has updated and saved the session, while revoke deletes the
 * local file only after the broker has agreed.
 */
#include "refresh.h"

#include <unistd.h>

#include <cerrno>

#include "broker.h"
#include "entry.h"
#include "flags.h"
#include "login.h"
#include "session_store.h"
#include "url.h"

namespace kst {

Status refreshSession(Session* session) {
  sessionResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  if (auto err = sessionCall(*session, "GET", "/v1/session", std::nullopt,
                             &decoder, &status)) {
    return err;
  }
  // Checked before the first assignment below, so a refusal leaves *session as it was.
  if (status != 200 || !reply.OK) return makeError(kSessionExpired);
  if (!reply.Username.empty()) session->Username = reply.Username;
  session->ExpiresAt = reply.ExpiresAt;
  // The lists are replaced, not merged: a target absent from the reply is gone from the session
  // too.
  session->Targets = std::move(reply.Targets);
  session->Labs = std::move(reply.Labs);
  return saveSession(*session);
}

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

Status targetsCommand(const std::vector<std::string>& args) {
  TargetsOptions o;
  if (auto err = parseFlags(targetsFlags(&o), args)) return err;
  const auto& [server, json] = o;

  Session session;
  if (auto err = loadSession(&session)) return err;
  if (!server.empty()) {
    // The override goes into the session itself, so the refresh asks that broker and saves the
    // session with the new URL.
    if (auto err = serverURL(server, &session.Server)) return err;
  }
  if (auto err = refreshSession(&session)) return err;

  const std::vector<Target> none;
  // Without a list the reference binds to the empty one, which must therefore stay in scope as
  // long as targets does.
  const std::vector<Target>& targets = session.Targets ? *session.Targets : none;
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Username = session.Username;
    r.ExpiresAt = session.ExpiresAt;
    r.Targets = targets;
    r.Labs = session.Labs.value_or(std::vector<Lab>{});
    printJSON(r);
  } else {
    printTargets(targets);
  }
  return std::nullopt;
}

Status revokeCommand(const std::vector<std::string>& args) {
  bool json = false;
  if (auto err = parseFlags(revokeFlags(&json), args)) return err;

  Session session;
  if (auto err = loadSession(&session)) return err;
  int status = 0;
  // The reply body is never read: only the status counts.
  if (auto err = sessionCall(session, "POST", "/v1/session/revoke",
                             std::nullopt, nullptr, &status)) {
    return err;
  }
  // Returning here keeps the session file, so its token is still there for another try.
  if (status != 200) return makeError("broker rejected the revoke request");
  const std::string path = configPath();
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fromErrno("remove " + path, errno);
  }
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
