/*
 * Turns a command line into one handler call: findCommand looks up the first argument, and the
 * handler gets the remaining arguments, the session path from configPath and the environment. A
 * handler's failure comes back as a filled Status, which is printed here and becomes the exit
 * status, so both are decided in one place.
 */
#include "entry.h"

#include "base/error.h"
#include "base/quote.h"
#include "build_config.h"
#include "cli/output.h"
#include "commands/command_table.h"
#include "session/session_store.h"

namespace kst {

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
  // This must come first: args[0] and args.begin() + 1 below need at least one element.
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string session = configPath(env);
  Status err;
  if (const CommandEntry* command = findCommand(word)) {
    err = command->run(rest, session, env);
  } else {
    // An unknown word gets the usage text as well, but then takes the common error path, so it
    // exits with 1, not 2.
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
