#include "commands/ssh_config.h"

#include <set>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "base/quote.h"
#include "cli/output.h"
#include "launch/launcher.h"
#include "platform/platform_io.h"
#include "session/session.h"

namespace kst {

namespace {

// Long enough for any node name worth typing; keeps a broker's oversized
// name from making an unwieldy Host line.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxTargetID = 128;

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The characters a Host pattern may hold without meaning something to
// ssh's pattern matching ("*", "?", "!", ",") or its config parser.
bool hostChar(char c) {
  return asciiAlnum(c) || c == '-' || c == '_' || c == '.';
}

// A target ID reaches the ProxyCommand, which ssh hands to a shell: only
// IDs that need no quoting there, and cannot pass for an option, are used.
bool usableTargetID(const std::string& id) {
  if (id.empty() || id.size() > kMaxTargetID || !asciiAlnum(id[0])) {
    return false;
  }
  for (char c : id) {
    if (!hostChar(c)) return false;
  }
  return true;
}

// ssh matches Host patterns against the name as typed, case-sensitively,
// and people type lower case; runs of other bytes become one "-".
std::string hostLabel(std::string_view name) {
  std::string label;
  for (char c : name) {
    if (hostChar(c)) {
      label += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (label.empty() || label.back() != '-') {
      label += '-';
    }
    if (label.size() >= kMaxLabel) break;
  }
  // A leading "-" would make "ssh -name" an option.
  const std::size_t first = label.find_first_not_of("-.");
  if (first == std::string::npos) return "";
  const std::size_t last = label.find_last_not_of("-.");
  return label.substr(first, last - first + 1);
}

// The program as one shell word inside a ProxyCommand: ssh expands "%"
// tokens before the shell sees the line, so "%" is doubled everywhere.
std::string proxyWord(const std::string& program) {
  bool plain = true;
  for (char c : program) {
    if (!hostChar(c) && c != '/' && c != '+' && c != ',' && c != ':' &&
        c != '@' && c != '=' && c != '%') {
      plain = false;
    }
  }
  std::string word = plain ? "" : "'";
  for (char c : program) {
    if (c == '%') {
      word += "%%";
    } else if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  if (!plain) word += '\'';
  return word;
}

// ssh lower-cases the host name it substitutes for %h, so an ID with
// capitals is written out in full.
bool hasUpper(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

Status checkSshHostPrefix(const std::string& prefix) {
  // Without one, a node named after a real host ("github.com", "10.0.0.1")
  // would get a Host block that captures the user's own ssh to that host.
  if (prefix.empty()) {
    return makeError(
        "ssh host prefix must not be empty: a node's name could be a real "
        "host's");
  }
  for (char c : prefix) {
    if (!hostChar(c)) {
      return makeError("ssh host prefix " + quote(prefix) +
                       " may hold only letters, digits, \"-\", \"_\" and "
                       "\".\"");
    }
  }
  // With it, "ssh -..." would read the host name as an option.
  if (prefix.starts_with('-')) {
    return makeError("ssh host prefix " + quote(prefix) +
                     " must not begin with \"-\"");
  }
  return std::nullopt;
}

Status planSshHosts(const std::vector<Target>& targets,
                    const std::string& prefix, const std::string& program,
                    SshHostPlan* out) {
  if (auto err = checkSshHostPrefix(prefix)) return err;
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return makeError("program path " + quote(program) +
                       " cannot be written into an ssh configuration");
    }
  }
  const std::string command =
      proxyWord(program) + " open --client stdio --target ";
  *out = SshHostPlan{};
  std::set<std::string> taken;
  for (const Target& t : targets) {
    if (defaultClientForTarget(t) != "ssh") continue;
    if (!usableTargetID(t.ID)) {
      out->skipped.push_back(t.ID);
      continue;
    }
    std::string label = hostLabel(t.Name);
    if (label.empty()) label = hostLabel(t.ID);
    std::string host = prefix + label;
    for (int n = 2; taken.count(host) > 0; ++n) {
      host = prefix + label + "-" + std::to_string(n);
    }
    taken.insert(host);
    SshHost h;
    h.host = host;
    h.hostName = t.ID;
    h.hostKeyAlias = prefix + t.ID;
    h.proxyCommand = command + (hasUpper(t.ID) ? t.ID : "%h");
    h.targetID = t.ID;
    h.name = t.Name;
    out->hosts.push_back(std::move(h));
  }
  return std::nullopt;
}

std::string sshConfigText(const SshHostPlan& plan) {
  std::string text;
  for (const SshHost& h : plan.hosts) {
    if (!text.empty()) text += "\n";
    text += "Host " + h.host + "\n";
    text += "    HostName " + h.hostName + "\n";
    text += "    HostKeyAlias " + h.hostKeyAlias + "\n";
    text += "    ProxyCommand " + h.proxyCommand + "\n";
  }
  if (plan.hosts.empty()) text += "# No running ssh targets are available.\n";
  // quote() escapes every control byte, so a hostile ID stays one comment.
  for (const std::string& id : plan.skipped) {
    text += "# Left out target " + quote(id) +
            ": its ID cannot be used as an ssh host name.\n";
  }
  return text;
}

std::string sshConfigJSON(const SshHostPlan& plan) {
  JsonWriter w;
  w.escapeHTML = false;
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  if (!plan.hosts.empty()) {
    w.key("hosts");
    w.beginArray();
    for (const SshHost& h : plan.hosts) {
      w.beginObject();
      const std::pair<const char*, const std::string*> fields[] = {
          {"host", &h.host},
          {"host_name", &h.hostName},
          {"host_key_alias", &h.hostKeyAlias},
          {"proxy_command", &h.proxyCommand},
          {"target_id", &h.targetID},
          {"name", &h.name},
      };
      for (const auto& [key, value] : fields) {
        w.key(key);
        w.string(*value);
      }
      w.endObject();
    }
    w.endArray();
  }
  if (!plan.skipped.empty()) {
    w.key("skipped");
    w.beginArray();
    for (const std::string& id : plan.skipped) w.string(id);
    w.endArray();
  }
  w.endObject();
  return w.out + "\n";
}

FlagSet sshConfigFlags(SshConfigOptions* o) {
  FlagSet flags{"ssh-config"};
  addString(&flags, &o->prefix, "prefix", kDefaultSshHostPrefix,
            "text put before each node name to make its ssh host name");
  addBool(&flags, &o->json, "json", false, "write the hosts as JSON");
  return flags;
}

Status sshConfigCommand(const std::vector<std::string>& args,
                        const std::string& sessionPath) {
  SshConfigOptions o;
  if (auto err = parseFlags(sshConfigFlags(&o), args)) return err;
  // Checked before the refresh, which saves the session file.
  if (auto err = checkSshHostPrefix(o.prefix)) return err;
  Session session;
  if (auto err = currentSession(sessionPath, &session)) return err;
  std::string program;
  if (auto err = runningProgramPath(&program)) {
    return wrap("could not find this program's own path", *err);
  }
  SshHostPlan plan;
  if (auto err = planSshHosts(session.Targets.value_or(std::vector<Target>{}),
                              o.prefix, program, &plan)) {
    return err;
  }
  printOut(o.json ? sshConfigJSON(plan) : sshConfigText(plan));
  return std::nullopt;
}

}  // namespace kst
