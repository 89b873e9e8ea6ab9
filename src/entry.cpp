#include "entry.h"

#include <unistd.h>

#include <cerrno>

#include "build_config.h"
#include "complete.h"
#include "guides.h"
#include "lab.h"
#include "management.h"
#include "probe.h"
#include "routed.h"
#include "login.h"
#include "open.h"
#include "platform_io.h"
#include "refresh.h"
#include "quote.h"
#include "ssh_config.h"
#include "terminal_text.h"

namespace kst {

namespace {

// Everything the program prints passes here. Names and reasons come from
// the broker, and a terminal would obey the escape sequences in them; a
// pipe or file gets the bytes unchanged, so scripts see exact data.
void writeShown(int fd, std::string_view text) {
  if (::isatty(fd)) {
    (void)writeAll(fd, visibleText(text));
  } else {
    (void)writeAll(fd, text);
  }
}

Status versionCommand(const std::vector<std::string>& args) {
  // Only an exact second word counts: "-json" or "--json=true" print text.
  if (args.size() >= 1 && args[0] == "--json") {
    commandResponse r;
    r.OK = true;
    r.Version = kVersion;
    printJSON(r);
  } else {
    printOut(std::string("kst-connect ") + kVersion + "\n");
  }
  return std::nullopt;
}

}  // namespace

void printOut(std::string_view text) { writeShown(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeShown(STDERR_FILENO, text); }

void usage() {
  std::string text =
      "Kestrova Connect native relay client\n"
      "\n"
      "Usage:\n"
      "  kst-connect login --server ";
  text += kDefaultBrokerURL;
  text +=
      "\n"
      "  kst-connect targets [--json]\n"
      "  kst-connect lab --lab LAB_ID [--json]\n"
      "  kst-connect probe --target TARGET_ID [--json]\n"
      "  kst-connect doctor --target TARGET_ID [--json]\n"
      "  kst-connect guide console|ssh|rdp|vnc|https|http\n"
      "  kst-connect management set --target TARGET_ID --address PRIVATE_IP "
      "[--json]\n"
      "  kst-connect open --target TARGET_ID --client "
      "stdio|ssh|putty|mstsc|vnc|browser|auto\n"
      "                   [--client-path /path/to/client]\n"
      "  kst-connect revoke\n"
      "\n"
      "The client only opens a loopback listener and receives an opaque "
      "target ID from\n"
      "the broker. A private management address can be saved only for an "
      "exact running\n"
      "Shared firewall device; it never enables general routing or a custom "
      "port.\n"
      "On Windows, use the Kestrova Connect desktop app for the graphical "
      "workflow.\n";
  printOut(text);
}

void printJSON(const commandResponse& v) {
  printOut(encodeJSON(v, JsonFormat{false, false}) + "\n");
}

void printJSON(const routedResponse& v) {
  printOut(encodeJSON(v, JsonFormat{false, false}) + "\n");
}

int runCommand(const std::vector<std::string>& args, const Environment& env) {
  (void)env;  // still read where used; wired through next
  return runCommand(args);
}

int runCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status err;
  if (word == "login") {
    err = loginCommand(rest);
  } else if (word == "targets") {
    err = targetsCommand(rest);
  } else if (word == "revoke") {
    err = revokeCommand(rest);
  } else if (word == "lab") {
    err = labCommand(rest);
  } else if (word == "probe" || word == "doctor") {
    err = probeCommand(rest);
  } else if (word == "management") {
    err = managementCommand(rest);
  } else if (word == "routed") {
    err = routedCommand(rest);
  } else if (word == "open") {
    err = openCommand(rest);
  } else if (word == "guide") {
    err = guideCommand(rest);
  } else if (word == "ssh-config") {
    err = sshConfigCommand(rest);
  } else if (word == "__complete") {
    err = completeCommand(rest);
  } else if (word == "version") {
    err = versionCommand(rest);
  } else {
    usage();
    err = makeError("unknown command " + quote(word));
  }
  if (err) {
    printErr("kst-connect: " + message(*err) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace kst
