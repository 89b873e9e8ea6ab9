#include "cli/output.h"

#include <unistd.h>

#include <string>

#include "cli/terminal_safe_text.h"
#include "platform/platform_io.h"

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
  std::string out;
  for (const Target& t : targets) {
    out += t.ID + "\t" + t.Name + "\t" + t.ProtocolOrKind() + "\tnode " +
           (t.NodeNumber.empty() ? "-" : t.NodeNumber) + "\t" + t.Lab + "\t" +
           t.Template + "\n";
  }
  printOut(out);
}

void printConsoleLine(std::string_view text, bool rawTerminal) {
  (void)writeAll(STDERR_FILENO,
                 visibleText(text) + (rawTerminal ? "\r\n" : "\n"));
}

void printError(const Error& err) {
  printErr("kst-connect: " + message(err) + "\n");
}

void printRelayClosed(const Error& reason) {
  printErr("relay closed: " + visibleText(message(reason)) + "\n");
}

}  // namespace kst
