/*
 * Reports the stored session from its file, with no call to the broker. statusCommand loads the
 * session and prints either a JSON record or the sentence built by statusLine, which takes the
 * time and the formatted expiry as arguments and so reads neither clock nor time zone itself.
 */
#include "commands/status.h"

#include <ctime>

#include "cli/output.h"
#include "session/session_store.h"

namespace kst {

namespace {

// Only exactly 1 takes the singular: "0 labs", "1 lab", "2 labs".
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A list that is absent counts as 0, the same as an empty one.
template <class T>
std::size_t sizeOf(const NullableList<T>& list) {
  return list ? list->size() : 0;
}

std::string localTime(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  char text[64];
  // If the time cannot be converted or the text does not fit, the plain Unix seconds are shown
  // instead.
  if (::localtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &tm) == 0) {
    return std::to_string(unix);
  }
  return text;
}

}  // namespace

FlagSet statusFlags(bool* json) {
  FlagSet flags{"status"};
  addBool(&flags, json, "json", false, "write the session's state as JSON");
  return flags;
}

// Each step rounds down and only the two largest units are kept: 8039 seconds is 133 minutes, so
// "2h 13m"; 90061 is 25 hours, so "1d 1h". Zero and negative values give "less than a minute".
std::string timeLeft(std::int64_t seconds) {
  const std::int64_t minutes = seconds / 60;
  if (minutes < 1) return "less than a minute";
  const std::int64_t hours = minutes / 60;
  if (hours < 1) return std::to_string(minutes) + "m";
  if (hours < 24) {
    return std::to_string(hours) + "h " + std::to_string(minutes % 60) + "m";
  }
  return std::to_string(hours / 24) + "d " + std::to_string(hours % 24) + "h";
}

std::string statusLine(const Session& session, std::int64_t now,
                       const std::string& localExpiry) {
  std::string line = "Logged in to " + session.Server;
  if (!session.Username.empty()) line += " as " + session.Username;
  line +=
      " until " + localExpiry + " (" + timeLeft(session.ExpiresAt - now) +
      " left); " +
      counted(sizeOf(session.Targets), "running target", "running targets") +
      ", " + counted(sizeOf(session.Labs), "lab", "labs") + ".\n";
  return line;
}

Status statusCommand(const std::vector<std::string>& args,
                     const std::string& sessionPath) {
  bool json = false;
  if (auto err = parseFlags(statusFlags(&json), args)) return err;

  // One reading of the clock serves both the load and the time left, so the two cannot disagree.
  const std::int64_t now = std::time(nullptr);
  Session session;
  if (auto err = loadSession(sessionPath, &session, now)) return err;
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Server = session.Server;
    r.Username = session.Username;
    r.ExpiresAt = session.ExpiresAt;
    r.TargetCount = static_cast<std::int64_t>(sizeOf(session.Targets));
    r.LabCount = static_cast<std::int64_t>(sizeOf(session.Labs));
    printJSON(r);
  } else {
    printOut(statusLine(session, now, localTime(session.ExpiresAt)));
  }
  return std::nullopt;
}

}  // namespace kst
