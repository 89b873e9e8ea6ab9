/*
 * Formats results, target lists, errors and trace lines as text, and passes it all to writeShown,
 * which checks for a terminal on each write. Relay reasons and trace lines go through visibleText
 * before that, so they are escaped in files too. setTracing sets the switch that trace obeys and
 * the start that traceMillis counts from.
 */
#include "output.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "platform_io.h"
#include "terminal_text.h"

namespace kst {

namespace {

// Names and reasons come from the broker, and a terminal would obey the
// escape sequences in them; a pipe or file gets the bytes unchanged, so
// scripts see exact data.
void writeShown(int fd, std::string_view text) {
  if (::isatty(fd)) {
    (void)writeAll(fd, visibleText(text));
  } else {
    (void)writeAll(fd, text);
  }
}

bool gTracing = false;
std::chrono::steady_clock::time_point gTraceStart;

}  // namespace

void printOut(std::string_view text) { writeShown(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeShown(STDERR_FILENO, text); }

void printJSON(const commandResponse& v) {
  printOut(encodeJSON(v, JsonFormat{false, false}) + "\n");
}

void printJSON(const routedResponse& v) {
  printOut(encodeJSON(v, JsonFormat{false, false}) + "\n");
}

void printTargets(const std::vector<Target>& targets) {
  if (targets.empty()) {
    printOut("No running lab targets are available.\n");
    return;
  }
  // Rows are gathered first, so the whole table takes one terminal check and one writeAll call.
  std::string out;
  for (const Target& t : targets) {
    // With an empty node number the fourth column reads "node -".
    out += t.ID + "\t" + t.Name + "\t" + t.ProtocolOrKind() + "\tnode " +
           (t.NodeNumber.empty() ? "-" : t.NodeNumber) + "\t" + t.Lab + "\t" +
           t.Template + "\n";
  }
  printOut(out);
}

void printError(const Error& err) {
  printErr("kst-connect: " + message(err) + "\n");
}

void printRelayClosed(const Error& reason) {
  printErr("relay closed: " + visibleText(message(reason)) + "\n");
}

void setTracing(bool on) {
  gTracing = on;
  gTraceStart = std::chrono::steady_clock::now();
}

bool tracing() { return gTracing; }

void trace(std::string_view line) {
  if (!gTracing) return;
  printErr("debug: " + visibleText(line) + "\n");
}

// The steady clock ignores changes to the system time. The cast truncates, so 1.9 ms gives 1.
long long traceMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - gTraceStart)
      .count();
}

}  // namespace kst
