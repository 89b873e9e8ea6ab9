#include "commands/command_table.h"

#include <algorithm>

#include "build_config.h"
#include "cli/output.h"
#include "commands/completion.h"
#include "commands/guides.h"
#include "session/records.h"

namespace kst {

namespace {

Status versionCommand(const std::vector<std::string>& args,
                      const std::string& /*sessionPath*/) {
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

Status guide(const std::vector<std::string>& args,
             const std::string& /*sessionPath*/) {
  return guideCommand(args);
}

constexpr Word kRoutedWords[] = {
    {"list", "list routed access registrations"},
    {"set", "register routed access to a device"},
    {"remove", "remove a device's registration"},
};
constexpr Word kManagementWords[] = {
    {"set", "save a firewall's management address"},
};

// The flag set that declare makes on the storage member field.
template <auto declare, auto field>
std::optional<FlagSet> flagSet(const std::string& /*sub*/, FlagStorage* s) {
  return declare(&(s->*field));
}

std::optional<FlagSet> managementFlagSet(const std::string& sub,
                                         FlagStorage* s) {
  if (sub == "set") return managementSetFlags(&s->management);
  return std::nullopt;
}
std::optional<FlagSet> routedFlagSet(const std::string& sub, FlagStorage* s) {
  if (sub == "list") return routedListFlags(&s->json);
  if (sub == "set") return routedSetFlags(&s->routedSet);
  if (sub == "remove") return routedRemoveFlags(&s->routedRemove);
  return std::nullopt;
}

const CommandEntry kCommandTable[] = {
    {"login",
     "create a session at the broker",
     loginCommand,
     flagSet<loginFlags, &FlagStorage::login>,
     {}},
    {"targets",
     "list the running targets",
     targetsCommand,
     flagSet<targetsFlags, &FlagStorage::targets>,
     {}},
    {"lab",
     "show one lab",
     labCommand,
     flagSet<labFlags, &FlagStorage::lab>,
     {}},
    {"probe",
     "check that a target's relay opens",
     probeCommand,
     flagSet<probeFlags, &FlagStorage::probe>,
     {}},
    {"doctor",
     "check that a target's relay opens",
     probeCommand,
     flagSet<probeFlags, &FlagStorage::probe>,
     {}},
    {"guide", "print a setup guide", guide, nullptr, {}},
    {"management", "save a firewall's management address", managementCommand,
     managementFlagSet, kManagementWords},
    {"routed", "routed access to devices behind a lab gateway", routedCommand,
     routedFlagSet, kRoutedWords},
    {"open",
     "relay a target to a local program",
     openCommand,
     flagSet<openFlags, &FlagStorage::open>,
     {}},
    {"revoke",
     "end the session",
     revokeCommand,
     flagSet<revokeFlags, &FlagStorage::json>,
     {}},
    {"version", "print the version", versionCommand, nullptr, {}},
    {"ssh-config",
     "print an ssh Host block for every ssh target",
     sshConfigCommand,
     flagSet<sshConfigFlags, &FlagStorage::sshConfig>,
     {}},
    {"status",
     "show the stored session without asking the broker",
     statusCommand,
     flagSet<statusFlags, &FlagStorage::json>,
     {}},
    {"__complete", nullptr, completeCommand, nullptr, {}},
};

}  // namespace

std::span<const CommandEntry> commandTable() { return kCommandTable; }

const CommandEntry* findCommand(std::string_view word) {
  const auto it =
      std::find_if(std::begin(kCommandTable), std::end(kCommandTable),
                   [&](const CommandEntry& c) { return word == c.word; });
  return it == std::end(kCommandTable) ? nullptr : &*it;
}

}  // namespace kst
