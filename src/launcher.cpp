#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "quote.h"
#include "url.h"

extern char** environ;

namespace kst {

namespace {

const char kPrepareConsoleFailed[] =
    "could not prepare the macOS Terminal console";
const char kSecureConsoleFailed[] =
    "could not secure the macOS Terminal console";

// The one place where a start failure becomes text: the call, then strerror.
Error callError(const char* call, int code) {
  return makeError(std::string(call) + ": " + std::strerror(code));
}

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

std::string consoleScriptText(int port) {
  return "#!/bin/zsh\n"
         R"(trap '/bin/rm -f -- "$0"' EXIT)"
         "\n"
         R"(printf '\033]0;Kestrova Connect console\007')"
         "\n"
         "/usr/bin/nc 127.0.0.1 " +
         std::to_string(port) + "\n";
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stream and descriptor set-up of the child, each failure naming its call.
Status prepareSpawn(const LaunchPlan& plan, posix_spawn_file_actions_t* actions,
                    posix_spawnattr_t* attr) {
  int rc = 0;
  if (!plan.inheritStreams) {
    const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; fd++) {
      rc = posix_spawn_file_actions_addopen(actions, fd, "/dev/null", modes[fd],
                                            0);
      if (rc != 0) return callError("posix_spawn_file_actions_addopen", rc);
    }
  }

  // The loopback listener and relay sockets are not close-on-exec; a client
  // that kept the listener open would keep accepting connections that this
  // process means to refuse once it has closed its own copy.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (plan.inheritStreams) {
    for (int fd = 0; fd < 3; fd++) {
      rc = posix_spawn_file_actions_addinherit_np(actions, fd);
      if (rc != 0) {
        return callError("posix_spawn_file_actions_addinherit_np", rc);
      }
    }
  }
#elif defined(__GLIBC__)
  rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc != 0) return callError("posix_spawn_file_actions_addclosefrom_np", rc);
#endif

  // This process ignores SIGPIPE; the client should die of a broken pipe as
  // any program started from a shell would.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc != 0) return callError("posix_spawnattr_setsigdefault", rc);
  sigset_t mask;
  sigemptyset(&mask);
  rc = posix_spawnattr_setsigmask(attr, &mask);
  if (rc != 0) return callError("posix_spawnattr_setsigmask", rc);
  rc = posix_spawnattr_setflags(attr, flags);
  if (rc != 0) return callError("posix_spawnattr_setflags", rc);
  return std::nullopt;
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

Status planNativeClient(const std::string& clientKind, int port,
                        const std::string& clientPath, const Target& target,
                        const std::string& consoleScript, LaunchPlan* out) {
  const std::string kind = toLower(clientKind);
  const std::string portText = std::to_string(port);
  LaunchPlan plan;
  if (kind == "ssh") {
    if (clientPath.empty()) {
      plan = {"open", {"-a", "Terminal", "ssh://127.0.0.1:" + portText}};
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
    plan = {"open", {macRDPURL(port)}};
  } else if (kind == "vnc") {
    if (clientPath.empty()) {
      plan = {"open", {"vnc://127.0.0.1:" + portText}};
    } else {
      plan = {clientPath, {"127.0.0.1:" + portText}};
    }
  } else if (kind == "browser") {
    std::string url;
    if (auto err = browserURLForTarget(port, target, &url)) return err;
    plan = {clientPath.empty() ? "open" : clientPath, {url}};
  } else if (kind == "terminal") {
    plan = {"open", {"-a", "Terminal", consoleScript}};
  } else {
    return makeError("unsupported native client " + quote(clientKind));
  }
  *out = std::move(plan);
  return std::nullopt;
}

Status launchNativeClient(const std::string& clientKind, int port,
                          const std::string& clientPath, const Target& target) {
  // Once written, the script is Terminal's to run and delete; it stays even
  // when Terminal cannot be started, as it holds nothing but the port.
  std::string consoleScript;
  if (toLower(clientKind) == "terminal") {
    if (auto err = macTerminalCommand(port, &consoleScript)) return err;
  }
  LaunchPlan plan;
  if (auto err = planNativeClient(clientKind, port, clientPath, target,
                                  consoleScript, &plan)) {
    return err;
  }
  if (auto err = startNativeCommand(plan)) {
    return wrap("could not launch " + clientKind +
                    "; use --client stdio or install the native client",
                std::move(*err));
  }
  return std::nullopt;
}

Status startNativeCommand(const LaunchPlan& plan) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const std::string& arg : plan.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return callError("posix_spawn_file_actions_init", rc);
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return callError("posix_spawnattr_init", rc);
  }

  // The child is never reaped. Launchers such as open hand over and exit
  // within moments, leaving one zombie entry until this process ends; other
  // clients may run far longer than the command. Ignoring SIGCHLD instead
  // would change how every other child of the process is waited for.
  Status err = prepareSpawn(plan, &actions, &attr);
  if (!err) {
    pid_t pid = 0;
    rc = posix_spawnp(&pid, plan.program.c_str(), &actions, &attr, argv.data(),
                      environ);
    if (rc != 0) err = callError("posix_spawnp", rc);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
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
  if (!err && !writeAll(fd, consoleScriptText(port))) {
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
