// The flag parser over every command's flag set.
//
// Input: one leading byte picks the command; the rest, split at NUL bytes,
// is the argument list after the command word.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli/flags.h"
#include "commands/lab.h"
#include "commands/login.h"
#include "commands/management.h"
#include "commands/open.h"
#include "commands/probe.h"
#include "commands/routed.h"
#include "commands/targets.h"
#include "fuzz_check.h"

namespace kst::fuzz {
namespace {

// Runs one argument list through a command's real flag set and aborts when the outcome breaks the
// parser's contract. The entry point picks a factory from kCommands and hands it to parse, which
// returns the error, printed text, leftover words and flag values as plain copies. A failed parse
// goes to checkError, which matches the message against the known shapes. A successful one must
// print nothing, leave a tail of the arguments, and survive checkRoundTrip, which calls parse
// again on rebuilt arguments. Flags point into an AllOptions, so that object has to outlive its
// set.
struct AllOptions {
  LoginOptions login;
  TargetsOptions targets;
  bool revokeJSON = false;
  LabOptions lab;
  ProbeOptions probe;
  ManagementOptions management;
  OpenOptions open;
  bool routedListJSON = false;
  RoutedSetOptions routedSet;
  RoutedRemoveOptions routedRemove;
};

using MakeFlags = FlagSet (*)(AllOptions*);
// The entry point indexes this by the first input byte modulo the table size: with ten entries,
// byte 13 gives 3, the lab flags. Reordering or adding entries changes which command a saved input
// exercises.
const MakeFlags kCommands[] = {
    [](AllOptions* o) { return loginFlags(&o->login); },
    [](AllOptions* o) { return targetsFlags(&o->targets); },
    [](AllOptions* o) { return revokeFlags(&o->revokeJSON); },
    [](AllOptions* o) { return labFlags(&o->lab); },
    [](AllOptions* o) { return probeFlags(&o->probe); },
    [](AllOptions* o) { return managementSetFlags(&o->management); },
    [](AllOptions* o) { return openFlags(&o->open); },
    [](AllOptions* o) { return routedListFlags(&o->routedListJSON); },
    [](AllOptions* o) { return routedSetFlags(&o->routedSet); },
    [](AllOptions* o) { return routedRemoveFlags(&o->routedRemove); },
};

using Value = std::variant<std::string, std::int64_t, bool>;

// Copies the values out through the flags' pointers, in the order of set.flags; checkRoundTrip
// pairs them with flag names by index.
std::vector<Value> valuesOf(const FlagSet& set) {
  std::vector<Value> out;
  for (const Flag& f : set.flags) {
    switch (f.kind) {
      case Flag::Kind::string:
        out.emplace_back(*f.stringValue);
        break;
      case Flag::Kind::integer:
        out.emplace_back(*f.intValue);
        break;
      case Flag::Kind::boolean:
        out.emplace_back(*f.boolValue);
        break;
    }
  }
  return out;
}

// What the parser wrote to the set's output.
struct Captured {
  char* buf = nullptr;
  std::size_t len = 0;
  // Declared after buf and len because its initializer hands their addresses to open_memstream,
  // which fills them in on a flush or close.
  std::FILE* file = open_memstream(&buf, &len);
  ~Captured() {
    // Closing comes first: the stream may still write to the buffer until then, and the buffer is
    // the caller's to free.
    if (file != nullptr) std::fclose(file);
    std::free(buf);
  }
  std::string text() {
    // Without the flush, buf and len need not reflect what was printed last.
    std::fflush(file);
    return std::string(buf, len);
  }
};

struct Parsed {
  Status err;
  std::string output;
  std::string listing;
  std::vector<std::string> rest;
  std::vector<Value> values;
};

Parsed parse(MakeFlags make, const std::vector<std::string>& args) {
  AllOptions options;
  FlagSet set = make(&options);
  Parsed p;
  Captured out, listing;
  FUZZ_CHECK(out.file != nullptr && listing.file != nullptr);
  set.output = out.file;
  p.err = parseFlags(set, args, &p.rest);
  p.output = out.text();
  // Has to happen before returning, since the flags point into the local options.
  p.values = valuesOf(set);
  // The listing goes to a second stream, so checkError can compare it with what the parser printed
  // by itself.
  set.output = listing.file;
  printFlagListing(set);
  p.listing = listing.text();
  return p;
}

const Flag* declared(const FlagSet& set, std::string_view name) {
  for (const Flag& f : set.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isQuoted(std::string_view s) {
  // The size test keeps a lone quote, which is both front and back, from passing as a quoted
  // value.
  return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

// The message is one of the parser's shapes and names what it should.
void checkError(const FlagSet& set, const std::vector<std::string>& args,
                const Parsed& p) {
  const std::string msg = message(*p.err);
  if (msg == "flag: help requested") {
    // Help prints the listing alone; the other errors put the message on a line before it.
    FUZZ_CHECK(p.output == p.listing);
    return;
  }
  FUZZ_CHECK(p.output == msg + "\n" + p.listing);
  if (startsWith(msg, "bad flag syntax: ")) {
    const std::string word = msg.substr(17);
    bool found = false;
    for (const std::string& a : args) found = found || a == word;
    FUZZ_CHECK(found && startsWith(word, "-"));
    return;
  }
  if (startsWith(msg, "flag provided but not defined: -")) {
    const std::string name = msg.substr(32);
    // An undeclared -h or -help must come out as the help request above, never as an unknown flag.
    FUZZ_CHECK(declared(set, name) == nullptr && name != "h" && name != "help");
    return;
  }
  if (startsWith(msg, "flag needs an argument: -")) {
    const Flag* f = declared(set, msg.substr(25));
    FUZZ_CHECK(f != nullptr && f->kind != Flag::Kind::boolean);
    return;
  }
  // The quoted value can contain anything, so the message is matched from its two ends, trying
  // each declared flag's name in the tail.
  for (const Flag& f : set.flags) {
    if (f.kind == Flag::Kind::boolean &&
        startsWith(msg, "invalid boolean value ")) {
      const std::string tail = " for -" + f.name + ": parse error";
      // Strictly greater, so the prefix and tail cannot overlap and the length subtraction below
      // cannot wrap.
      if (msg.size() > 22 + tail.size() &&
          msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
        FUZZ_CHECK(isQuoted(msg.substr(22, msg.size() - 22 - tail.size())));
        return;
      }
    }
    if (f.kind == Flag::Kind::integer && startsWith(msg, "invalid value ")) {
      for (const char* why : {"parse error", "value out of range"}) {
        const std::string tail = " for flag -" + f.name + ": " + why;
        if (msg.size() > 14 + tail.size() &&
            msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
          FUZZ_CHECK(isQuoted(msg.substr(14, msg.size() - 14 - tail.size())));
          return;
        }
      }
    }
  }
  std::fprintf(stderr, "unexpected message: %s\n", msg.c_str());
  // A string literal is never null, so its negation is false and reaching this line aborts.
  FUZZ_CHECK(!"a known message shape");
}

// Writing the parsed values back as "-name=value" words, then "--" and the
// words left over, parses to the same values and words.
void checkRoundTrip(MakeFlags make, const FlagSet& set, const Parsed& p) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < set.flags.size(); ++i) {
    const Value& v = p.values[i];
    std::string text;
    if (const auto* s = std::get_if<std::string>(&v)) text = *s;
    if (const auto* n = std::get_if<std::int64_t>(&v))
      text = std::to_string(*n);
    if (const auto* b = std::get_if<bool>(&v)) text = *b ? "true" : "false";
    // The one-word form keeps an empty value, or one starting with a dash, attached to its flag.
    // Flags the input never set are written too, so defaults must also parse back.
    args.push_back("-" + set.flags[i].name + "=" + text);
  }
  // Stops flag parsing, so a leftover word such as "-x" stays a word.
  args.push_back("--");
  args.insert(args.end(), p.rest.begin(), p.rest.end());
  const Parsed again = parse(make, args);
  FUZZ_CHECK(!again.err);
  FUZZ_CHECK(again.output.empty());
  FUZZ_CHECK(again.values == p.values);
  FUZZ_CHECK(again.rest == p.rest);
}

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kst;
  using namespace kst::fuzz;
  if (size == 0) return 0;
  const MakeFlags make =
      kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  std::vector<std::string> args;
  if (size > 1) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1),
                                size - 1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nul = text.find('\0', start);
      // At the last piece nul is npos and substr clamps the oversized count to the end. A trailing
      // NUL yields one more, empty argument: "a", NUL gives "a" and "".
      args.emplace_back(text.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  // Used by the checks for flag names and kinds only; parse builds its own options and set.
  AllOptions options;
  const FlagSet set = make(&options);
  const Parsed p = parse(make, args);
  if (p.err) {
    checkError(set, args, p);
    return 0;
  }
  FUZZ_CHECK(p.output.empty());
  // The words left over are the tail of the arguments.
  FUZZ_CHECK(p.rest.size() <= args.size());
  // The size check above keeps this iterator in range: with three arguments and two left over,
  // comparison starts at the second.
  FUZZ_CHECK(
      std::equal(p.rest.begin(), p.rest.end(),
                 args.end() - static_cast<std::ptrdiff_t>(p.rest.size())));
  checkRoundTrip(make, set, p);
  return 0;
}
