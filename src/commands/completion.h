// Shell completion: the hidden `__complete` command that the bash, zsh and
// fish scripts call on every Tab. It reads the cached session file only;
// it never contacts the broker and never refreshes, so a Tab cannot stall.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "session/records.h"

namespace kst {

struct Completion {
  std::string value;
  std::string description;  // may be empty
};

// The candidates for the last of words, which are the command line after
// the program's name up to the cursor (the last one possibly empty): command
// words, subcommands, flags, client kinds, guide topics, and target and lab
// IDs from cached. Only candidates that begin with the last word are given.
std::vector<Completion> completeWords(const std::vector<std::string>& words,
                                      const Session& cached);

// `__complete targets`, `__complete labs`: "ID<TAB>name" lines from the
// lists cached in the session file at sessionPath. `__complete words W...`:
// completeWords, one "value" or "value<TAB>description" line each. Without
// a readable session file the cached lists count as empty (nothing
// printed, success); an expired one still lends its lists. Fails only for
// an unknown completion kind.
Status completeCommand(const std::vector<std::string>& args,
                       const std::string& sessionPath);

}  // namespace kst
