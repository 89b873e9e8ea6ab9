// The flag set each command declares and parses: one or two dashes, "="
// values, bool flags that never take the next argument, and the parser's
// own messages and listing on the set's output (standard error).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace kst {

struct Flag {
  enum class Kind { string, integer, boolean };
  std::string name;
  Kind kind = Kind::string;
  std::string help;
  std::string defaultText;  // the default as the listing shows it
  std::string* stringValue = nullptr;
  std::int64_t* intValue = nullptr;
  bool* boolValue = nullptr;
};

struct FlagSet {
  std::string name;
  std::vector<Flag> flags{};
  std::FILE* output = stderr;  // where the message line and listing go
};

// Each declaration stores the default in *value at once.
void addString(FlagSet* set, std::string* value, std::string name,
               std::string defaultValue, std::string help);
void addInt(FlagSet* set, std::int64_t* value, std::string name,
            std::int64_t defaultValue, std::string help);
void addBool(FlagSet* set, bool* value, std::string name, bool defaultValue,
             std::string help);

// Parses args into the declared flags. Stops at the first non-flag word, at
// "-" and after "--"; the words left over are stored in *rest when given.
// On failure the message line and the listing have been written to
// set.output and the same message comes back; "flag: help requested" for
// -h/-help.
Status parseFlags(const FlagSet& set, const std::vector<std::string>& args,
                  std::vector<std::string>* rest = nullptr);

// Writes "Usage of NAME:" and two lines per flag, in name order.
void printFlagListing(const FlagSet& set);

// Reads an integer literal the way the flags do: sign, decimal, 0x, 0b, 0o
// or leading-0 octal, single underscores between digits, 64-bit range.
// On failure *err is "parse error" or "value out of range".
bool parseIntLiteral(const std::string& s, std::int64_t* out, std::string* err);

}  // namespace kst
