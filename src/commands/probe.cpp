/*
 * Checks whether a relay to one target can be opened now, by opening a tunnel and closing it
 * straight away. probeCommand parses the flags, gets the current session and looks the target up
 * in it before probeTarget does any tunnel work. The outcome travels on two channels: the returned
 * Status holds real failures, while the status string tells "ready" from "not_ready".
 */
#include "commands/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "base/text.h"
#include "base/url.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "session/session.h"
#include "tunnel/tunnel_api.h"

namespace kst {

namespace {
constexpr std::chrono::seconds kCloseDeadline{1};
constexpr const char* kCloseReason = "readiness check complete";
}  // namespace

Status probeTarget(const std::string& targetID, const Session& session,
                   std::string* status) {
  net::io_context io(1);
  // The captures live in the closure, not in the coroutine frame, so probe has to stay alive until
  // the coroutine has finished.
  auto probe = [&]() -> net::awaitable<Status> {
    TunnelPtr tunnel;
    if (auto err = co_await openWebSocket(targetID, session, &tunnel)) {
      // These two errors are an answer about the relay, so they become a status; any other error
      // goes back to the caller.
      if (is(*err, Sentinel::relayHandshakeFailed) ||
          is(*err, Sentinel::relayNotReady)) {
        *status = "not_ready";
        co_return std::nullopt;
      }
      co_return err;
    }
    // A failed or late close frame still counts as ready.
    co_await sendCloseFrame(*tunnel, 1000, kCloseReason, kCloseDeadline);
    closeTunnel(*tunnel);
    *status = "ready";
    co_return std::nullopt;
  };
  Status result = runToEnd(io, probe());
  // On failure the caller gets an empty status, whatever was written before.
  if (result) status->clear();
  return result;
}

FlagSet probeFlags(ProbeOptions* o) {
  FlagSet flags{"probe"};
  addString(&flags, &o->targetID, "target", "",
            "opaque target ID from kst-connect targets");
  addBool(&flags, &o->json, "json", false,
          "write a machine-readable readiness result");
  return flags;
}

Status probeCommand(const std::vector<std::string>& args,
                    const std::string& sessionPath) {
  ProbeOptions o;
  if (auto err = parseFlags(probeFlags(&o), args)) return err;
  const auto& [targetID, json] = o;
  if (trimSpace(targetID).empty()) return makeError("target ID is required");

  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;
  const Target* found = findTarget(session.Targets, targetID);
  if (found == nullptr) {
    return makeError(
        "target was not found; refresh the device list and try again");
  }
  const Target target = *found;

  // Only the tunnel is timed, not the session load or refresh.
  const auto start = std::chrono::steady_clock::now();
  std::string status;
  Status err = probeTarget(targetID, session, &status);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (err) return err;
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
  const std::int64_t latency =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
      1000000;

  // With --json, "not_ready" is a printed result with OK set; in text mode the same outcome
  // becomes an error.
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Status = status;
    r.TargetID = target.ID;
    r.Protocol = target.ProtocolOrKind();
    r.LatencyMS = latency;
    printJSON(r);
    return std::nullopt;
  }
  if (status != "ready") return relayNotReady();
  printOut(target.ProtocolOrKind() + " is ready (" + std::to_string(latency) +
           " ms).\n");
  return std::nullopt;
}

}  // namespace kst
