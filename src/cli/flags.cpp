/*
 * Turns a command's arguments into typed values stored straight in the caller's variables. The
 * addString, addInt and addBool calls come first: each writes the default and records a pointer,
 * so the variable must still exist when parseFlags runs. parseFlags looks up each name, converts
 * the text and writes through that pointer; integers go to parseIntLiteral, which strips the sign
 * and leaves the digits to parseUint. Mistakes in the arguments go through fail, which prints the
 * message and the listing and returns the same message. Flags stored before a failing one keep
 * their new values.
 */
#include "cli/flags.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/quote.h"

namespace kst {
namespace {

enum class UintResult { ok, syntax, range };

// Setting bit 0x20 folds ASCII capitals onto small letters but changes other characters too ('['
// becomes '{'), so use the result only to compare with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Accepts 0b and 0o as well as 0x; underscoreOK checks separately for x before it counts a to f as
// digits.
bool isHexPrefix(std::string_view t) {
  return t.size() >= 2 && t[0] == '0' &&
         (lower(t[1]) == 'b' || lower(t[1]) == 'o' || lower(t[1]) == 'x');
}

// Underscores may only separate digits, or follow a base prefix: "1_000"
// and "0x_1f" pass, "_1", "1_", "1__0" and "0x_" do not.
bool underscoreOK(std::string_view t) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (isHexPrefix(t)) {
    i = 2;
    saw = '0';
    hex = lower(t[1]) == 'x';
  }
  for (; i < t.size(); i++) {
    const char c = t[i];
    const bool digit =
        (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Reads an unsigned literal whose base comes from its prefix. Overflow is
// reported the moment it happens, so a long run of digits followed by junk
// is out of range rather than malformed.
UintResult parseUint(std::string_view u, std::uint64_t* out) {
  if (u.empty()) return UintResult::syntax;
  // The full text is kept because underscoreOK must see the prefix, after which an underscore may
  // stand.
  const std::string_view whole = u;
  std::uint64_t base = 10;
  if (u[0] == '0') {
    // Something must follow the prefix: a bare "0x" falls through to the octal branch, where x is
    // no octal digit and gives a syntax error. A lone "0" lands there too, leaves nothing to read
    // and yields 0.
    if (u.size() >= 3 && lower(u[1]) == 'b') {
      base = 2;
      u.remove_prefix(2);
    } else if (u.size() >= 3 && lower(u[1]) == 'o') {
      base = 8;
      u.remove_prefix(2);
    } else if (u.size() >= 3 && lower(u[1]) == 'x') {
      base = 16;
      u.remove_prefix(2);
    } else {
      base = 8;
      u.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits. In base 10 this is
  // 1844674407370955162; one less, times 10, is 18446744073709551610, to which a digit up to 5 can
  // be added, while 6 wraps to 0 and is caught by next < n.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : u) {
    std::uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
    } else {
      return UintResult::syntax;
    }
    if (d >= base) return UintResult::syntax;
    if (n >= cutoff) return UintResult::range;
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n) return UintResult::range;
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return UintResult::syntax;
  *out = n;
  return UintResult::ok;
}

bool parseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Decides whether the listing omits the default. The kind matters: a string flag whose default is
// "0" still shows it.
bool isZeroDefault(const Flag& f) {
  switch (f.kind) {
    case Flag::Kind::string:
      return f.defaultText.empty();
    case Flag::Kind::integer:
      return f.defaultText == "0";
    case Flag::Kind::boolean:
      return f.defaultText == "false";
  }
  return true;
}

void write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The parser's own failures all read the same way: the message, then the
// listing so the user sees what the command accepts.
Error fail(const FlagSet& set, std::string text) {
  write(set.output, text + "\n");
  printFlagListing(set);
  return makeError(std::move(text));
}

// The first match wins, so a name declared twice sets only the earlier variable. The result points
// into set.flags and is valid only while that vector is unchanged.
const Flag* findFlag(const FlagSet& set, const std::string& name) {
  for (const Flag& f : set.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

void addString(FlagSet* set, std::string* value, std::string name,
               std::string defaultValue, std::string help) {
  *value = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.kind = Flag::Kind::string;
  f.help = std::move(help);
  f.defaultText = std::move(defaultValue);
  f.stringValue = value;
  set->flags.push_back(std::move(f));
}

void addInt(FlagSet* set, std::int64_t* value, std::string name,
            std::int64_t defaultValue, std::string help) {
  *value = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.kind = Flag::Kind::integer;
  f.help = std::move(help);
  f.defaultText = std::to_string(defaultValue);
  f.intValue = value;
  set->flags.push_back(std::move(f));
}

void addBool(FlagSet* set, bool* value, std::string name, bool defaultValue,
             std::string help) {
  *value = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.kind = Flag::Kind::boolean;
  f.help = std::move(help);
  f.defaultText = defaultValue ? "true" : "false";
  f.boolValue = value;
  set->flags.push_back(std::move(f));
}

Status parseFlags(const FlagSet& set, const std::vector<std::string>& args,
                  std::vector<std::string>* rest) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        next++;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(set, "bad flag syntax: " + s);
    }
    next++;

    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-name=a=b" gives "a=b". "-name=" gives an empty value that still
    // counts as given, so the next word is not taken.
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    // The lookup precedes the help test, so a command that declares its own "help" or "h" gets
    // that flag instead of the listing.
    const Flag* flag = findFlag(set, name);
    if (flag == nullptr) {
      // Asking for help is not a mistake, so it gets the listing alone.
      if (name == "help" || name == "h") {
        printFlagListing(set);
        return makeError("flag: help requested");
      }
      return fail(set, "flag provided but not defined: -" + name);
    }

    // A bool never takes the next word: "-json false" leaves "false" as the
    // first word after the flags.
    if (flag->kind == Flag::Kind::boolean) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return fail(set, "invalid boolean value " + quote(value) + " for -" +
                             name + ": parse error");
      }
      *flag->boolValue = b;
      continue;
    }

    // The next word is the value whatever it looks like, "-x" and "--"
    // included.
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return fail(set, "flag needs an argument: -" + name);

    if (flag->kind == Flag::Kind::string) {
      *flag->stringValue = value;
      continue;
    }
    std::int64_t n;
    std::string why;
    // The variable is written only once the whole literal has passed, so a bad value leaves it as
    // it was.
    if (!parseIntLiteral(value, &n, &why)) {
      return fail(set, "invalid value " + quote(value) + " for flag -" + name +
                           ": " + why);
    }
    *flag->intValue = n;
  }

  // next is the first word not consumed; if none is left, *rest becomes empty. A failure returns
  // earlier and leaves *rest alone.
  if (rest != nullptr) rest->assign(args.begin() + next, args.end());
  return std::nullopt;
}

void printFlagListing(const FlagSet& set) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : set.flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string text =
      set.name.empty() ? "Usage:\n" : "Usage of " + set.name + ":\n";
  for (const Flag* f : sorted) {
    text += "  -" + f->name;
    if (f->kind == Flag::Kind::string) text += " string";
    if (f->kind == Flag::Kind::integer) text += " int";
    text += "\n    \t";
    // Keep every line of a multi-line help under the same indent.
    for (const char c : f->help) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    if (!isZeroDefault(*f)) {
      const bool quoted = f->kind == Flag::Kind::string;
      text += " (default " + (quoted ? quote(f->defaultText) : f->defaultText) +
              ")";
    }
    text += "\n";
  }
  write(set.output, text);
}

bool parseIntLiteral(const std::string& s, std::int64_t* out,
                     std::string* err) {
  if (s.empty()) {
    *err = "parse error";
    return false;
  }
  std::string_view u = s;
  bool neg = false;
  if (u[0] == '+') {
    u.remove_prefix(1);
  } else if (u[0] == '-') {
    neg = true;
    u.remove_prefix(1);
  }

  std::uint64_t un = 0;
  // A sign alone leaves u empty, and a second sign is no digit; parseUint reports both as syntax
  // errors.
  const UintResult r = parseUint(u, &un);
  if (r == UintResult::syntax) {
    *err = "parse error";
    return false;
  }
  // The negative side reaches one further than the positive side.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // With a minus sign, 9223372036854775808 equals kLimit and passes; without one it is out of
  // range. The negation below is done unsigned because that magnitude does not fit the signed
  // type.
  if (r == UintResult::range || (!neg && un >= kLimit) ||
      (neg && un > kLimit)) {
    *err = "value out of range";
    return false;
  }
  *out =
      neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return true;
}

}  // namespace kst
