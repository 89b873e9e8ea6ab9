// A command's session: the stored one brought up to date with the broker
// before it is used, the changes a reply makes to it, and the record a
// command reports it with.
#pragma once

#include <string>

#include "base/error.h"
#include "session/records.h"

namespace kst {

// What a refresh reply means: nothing for status 200 with ok true, else
// kSessionExpired ("session expired; run kst-connect login"), whatever
// the body's error code.
Status refreshReplyError(int status, const sessionResponse& reply);

// Asks the broker for the session's current state and, when the reply is
// accepted, updates *session (expiry, lists, and the user name when the
// reply has one) and saves it to path. Fails with refreshReplyError's
// message, the broker client's or the save's; a refused refresh changes
// neither the session nor the file.
Status refreshSession(const std::string& path, Session* session);

// The refresh without the save: asks the broker and updates *session
// only. The caller saves it (saveSession) before acting on it.
Status fetchSession(Session* session);

// The session every broker-facing command starts from: the file at path,
// loaded, checked and refreshed. A non-empty server replaces the stored
// broker URL for this refresh (kept only when the refresh succeeds); its
// error comes after the session file's. Errors are loadSession's, then
// serverURL's, then refreshSession's.
Status currentSession(const std::string& path, Session* out,
                      const std::string& server = "");

// The session as a command's JSON result: ok, the user name, the expiry
// and both lists (empty, not absent, when the session has none).
commandResponse sessionResult(const Session& session);

// Replaces the session's targets with the reply's and saves it to path,
// when the reply lists any; routed and management replies carry them after
// a change.
Status saveReplyTargets(const std::string& path, Session* session,
                        const routedResponse& reply);

}  // namespace kst
