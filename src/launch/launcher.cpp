#include "launch/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/platform_io.h"

namespace kst {

namespace {

const char kPrepareConsoleFailed[] =
    "could not prepare the macOS Terminal console";
const char kSecureConsoleFailed[] =
    "could not secure the macOS Terminal console";

// The name a path ends in; trailing slashes do not make an empty name.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// PuTTY and KiTTY take their own flags; only the program's own name counts,
// not a directory that happens to be called putty.
bool isPuttyStyle(const std::string& clientPath) {
  std::string name = toLower(lastElement(clientPath));
  return name.find("putty") != std::string::npos ||
         name.find("kitty") != std::string::npos;
}

std::vector<std::string> puttySSHArgs(const std::string& portText) {
  return {"-ssh", "127.0.0.1", "-P", portText};
}

bool oneOf(std::string_view value,
           std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool suits(std::string_view kind, std::string_view client) {
  if (kind == "guest-ssh") return oneOf(client, {"ssh", "putty"});
  if (kind == "guest-rdp") return oneOf(client, {"mstsc", "rdp"});
  if (kind == "guest-vnc") return client == "vnc";
  if (kind == "guest-http" || kind == "guest-https") return client == "browser";
  if (kind == "eve-console") {
    return oneOf(client, {"putty", "terminal", "vnc", "mstsc", "rdp"});
  }
  return false;
}

// Linux terminal emulators, most preferred first, each with the flag after
// which it takes the command to run. x-terminal-emulator is the desktop's
// own choice where the system keeps that alternative.
const std::pair<const char*, const char*> kTerminals[] = {
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
};

bool onHost(const LaunchHost& host, std::string_view program) {
  return std::find(host.programs.begin(), host.programs.end(), program) !=
         host.programs.end();
}

// The first terminal of the host running command in a window of its own.
LaunchPlan inTerminal(const LaunchHost& host,
                      std::vector<std::string> command) {
  for (const auto& [terminal, flag] : kTerminals) {
    if (!onHost(host, terminal)) continue;
    command.insert(command.begin(), flag);
    return {terminal, std::move(command)};
  }
  LaunchPlan none;
  none.unavailable =
      "no terminal emulator on PATH (looked for x-terminal-emulator, "
      "gnome-terminal, konsole and xterm)";
  return none;
}

// Lab consoles speak telnet; nc makes a plain console where telnet is not
// installed. A missing terminal is named first, as for ssh.
LaunchPlan linuxConsole(const LaunchHost& host, const std::string& portText) {
  const std::string client = onHost(host, "telnet") ? "telnet" : "nc";
  LaunchPlan plan = inTerminal(host, {client, "127.0.0.1", portText});
  if (plan.unavailable.empty() && !onHost(host, client)) {
    plan = LaunchPlan{};
    plan.unavailable = "no console client on PATH (looked for telnet and nc)";
  }
  return plan;
}

// Linux RDP and VNC viewers, most preferred first, each with its
// arguments ("PORT" stands for the port); the desktop's handler of the
// scheme (xdg-open) comes after them. FreeRDP asks about the certificate
// and for credentials on the terminal the user typed the command in.
struct Viewer {
  const char* kind;  // "rdp" or "vnc"
  const char* program;
  std::vector<std::string> args;
  bool inheritStreams;
};
const Viewer kViewers[] = {
    {"rdp", "xfreerdp", {"/v:127.0.0.1:PORT"}, true},
    {"rdp", "wlfreerdp", {"/v:127.0.0.1:PORT"}, true},
    {"rdp", "remmina", {"-c", "rdp://127.0.0.1:PORT"}, false},
    // host::port: a single colon would be a display number.
    {"vnc", "vncviewer", {"127.0.0.1::PORT"}, false},
    {"vnc", "remmina", {"-c", "vnc://127.0.0.1:PORT"}, false},
};

LaunchPlan linuxViewer(const LaunchHost& host, std::string_view kind,
                       const std::string& portText) {
  for (const Viewer& v : kViewers) {
    if (v.kind != kind || !onHost(host, v.program)) continue;
    LaunchPlan plan{v.program, v.args, v.inheritStreams};
    for (std::string& arg : plan.args) {
      if (const std::size_t at = arg.find("PORT"); at != std::string::npos) {
        arg.replace(at, 4, portText);
      }
    }
    return plan;
  }
  return {"xdg-open", {std::string(kind) + "://127.0.0.1:" + portText}};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string consoleScriptText(int port) {
  return "#!/bin/zsh\n"
         R"(trap '/bin/rm -f -- "$0"' EXIT)"
         "\n"
         R"(printf '\033]0;Kestrova Connect console\007')"
         "\n"
         "/usr/bin/nc 127.0.0.1 " +
         std::to_string(port) + "\n";
}

}  // namespace

std::string defaultClientForTarget(const Target& target) {
  if (target.Kind == "guest-rdp") return "rdp";
  if (target.Kind == "guest-ssh") return "ssh";
  if (target.Kind == "guest-vnc") return "vnc";
  if (target.Kind == "guest-http" || target.Kind == "guest-https") {
    return "browser";
  }
  if (target.Protocol == "vnc") return "vnc";
  if (target.Protocol == "rdp") return "rdp";
  return "terminal";
}

Status validateClientForTarget(const std::string& client,
                               const Target& target) {
  if (client == "stdio" || suits(target.Kind, client)) return std::nullopt;
  return makeError("client " + quote(client) +
                   " does not match target protocol " +
                   quote(target.ProtocolOrKind()) + "; use --client auto");
}

Status planNativeClient(const LaunchHost& host, const std::string& clientKind,
                        int port, const std::string& clientPath,
                        const Target& target, LaunchPlan* out) {
  const std::string kind = toLower(clientKind);
  const std::string portText = std::to_string(port);
  const bool mac = host.table == LaunchTable::macOS;
  // Hands a URL to the desktop's handler of its scheme.
  const std::string opener = mac ? "open" : "xdg-open";
  LaunchPlan plan;
  if (kind == "ssh") {
    if (clientPath.empty()) {
      plan = mac ? LaunchPlan{"open",
                              {"-a", "Terminal", "ssh://127.0.0.1:" + portText}}
                 : inTerminal(host, {"ssh", "-p", portText, "127.0.0.1"});
    } else if (isPuttyStyle(clientPath)) {
      plan = {clientPath, puttySSHArgs(portText)};
    } else {
      // A plain ssh client asks for host keys and passwords on the terminal
      // the user typed the command in.
      plan = {clientPath, {"-p", portText, "127.0.0.1"}, true};
    }
  } else if (kind == "putty") {
    plan.program = clientPath.empty() ? "putty" : clientPath;
    if (target.Kind == "guest-ssh") {
      plan.args = puttySSHArgs(portText);
    } else {
      plan.args = {"-telnet", "127.0.0.1", portText};
    }
  } else if (kind == "mstsc" || kind == "rdp") {
    // Linux RDP clients do not read the macOS client's URL form.
    plan = mac ? LaunchPlan{opener, {macRDPURL(port)}}
               : linuxViewer(host, "rdp", portText);
  } else if (kind == "vnc") {
    if (clientPath.empty()) {
      plan = mac ? LaunchPlan{opener, {"vnc://127.0.0.1:" + portText}}
                 : linuxViewer(host, "vnc", portText);
    } else {
      plan = {clientPath, {"127.0.0.1:" + portText}};
    }
  } else if (kind == "browser") {
    std::string url;
    if (auto err = browserURLForTarget(port, target, &url)) return err;
    plan = {clientPath.empty() ? opener : clientPath, {url}};
  } else if (kind == "terminal") {
    plan = mac ? LaunchPlan{"open", {"-a", "Terminal", host.consoleScript}}
               : linuxConsole(host, portText);
  } else {
    return makeError("unsupported native client " + quote(clientKind));
  }
  *out = std::move(plan);
  return std::nullopt;
}

const std::vector<std::string>& linuxLaunchPrograms() {
  static const std::vector<std::string> programs = [] {
    std::vector<std::string> names;
    for (const auto& [terminal, flag] : kTerminals) names.push_back(terminal);
    names.insert(names.end(), {"telnet", "nc"});
    for (const Viewer& v : kViewers) {
      if (std::find(names.begin(), names.end(), v.program) == names.end()) {
        names.push_back(v.program);
      }
    }
    return names;
  }();
  return programs;
}

std::vector<std::string> programsOnPath(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  // Where posix_spawnp looks when PATH is unset.
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  for (const std::string& name : names) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = std::min(path.find(':', start), path.size());
      // An empty element is the working directory, as for the exec family.
      std::string dir(path.substr(start, colon - start));
      if (dir.empty()) dir = ".";
      if (isExecutableFile(dir + "/" + name)) {
        found.push_back(name);
        break;
      }
      if (colon == path.size()) break;
      start = colon + 1;
    }
  }
  return found;
}

Status launchNativeClient(const std::string& clientKind, int port,
                          const std::string& clientPath, const Target& target) {
  return launchNativeClient(kBuiltLaunchTable, clientKind, port, clientPath,
                            target);
}

Status launchNativeClient(LaunchTable table, const std::string& clientKind,
                          int port, const std::string& clientPath,
                          const Target& target) {
  LaunchHost host;
  host.table = table;
  const std::string kind = toLower(clientKind);
  if (table == LaunchTable::macOS) {
    // Once written, the script is Terminal's to run and delete; it stays
    // even when Terminal cannot be started, as it holds nothing but the
    // port.
    if (kind == "terminal") {
      if (auto err = macTerminalCommand(port, &host.consoleScript)) return err;
    }
  } else if (kind == "terminal" || kind == "mstsc" || kind == "rdp" ||
             ((kind == "ssh" || kind == "vnc") && clientPath.empty())) {
    host.programs = programsOnPath(linuxLaunchPrograms());
  }
  LaunchPlan plan;
  if (auto err =
          planNativeClient(host, clientKind, port, clientPath, target, &plan)) {
    return err;
  }
  Status err;
  if (!plan.unavailable.empty()) {
    err = makeError(plan.unavailable);
  } else {
    err = startNativeCommand(plan);
  }
  if (err) {
    return wrap("could not launch " + clientKind +
                    "; use --client stdio or install the native client",
                std::move(*err));
  }
  return std::nullopt;
}

Status startNativeCommand(const LaunchPlan& plan) {
  return spawnDetached(plan.program, plan.args, plan.inheritStreams);
}

std::string macRDPURL(int port) {
  return "rdp://full%20address=s:127.0.0.1:" + std::to_string(port) +
         "&prompt%20for%20credentials%20on%20client=i:1";
}

Status browserURLForTarget(int port, const Target& target, std::string* url) {
  std::string scheme = toLower(trimSpace(target.Protocol));
  if (scheme != "http" && scheme != "https") {
    return makeError("browser access is not available for target protocol " +
                     quote(target.ProtocolOrKind()));
  }
  *url = scheme + "://127.0.0.1:" + std::to_string(port) + "/";
  return std::nullopt;
}

Status macTerminalCommand(int port, std::string* path) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  if (name.back() != '/') name += '/';
  const std::string suffix = ".command";
  name += "kestrova-console-XXXXXX" + suffix;

  // mkstemps creates the file exclusively and tries new names until one is
  // free, so an attacker's file or link in a shared /tmp is never reused.
  int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return makeError(kPrepareConsoleFailed);

  Status err;
  if (fchmod(fd, 0700) != 0) err = makeError(kSecureConsoleFailed);
  if (!err && writeAll(fd, consoleScriptText(port)) != 0) {
    err = makeError(kPrepareConsoleFailed);
  }
  int closed = ::close(fd);
  if (!err && closed != 0) err = makeError(kPrepareConsoleFailed);
  if (err) {
    ::unlink(name.c_str());
    return err;
  }
  *path = name;
  return std::nullopt;
}

}  // namespace kst
