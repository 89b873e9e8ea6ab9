// Starts the local program that connects to the loopback relay port: the
// choice of client for a target, the program and arguments per client kind,
// and the start itself, which never waits for the program.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "records.h"

namespace kst {

// One program to start: looked up on PATH when program has no slash.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;  // without the program name
  bool inheritStreams = false;    // false: stdin, stdout, stderr on /dev/null
};

// The client kind that "auto" stands for, from the target's Kind first and
// its Protocol second (exact comparisons).
std::string defaultClientForTarget(const Target& target);

// Nothing when the client kind (already trimmed and lower-cased) suits the
// target's Kind, else "client %q does not match target protocol %q; use
// --client auto". "stdio" suits every target.
Status validateClientForTarget(const std::string& client, const Target& target);

// The program and arguments for the client kind (any letter case) at the
// port. consoleScript is the path handed to Terminal for "terminal" and is
// ignored otherwise. Fails with "unsupported native client %q" or the error
// of browserURLForTarget; writes nothing to disk.
Status planNativeClient(const std::string& clientKind, int port,
                        const std::string& clientPath, const Target& target,
                        const std::string& consoleScript, LaunchPlan* out);

// Writes the console script when the kind is "terminal", then starts the
// planned program and returns without waiting. Fails with the planning or
// console-script errors, or "could not launch KIND; use --client stdio or
// install the native client: " and the start error. The program is never
// waited for and may outlive this process.
Status launchNativeClient(const std::string& clientKind, int port,
                          const std::string& clientPath, const Target& target);

// Starts plan.program without waiting for it; the error names the failing
// call ("posix_spawnp: No such file or directory").
Status startNativeCommand(const LaunchPlan& plan);

// The rdp URL that makes Remote Desktop connect to 127.0.0.1 at the port and
// ask for credentials.
std::string macRDPURL(int port);

// "http://127.0.0.1:PORT/" or the https form, by the target's Protocol
// (trimmed, any case); any other protocol fails with "browser access is not
// available for target protocol %q".
Status browserURLForTarget(int port, const Target& target, std::string* url);

// Writes a new console script (mode 0700) in TMPDIR, or /tmp, that connects
// nc to the port and deletes itself when run; *path is its full path. The
// file is removed again on failure and left for Terminal on success.
Status macTerminalCommand(int port, std::string* path);

}  // namespace kst
