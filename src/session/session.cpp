/*
 * Refreshes a stored session from the broker and saves the result. currentSession loads the file
 * and passes it to refreshSession, which calls fetchSession and then saves. The reply is decoded
 * into its own record and moved over only once accepted, so a refused one leaves the caller's
 * session alone.
 */
#include "session/session.h"

#include <vector>

#include "base/url.h"
#include "session/broker.h"
#include "session/session_store.h"

namespace kst {

Status refreshReplyError(int status, const sessionResponse& reply) {
  if (status != 200 || !reply.OK) return makeError(kSessionExpired);
  return std::nullopt;
}

Status refreshSession(const std::string& path, Session* session) {
  if (auto err = fetchSession(session)) return err;
  return saveSession(path, *session);
}

Status fetchSession(Session* session) {
  sessionResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  if (auto err = sessionCall(*session, "GET", "/v1/session", std::nullopt,
                             &decoder, &status)) {
    return err;
  }
  if (auto err = refreshReplyError(status, reply)) return err;
  if (!reply.Username.empty()) session->Username = reply.Username;
  session->ExpiresAt = reply.ExpiresAt;
  // Replaced even when the reply has no list: the stored targets then become unset. Token and
  // server stay as they were.
  session->Targets = std::move(reply.Targets);
  session->Labs = std::move(reply.Labs);
  return std::nullopt;
}

Status currentSession(const std::string& path, Session* out,
                      const std::string& server) {
  if (auto err = loadSession(path, out)) return err;
  if (!server.empty()) {
    if (auto err = serverURL(server, &out->Server)) return err;
  }
  return refreshSession(path, out);
}

commandResponse sessionResult(const Session& session) {
  commandResponse r;
  r.OK = true;
  r.Username = session.Username;
  r.ExpiresAt = session.ExpiresAt;
  r.Targets = session.Targets.value_or(std::vector<Target>{});
  r.Labs = session.Labs.value_or(std::vector<Lab>{});
  return r;
}

Status saveReplyTargets(const std::string& path, Session* session,
                        const routedResponse& reply) {
  if (!reply.Targets || reply.Targets->empty()) return std::nullopt;
  // Changed before the save, so a failed save still leaves the new targets in *session.
  session->Targets = reply.Targets;
  return saveSession(path, *session);
}

}  // namespace kst
