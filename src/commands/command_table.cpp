/*
 * Maps each command word to its handler, its flag declarations and its subcommand words, in one
 * constant table. Handlers come in several shapes, so small adapters here give them the one
 * signature that CommandEntry stores. Dispatch and shell completion both start from findCommand or
 * commandTable; completion then calls an entry's flags function with scratch storage, just to
 * learn which flags exist.
 */
#include "commands/command_table.h"

#include <algorithm>

#include "build_config.h"
#include "cli/output.h"
#include "commands/completion.h"
#include "commands/forward.h"
#include "commands/guides.h"
#include "session/records.h"

namespace kst {

namespace {

// Needs neither a session nor the broker, so it works before any login. With no arguments it
// prints the text form.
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

// Drops the path that guideCommand does not take, so that withPath can wrap it like the others.
Status guide(const std::vector<std::string>& args,
             const std::string& /*sessionPath*/) {
  return guideCommand(args);
}

// These words are what completion offers; routedFlagSet compares against the same spellings, so a
// new subcommand has to be added in both.
constexpr Word kRoutedWords[] = {
    {"list", "list routed access registrations"},
    {"set", "register routed access to a device"},
    {"remove", "remove a device's registration"},
};
constexpr Word kManagementWords[] = {
    {"set", "save a firewall's management address"},
};

// A command that needs no more than the session file's path.
template <Status (*command)(const std::vector<std::string>&,
                            const std::string&)>
Status withPath(const std::vector<std::string>& args,
                const std::string& sessionPath, const Environment& /*env*/) {
  // The handler is a template argument, so each use is an ordinary function whose address fits
  // CommandEntry::run; a capturing lambda would not convert to that pointer.
  return command(args, sessionPath);
}

// Written out because forwardFlags takes two pointers, while flagSet passes exactly one.
std::optional<FlagSet> forwardFlagSet(const std::string& /*sub*/,
                                      FlagStorage* s) {
  return forwardFlags(&s->forward.json, &s->forward.keepalive);
}

// The flag set that declare makes on the storage member field.
template <auto declare, auto field>
std::optional<FlagSet> flagSet(const std::string& /*sub*/, FlagStorage* s) {
  // For login this becomes loginFlags(&s->login): the flags write into s, so s must outlive the
  // returned set.
  return declare(&(s->*field));
}

std::optional<FlagSet> managementFlagSet(const std::string& sub,
                                         FlagStorage* s) {
  if (sub == "set") return managementSetFlags(&s->management);
  // Reached for an unknown or half-typed subcommand, for which completion then offers nothing.
  return std::nullopt;
}
std::optional<FlagSet> routedFlagSet(const std::string& sub, FlagStorage* s) {
  if (sub == "list") return routedListFlags(&s->json);
  if (sub == "set") return routedSetFlags(&s->routedSet);
  if (sub == "remove") return routedRemoveFlags(&s->routedRemove);
  return std::nullopt;
}

// The order here is the order in which completion lists the words. A null description hides a word
// from that list while findCommand still finds it, as with __complete. A null flags pointer must
// be tested before the call. doctor and probe share one handler and one flag set.
const CommandEntry kCommandTable[] = {
    {"login",
     "create a session at the broker",
     withPath<loginCommand>,
     flagSet<loginFlags, &FlagStorage::login>,
     {}},
    {"targets",
     "list the running targets",
     withPath<targetsCommand>,
     flagSet<targetsFlags, &FlagStorage::targets>,
     {}},
    {"lab",
     "show one lab",
     withPath<labCommand>,
     flagSet<labFlags, &FlagStorage::lab>,
     {}},
    {"probe",
     "check that a target's relay opens",
     withPath<probeCommand>,
     flagSet<probeFlags, &FlagStorage::probe>,
     {}},
    {"doctor",
     "check that a target's relay opens",
     withPath<probeCommand>,
     flagSet<probeFlags, &FlagStorage::probe>,
     {}},
    {"guide", "print a setup guide", withPath<guide>, nullptr, {}},
    {"management", "save a firewall's management address",
     withPath<managementCommand>, managementFlagSet, kManagementWords},
    {"routed", "routed access to devices behind a lab gateway",
     withPath<routedCommand>, routedFlagSet, kRoutedWords},
    {"open",
     "relay a target to a local program",
     withPath<openCommand>,
     flagSet<openFlags, &FlagStorage::open>,
     {}},
    {"console",
     "a lab console in this terminal",
     consoleCommand,
     flagSet<consoleFlags, &FlagStorage::console>,
     {}},
    {"revoke",
     "end the session",
     withPath<revokeCommand>,
     flagSet<revokeFlags, &FlagStorage::json>,
     {}},
    {"version", "print the version", withPath<versionCommand>, nullptr, {}},
    {"ssh-config",
     "print an ssh Host block for every ssh target",
     withPath<sshConfigCommand>,
     flagSet<sshConfigFlags, &FlagStorage::sshConfig>,
     {}},
    {"status",
     "show the stored session without asking the broker",
     withPath<statusCommand>,
     flagSet<statusFlags, &FlagStorage::json>,
     {}},
    {"forward",
     "keep loopback ports open for targets until stopped",
     forwardCommand,
     forwardFlagSet,
     {}},
    {"__complete", nullptr, withPath<completeCommand>, nullptr, {}},
};

}  // namespace

// The span views a static array, so it and pointers into it stay valid for the whole run.
std::span<const CommandEntry> commandTable() { return kCommandTable; }

// The match is exact and case-sensitive, with no prefixes: "log" does not find login.
const CommandEntry* findCommand(std::string_view word) {
  const auto it =
      std::find_if(std::begin(kCommandTable), std::end(kCommandTable),
                   [&](const CommandEntry& c) { return word == c.word; });
  return it == std::end(kCommandTable) ? nullptr : &*it;
}

}  // namespace kst
