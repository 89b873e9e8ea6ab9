#include "entry.h"

#include "build_config.h"
#include "complete.h"
#include "error.h"
#include "guides.h"
#include "lab.h"
#include "login.h"
#include "management.h"
#include "open.h"
#include "output.h"
#include "probe.h"
#include "quote.h"
#include "records.h"
#include "refresh.h"
#include "routed.h"
#include "session_store.h"
#include "ssh_config.h"
#include "status.h"

namespace kst {

namespace {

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

int runCommand(const std::vector<std::string>& args, const Environment& env) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string notMoved;
  const std::string session = configPath(env, &notMoved);
  if (tracing()) {
    trace("session file " + session +
          (notMoved.empty() ? "" : " (kept there: " + notMoved + ")"));
  }
  Status err;
  if (word == "login") {
    err = loginCommand(rest, session);
  } else if (word == "targets") {
    err = targetsCommand(rest, session);
  } else if (word == "revoke") {
    err = revokeCommand(rest, session);
  } else if (word == "lab") {
    err = labCommand(rest, session);
  } else if (word == "probe" || word == "doctor") {
    err = probeCommand(rest, session);
  } else if (word == "management") {
    err = managementCommand(rest, session);
  } else if (word == "routed") {
    err = routedCommand(rest, session);
  } else if (word == "open") {
    err = openCommand(rest, session);
  } else if (word == "guide") {
    err = guideCommand(rest);
  } else if (word == "status") {
    err = statusCommand(rest, session);
  } else if (word == "ssh-config") {
    err = sshConfigCommand(rest, session);
  } else if (word == "__complete") {
    err = completeCommand(rest, session);
  } else if (word == "version") {
    err = versionCommand(rest);
  } else {
    usage();
    err = makeError("unknown command " + quote(word));
  }
  if (err) {
    printError(*err);
    return 1;
  }
  return 0;
}

}  // namespace kst
