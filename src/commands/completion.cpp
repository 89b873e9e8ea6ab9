#include "commands/completion.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "commands/command_table.h"
#include "commands/console.h"
#include "commands/forward.h"
#include "session/session_store.h"

namespace kst {

namespace {

constexpr Word kClients[] = {
    {"stdio", "standard input and output"},
    {"ssh", ""},
    {"putty", ""},
    {"mstsc", ""},
    {"rdp", ""},
    {"vnc", ""},
    {"browser", ""},
    {"terminal", ""},
    {"auto", "chosen from the target's kind"},
};
// clang-format off
constexpr Word kGuides[] = {
    {"console", ""}, {"ssh", ""},   {"rdp", ""},
    {"vnc", ""},     {"https", ""}, {"http", ""},
};
// clang-format on

// A description is shown by the shell next to the candidate: cached names
// come from the broker, so control characters never reach the terminal
// and a long name cannot fill the screen.
constexpr std::size_t kMaxDescription = 60;
constexpr std::size_t kMaxID = 128;

std::string shownDescription(std::string_view text) {
  std::string out;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < text.size() && runes < kMaxDescription; ++runes) {
    char32_t r = 0;
    const std::size_t width = decodeRune(text, i, &r);
    if (r == kReplacementChar || !isPrintable(r)) {
      out += r == '\t' || r == '\n' || r == '\r' ? ' ' : '?';
    } else {
      out.append(text, i, width);
    }
    i += width;
  }
  return out;
}

// A candidate is typed into the command line as it stands, so an ID that a
// shell would read as more than one plain word is never offered.
bool insertableID(std::string_view id) {
  if (id.empty() || id.size() > kMaxID || id[0] == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '+' || c == ',' ||
                    c == '/' || c == '=' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::vector<Completion> cachedTargets(const Session& s) {
  std::vector<Completion> out;
  for (const Target& t : s.Targets.value_or(std::vector<Target>{})) {
    if (insertableID(t.ID)) out.push_back({t.ID, shownDescription(t.Name)});
  }
  return out;
}

// A console's --target takes only the targets it can connect to.
std::vector<Completion> cachedConsoleTargets(const Session& s) {
  std::vector<Completion> out;
  for (const Target& t : s.Targets.value_or(std::vector<Target>{})) {
    if (isConsoleTarget(t) && insertableID(t.ID)) {
      out.push_back({t.ID, shownDescription(t.Name)});
    }
  }
  return out;
}

std::vector<Completion> cachedLabs(const Session& s) {
  std::vector<Completion> out;
  for (const Lab& l : s.Labs.value_or(std::vector<Lab>{})) {
    if (insertableID(l.ID)) out.push_back({l.ID, shownDescription(l.Name)});
  }
  return out;
}

std::vector<Completion> fromWords(std::span<const Word> words) {
  std::vector<Completion> out;
  for (const Word& w : words) out.push_back({w.value, w.description});
  return out;
}

std::vector<Completion> flagValues(const FlagSet& set, const std::string& name,
                                   const Session& cached) {
  if (set.name == "console" && name == "target") {
    return cachedConsoleTargets(cached);
  }
  if (name == "target" || name == "edge") return cachedTargets(cached);
  if (name == "lab") return cachedLabs(cached);
  if (name == "client") return fromWords(kClients);
  return {};
}

const Flag* findFlag(const FlagSet& set, std::string_view name) {
  for (const Flag& f : set.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// "--name=value" or "-name": the name without dashes and value; value is
// nullopt without "=".
std::string_view flagName(std::string_view word,
                          std::optional<std::string_view>* value) {
  word.remove_prefix(word.starts_with("--") ? 2 : 1);
  const std::size_t eq = word.find('=');
  *value = std::nullopt;
  if (eq == std::string_view::npos) return word;
  *value = word.substr(eq + 1);
  return word.substr(0, eq);
}

// The candidates of one flag set: what follows a flag that wants a value,
// else the flags themselves, read the way the parser reads (it stops at
// the first word that is not a flag, and after "--").
std::vector<Completion> completeFlags(const FlagSet& set,
                                      const std::vector<std::string>& before,
                                      const std::string& current,
                                      const Session& cached,
                                      std::string* prefix) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& w = before[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') return {};
    std::optional<std::string_view> value;
    const Flag* f = findFlag(set, flagName(w, &value));
    if (f == nullptr || f->kind == Flag::Kind::boolean || value) continue;
    if (i + 1 == before.size()) return flagValues(set, f->name, cached);
    ++i;
  }
  if (current.size() >= 2 && current[0] == '-') {
    std::optional<std::string_view> value;
    const std::string_view name = flagName(current, &value);
    if (value) {
      *prefix = current.substr(0, current.size() - value->size());
      return flagValues(set, std::string(name), cached);
    }
  }
  std::vector<Completion> out;
  for (const Flag& f : set.flags) out.push_back({"--" + f.name, f.help});
  return out;
}

// forward takes [PORT:]TARGET_ID words among its flags: a flag, the
// keepalive's value (nothing to offer), or a target ID after any port.
std::vector<Completion> completeForward(const std::vector<std::string>& before,
                                        const std::string& current,
                                        const Session& cached,
                                        std::string* prefix) {
  if (!before.empty() &&
      (before.back() == "--keepalive" || before.back() == "-keepalive")) {
    return {};
  }
  if (current.starts_with("-")) {
    bool json = false;
    std::int64_t keepalive = 0;
    std::vector<Completion> out;
    for (const Flag& f : forwardFlags(&json, &keepalive).flags) {
      out.push_back({"--" + f.name, f.help});
    }
    return out;
  }
  ForwardSpec spec;
  if (!parseForwardSpec(current, &spec) && spec.port >= 0) {
    *prefix = current.substr(0, current.size() - spec.target.size());
  }
  return cachedTargets(cached);
}

}  // namespace

std::vector<Completion> completeWords(const std::vector<std::string>& words,
                                      const Session& cached) {
  const std::string current = words.empty() ? "" : words.back();
  const std::vector<std::string> before(
      words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::vector<Completion> all;
  // Candidates of a "--flag=" word keep that text in front.
  std::string prefix;
  FlagStorage storage;
  if (before.empty()) {
    for (const CommandEntry& c : commandTable()) {
      if (c.description != nullptr) all.push_back({c.word, c.description});
    }
  } else {
    const std::string& command = before[0];
    const CommandEntry* entry = findCommand(command);
    const bool hasSub = entry != nullptr && !entry->subcommands.empty();
    std::optional<FlagSet> set;
    if (hasSub && before.size() == 1) {
      all = fromWords(entry->subcommands);
    } else if (command == "guide" && before.size() == 1) {
      all = fromWords(kGuides);
    } else if (command == "forward") {
      all = completeForward(
          std::vector<std::string>(before.begin() + 1, before.end()), current,
          cached, &prefix);
    } else if (command == "version" && before.size() == 1) {
      // version reads its one flag by hand, as the exact second word.
      all = {{"--json", "write the version as JSON"}};
    } else if (entry != nullptr && entry->flags != nullptr &&
               (set = entry->flags(hasSub ? before[1] : "", &storage))) {
      const std::vector<std::string> flagWords(
          before.begin() + (hasSub ? 2 : 1), before.end());
      all = completeFlags(*set, flagWords, current, cached, &prefix);
    }
  }
  std::vector<Completion> out;
  for (Completion& c : all) {
    c.value = prefix + c.value;
    if (c.value.starts_with(current)) out.push_back(std::move(c));
  }
  return out;
}

Status completeCommand(const std::vector<std::string>& args,
                       const std::string& sessionPath) {
  const std::string kind = args.empty() ? "" : args[0];
  if (kind != "targets" && kind != "labs" && kind != "words") {
    return makeError("unknown completion " + quote(kind));
  }
  // The lists of an expired session are still the user's last view of the
  // lab, and the command they complete reports the expiry itself.
  Session cached;
  if (loadSession(sessionPath, &cached,
                  std::numeric_limits<std::int64_t>::min())) {
    cached = Session{};
  }
  std::vector<Completion> list;
  if (kind == "targets") {
    list = cachedTargets(cached);
  } else if (kind == "labs") {
    list = cachedLabs(cached);
  } else {
    list = completeWords(std::vector<std::string>(args.begin() + 1, args.end()),
                         cached);
  }
  std::string text;
  for (const Completion& c : list) {
    text += c.value;
    if (!c.description.empty()) text += "\t" + c.description;
    text += "\n";
  }
  printOut(text);
  return std::nullopt;
}

}  // namespace kst
