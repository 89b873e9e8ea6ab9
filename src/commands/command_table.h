// The table of commands: each command word, what the shell completion says
// of it, its handler and the flags it takes. The entry point dispatches
// from it and the completion offers from it, so a command is added in one
// place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "commands/console.h"
#include "commands/lab.h"
#include "commands/login.h"
#include "commands/management.h"
#include "commands/open.h"
#include "commands/probe.h"
#include "commands/routed.h"
#include "commands/ssh_config.h"
#include "commands/status.h"
#include "commands/targets.h"
#include "platform/environment.h"

namespace kst {

// Room for the values the flag declarations store, for code that only reads
// the declarations.
struct FlagStorage {
  LoginOptions login;
  TargetsOptions targets;
  LabOptions lab;
  ProbeOptions probe;
  ManagementOptions management;
  OpenOptions open;
  ConsoleOptions console;
  struct {
    bool json = false;
    std::int64_t keepalive = 0;
  } forward;
  RoutedSetOptions routedSet;
  RoutedRemoveOptions routedRemove;
  SshConfigOptions sshConfig;
  bool json = false;
};

struct Word {
  const char* value;
  const char* description;
};

struct CommandEntry {
  const char* word;
  // Shown beside the word by the shell completion; null for a hidden word.
  const char* description;
  // Most commands need only the session file's path; the long-running ones
  // read their test seams from the environment too.
  Status (*run)(const std::vector<std::string>& args,
                const std::string& sessionPath, const Environment& env);
  // The flags after the command word (after sub, for a command with
  // subcommands), declared on s; nullopt for a word that takes none. Null
  // for a command that declares no flags.
  std::optional<FlagSet> (*flags)(const std::string& sub, FlagStorage* s);
  std::span<const Word> subcommands;  // empty for most
};

// Every command, in the order the completion offers them.
std::span<const CommandEntry> commandTable();

// The entry for word, or null.
const CommandEntry* findCommand(std::string_view word);

}  // namespace kst
