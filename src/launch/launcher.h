// Starts the local program that connects to the loopback relay port: the
// choice of client for a target, the program and arguments per client kind,
// and the start itself, which never waits for the program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "session/records.h"

namespace kst {

// Which programs the native clients are: those of a macOS desktop (open,
// Terminal and a console script) or of a Linux one (xdg-open and a terminal
// emulator). A build carries one, by default its host's.
enum class LaunchTable { macOS, linuxDesktop };
inline constexpr LaunchTable kBuiltLaunchTable =
    KST_LAUNCH_TABLE_MACOS ? LaunchTable::macOS : LaunchTable::linuxDesktop;

// What a plan depends on besides the client and the target.
struct LaunchHost {
  LaunchTable table = kBuiltLaunchTable;
  // macOS "terminal": the console script handed to Terminal.
  std::string consoleScript;
  // Linux: those of linuxLaunchPrograms() that the search path holds.
  std::vector<std::string> programs;
};

// One program to start: looked up on PATH when program has no slash.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;  // without the program name
  bool inheritStreams = false;    // false: stdin, stdout, stderr on /dev/null
  // Set instead of program when none of the programs the table would run
  // is installed; says what was looked for.
  std::string unavailable{};
};

// The client kind that "auto" stands for, from the target's Kind first and
// its Protocol second (exact comparisons).
std::string defaultClientForTarget(const Target& target);

// Nothing when the client kind (already trimmed and lower-cased) suits the
// target's Kind, else "client %q does not match target protocol %q; use
// --client auto". "stdio" suits every target.
Status validateClientForTarget(const std::string& client, const Target& target);

// The program and arguments for the client kind (any letter case) at the
// port, by host's table. Fails with "unsupported native client %q" or the
// error of browserURLForTarget; writes nothing to disk.
Status planNativeClient(const LaunchHost& host, const std::string& clientKind,
                        int port, const std::string& clientPath,
                        const Target& target, LaunchPlan* out);

// The terminal emulators, most preferred first, the console programs and
// the RDP and VNC viewers that the Linux table may start.
const std::vector<std::string>& linuxLaunchPrograms();

// Those of names that are executable files in a directory of PATH.
std::vector<std::string> programsOnPath(const std::vector<std::string>& names);

// Writes the console script when the kind is "terminal" on macOS, then
// starts the planned program and returns without waiting. Fails with the
// planning or console-script errors, or "could not launch KIND; use --client
// stdio or install the native client: " and the start error (or what was looked
// for when no program of the table is installed). The program is never waited
// for and may outlive this process.
Status launchNativeClient(const std::string& clientKind, int port,
                          const std::string& clientPath, const Target& target);
// The same by the given table.
Status launchNativeClient(LaunchTable table, const std::string& clientKind,
                          int port, const std::string& clientPath,
                          const Target& target);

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
