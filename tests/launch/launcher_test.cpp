// The launch plan as data: which program and arguments each client kind
// gets on each desktop, the browser URL, the "auto" choice and the
// suitability check. Nothing here starts a program or writes a file.
#include "launch/launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst {
namespace {

// Every plan, URL and message expected below depends only on the kind and the protocol, so the ID
// and name are fixed. The two strings go in untouched, which lets a row carry padding or odd case
// such as " HTTPS ".
Target makeTarget(const std::string& kind, const std::string& protocol) {
  Target t;
  t.ID = "t-1";
  t.Name = "node";
  t.Kind = kind;
  t.Protocol = protocol;
  return t;
}

using Args = std::vector<std::string>;

// One row of a launch table: the plan for a client kind and path on a
// target, or its error, or what the host lacked.
struct PlanCase {
  // Passed on exactly as written. "SSH", "PuTTY" and "Rdp" are accepted in any case, but nothing
  // is trimmed: " ssh" with its leading blank is an unsupported kind.
  std::string kind;
  // Empty means that no client path was given. The mstsc and terminal rows expect the path to have
  // no effect, hence the names under /ignored.
  std::string path;
  std::string targetKind;
  std::string protocol;
  std::string program;
  Args args;
  // True where the client talks on the user's own terminal: ssh run directly from a path and, on
  // Linux, FreeRDP. A PuTTY-style program given for ssh expects false.
  bool inherit;
  // Empty means the plan must succeed. Otherwise the full message is compared, and program, args
  // and inherit of the row are not looked at.
  std::string wantError;
};

// Runs each row against the same host with port 4321, so that number must turn up in the arguments
// of every row that reaches the port directly. A failed ASSERT returns from this function and
// leaves the remaining rows unrun, while a failed EXPECT goes on to the next check.
void checkPlans(const LaunchHost& host, const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE("kind \"" + c.kind + "\" path \"" + c.path + "\" target " +
                 c.targetKind);
    // A new plan for each row, so that a field the planner leaves alone cannot keep the value of
    // the row before.
    LaunchPlan plan;
    Status err = planNativeClient(host, c.kind, 4321, c.path,
                                  makeTarget(c.targetKind, c.protocol), &plan);
    if (!c.wantError.empty()) {
      // Must be an ASSERT: the next line dereferences the Status, which is only allowed when it
      // holds an error.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(message(*err), c.wantError);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, and then the Status holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(err.has_value()) << message(*err);
    EXPECT_EQ(plan.program, c.program);
    EXPECT_EQ(plan.args, c.args);
    EXPECT_EQ(plan.inheritStreams, c.inherit);
    // A program missing from the host is reported in this field and not through the Status. The
    // hosts of both tables have what their rows need, so it has to stay empty here.
    EXPECT_EQ(plan.unavailable, "");
  }
}

// One single argument, joined from two literals. The spaces inside the setting names are written
// as %20, so the first one reads "full address" once decoded. Only the macOS table expects this
// form.
const char kRDPURL[] =
    "rdp://full%20address=s:127.0.0.1:4321"
    "&prompt%20for%20credentials%20on%20client=i:1";

TEST(LauncherTest, MacOSLaunchTable) {
  // Only a string to be found again in the terminal row's arguments; the plan needs no file at
  // this path.
  const std::string script = "/tmp/kestrova-console-test.command";
  const std::string rdp = kRDPURL;
  // clang-format off
  const std::vector<PlanCase> cases = {
      // kind      client path                     target kind     protocol   program, args, inherit                                               error
      {"ssh",      "",                             "guest-ssh",    "ssh",     "open", {"-a", "Terminal", "ssh://127.0.0.1:4321"}, false,          ""},
      {"SSH",      "/usr/bin/ssh",                 "guest-ssh",    "ssh",     "/usr/bin/ssh", {"-p", "4321", "127.0.0.1"}, true,                  ""},
      // Only the program's own name decides the PuTTY-style arguments.
      {"ssh",      "/opt/putty/bin/ssh",           "guest-ssh",    "ssh",     "/opt/putty/bin/ssh", {"-p", "4321", "127.0.0.1"}, true,            ""},
      {"ssh",      "/Apps/KiTTY.app/bin/KiTTY",    "guest-ssh",    "ssh",     "/Apps/KiTTY.app/bin/KiTTY", {"-ssh", "127.0.0.1", "-P", "4321"}, false, ""},
      {"ssh",      "my-putty-0.81",                "guest-ssh",    "ssh",     "my-putty-0.81", {"-ssh", "127.0.0.1", "-P", "4321"}, false,       ""},
      // putty follows the target's kind, whatever the program is called.
      {"putty",    "",                             "guest-ssh",    "ssh",     "putty", {"-ssh", "127.0.0.1", "-P", "4321"}, false,               ""},
      {"putty",    "",                             "eve-console",  "telnet",  "putty", {"-telnet", "127.0.0.1", "4321"}, false,                  ""},
      {"PuTTY",    "/usr/local/bin/kitty",         "eve-console",  "",        "/usr/local/bin/kitty", {"-telnet", "127.0.0.1", "4321"}, false,   ""},
      {"putty",    "/usr/local/bin/telnetish",     "guest-ssh",    "",        "/usr/local/bin/telnetish", {"-ssh", "127.0.0.1", "-P", "4321"}, false, ""},
      {"mstsc",    "/ignored/mstsc",               "guest-rdp",    "rdp",     "open", {rdp}, false,                                              ""},
      {"Rdp",      "",                             "eve-console",  "rdp",     "open", {rdp}, false,                                              ""},
      {"vnc",      "",                             "guest-vnc",    "vnc",     "open", {"vnc://127.0.0.1:4321"}, false,                           ""},
      {"vnc",      "/usr/bin/vncviewer",           "guest-vnc",    "vnc",     "/usr/bin/vncviewer", {"127.0.0.1:4321"}, false,                   ""},
      {"browser",  "",                             "guest-https",  " HTTPS ", "open", {"https://127.0.0.1:4321/"}, false,                        ""},
      {"Browser",  "/usr/bin/firefox",             "guest-http",   "http",    "/usr/bin/firefox", {"http://127.0.0.1:4321/"}, false,             ""},
      {"browser",  "",                             "guest-http",   "",        "", {}, false, R"(browser access is not available for target protocol "guest-http")"},
      {"browser",  "",                             "guest-https",  " ftp",    "", {}, false, R"(browser access is not available for target protocol " ftp")"},
      {"terminal", "/ignored/zsh",                 "eve-console",  "telnet",  "open", {"-a", "Terminal", script}, false,                         ""},
      {"stdio",    "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client "stdio")"},
      {" ssh",     "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client " ssh")"},
      {"",         "",                             "guest-ssh",    "ssh",     "", {}, false, R"(unsupported native client "")"},
  };
  // clang-format on
  LaunchHost host;
  // The table is picked by this value and not by the system the test runs on, so the macOS and
  // Linux plans can be checked in the same run.
  host.table = LaunchTable::macOS;
  host.consoleScript = script;
  // What PATH holds plays no part on macOS.
  host.programs = linuxLaunchPrograms();
  checkPlans(host, cases);
}

// The rows that name no program are the Linux desktop's own; a client path
// is used as on macOS.
TEST(LauncherTest, LinuxLaunchTable) {
  // clang-format off
  const std::vector<PlanCase> cases = {
      // kind      client path            target kind     protocol   program, args, inherit                                                          error
      {"ssh",      "",                    "guest-ssh",    "ssh",     "x-terminal-emulator", {"-e", "ssh", "-p", "4321", "127.0.0.1"}, false,        ""},
      {"Terminal", "/ignored",            "eve-console",  "telnet",  "x-terminal-emulator", {"-e", "telnet", "127.0.0.1", "4321"}, false,           ""},
      {"ssh",      "/usr/bin/ssh",        "guest-ssh",    "ssh",     "/usr/bin/ssh", {"-p", "4321", "127.0.0.1"}, true,                             ""},
      {"ssh",      "/opt/bin/kitty",      "guest-ssh",    "ssh",     "/opt/bin/kitty", {"-ssh", "127.0.0.1", "-P", "4321"}, false,                  ""},
      {"putty",    "",                    "eve-console",  "",        "putty", {"-telnet", "127.0.0.1", "4321"}, false,                              ""},
      {"mstsc",    "/ignored/mstsc",      "guest-rdp",    "rdp",     "xfreerdp", {"/v:127.0.0.1:4321"}, true,                                       ""},
      {"rdp",      "",                    "eve-console",  "rdp",     "xfreerdp", {"/v:127.0.0.1:4321"}, true,                                       ""},
      {"vnc",      "",                    "guest-vnc",    "vnc",     "vncviewer", {"127.0.0.1::4321"}, false,                                       ""},
      {"vnc",      "vncviewer",           "guest-vnc",    "vnc",     "vncviewer", {"127.0.0.1:4321"}, false,                                        ""},
      {"browser",  "",                    "guest-https",  "HTTPS",   "xdg-open", {"https://127.0.0.1:4321/"}, false,                                ""},
      {"browser",  "/usr/bin/firefox",    "guest-http",   "http",    "/usr/bin/firefox", {"http://127.0.0.1:4321/"}, false,                         ""},
      {"browser",  "",                    "guest-http",   "",        "", {}, false, R"(browser access is not available for target protocol "guest-http")"},
      {"console",  "",                    "eve-console",  "",        "", {}, false, R"(unsupported native client "console")"},
  };
  // clang-format on
  LaunchHost host;
  // No console script is set for this host: on Linux the terminal row runs telnet inside the
  // terminal emulator and expects no script path among its arguments.
  host.table = LaunchTable::linuxDesktop;
  // With this list the first choices win, which is why the rows name x-terminal-emulator, telnet,
  // xfreerdp and vncviewer. The later choices are covered by LinuxProgramsByWhatIsInstalled.
  host.programs = linuxLaunchPrograms();
  checkPlans(host, cases);
}

// The terminal, the console client and the RDP and VNC viewers come from
// what the host has, in a fixed order of preference; lacking a terminal or
// a console client is said, not started, and a missing viewer leaves the
// URL to the desktop's handler of its scheme.
TEST(LauncherTest, LinuxProgramsByWhatIsInstalled) {
  // Compared in full, so it also fixes the names and their order in the message. Adding a terminal
  // to the launcher's search means extending this text.
  const std::string noTerminal =
      "no terminal emulator on PATH (looked for x-terminal-emulator, "
      "gnome-terminal, konsole and xterm)";
  struct Case {
    std::string kind;
    // Mostly listed against the order of preference, to show that the position in the list does
    // not count: {"xterm", "konsole", "gnome-terminal"} must still give gnome-terminal, and telnet
    // wins over an nc listed before it.
    std::vector<std::string> programs;
    std::string program;
    // The separator before the command belongs to the terminal: gnome-terminal takes "--", konsole
    // and xterm take "-e".
    Args args;
    bool inherit;
    // When set, the program and the arguments are expected to be empty. The text tells which half
    // is missing: xterm alone lacks a console client, telnet alone lacks a terminal.
    std::string unavailable;
  };
  // clang-format off
  const Case cases[] = {
      // kind       on PATH                                   program, args, inherit                                                  unavailable
      {"ssh",       {"xterm", "konsole", "gnome-terminal"},    "gnome-terminal", {"--", "ssh", "-p", "4321", "127.0.0.1"}, false,     ""},
      {"ssh",       {"xterm", "konsole"},                      "konsole", {"-e", "ssh", "-p", "4321", "127.0.0.1"}, false,            ""},
      {"ssh",       {"xterm", "telnet"},                       "xterm", {"-e", "ssh", "-p", "4321", "127.0.0.1"}, false,              ""},
      {"ssh",       {"telnet", "nc"},                          "", {}, false,                                                         noTerminal},
      {"terminal",  {"konsole", "nc", "telnet"},               "konsole", {"-e", "telnet", "127.0.0.1", "4321"}, false,               ""},
      {"terminal",  {"gnome-terminal", "nc"},                  "gnome-terminal", {"--", "nc", "127.0.0.1", "4321"}, false,            ""},
      {"terminal",  {"xterm"},                                 "", {}, false,  "no console client on PATH (looked for telnet and nc)"},
      {"terminal",  {"telnet"},                                "", {}, false,                                                         noTerminal},
      // FreeRDP asks on the user's terminal; Linux RDP clients do not read
      // the macOS client's URL form.
      {"rdp",       {"remmina", "wlfreerdp", "xfreerdp"},      "xfreerdp", {"/v:127.0.0.1:4321"}, true,                              ""},
      {"mstsc",     {"remmina", "wlfreerdp"},                  "wlfreerdp", {"/v:127.0.0.1:4321"}, true,                             ""},
      {"rdp",       {"remmina", "vncviewer"},                  "remmina", {"-c", "rdp://127.0.0.1:4321"}, false,                      ""},
      {"rdp",       {"vncviewer"},                             "xdg-open", {"rdp://127.0.0.1:4321"}, false,                           ""},
      {"vnc",       {"remmina", "vncviewer", "xfreerdp"},      "vncviewer", {"127.0.0.1::4321"}, false,                               ""},
      {"vnc",       {"remmina", "xfreerdp"},                   "remmina", {"-c", "vnc://127.0.0.1:4321"}, false,                      ""},
      {"vnc",       {"xfreerdp", "wlfreerdp"},                 "xdg-open", {"vnc://127.0.0.1:4321"}, false,                           ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // PrintToString is needed because a vector cannot be appended to a string; it prints the list
    // with its elements quoted.
    SCOPED_TRACE(c.kind + " with " + testing::PrintToString(c.programs));
    LaunchHost host;
    host.table = LaunchTable::linuxDesktop;
    host.programs = c.programs;
    LaunchPlan plan;
    // The call has to succeed even in rows that expect an unavailable text, since a missing
    // program is no error of the plan. The client path is empty throughout, because a given path
    // would bypass the search for ssh and vnc.
    ASSERT_FALSE(planNativeClient(host, c.kind, 4321, "",
                                  makeTarget("eve-console", ""), &plan));
    EXPECT_EQ(plan.program, c.program);
    EXPECT_EQ(plan.args, c.args);
    EXPECT_EQ(plan.inheritStreams, c.inherit);
    EXPECT_EQ(plan.unavailable, c.unavailable);
  }
}

// For the comparison the protocol is trimmed and its case ignored, so "\tHTTPS\n" gives an https
// URL. The message quotes it as it came. Only an empty protocol is replaced by the kind there; a
// single blank is not empty and is quoted as " ". The kind never supplies the scheme: guest-https
// without a protocol is an error.
TEST(LauncherTest, BrowserURLNamesProtocolOrKindUnchanged) {
  struct Case {
    std::string kind;
    std::string protocol;
    // Holds either the URL or "error: " followed by the message, so one column covers both
    // outcomes and a row cannot pass with the wrong one.
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // kind           protocol       want
      {"guest-http",    "http",        "http://127.0.0.1:8080/"},
      {"guest-https",   "\tHTTPS\n",   "https://127.0.0.1:8080/"},
      {"guest-https",   "",            R"(error: browser access is not available for target protocol "guest-https")"},
      {"guest-http",    "HTTP/1.1",    R"(error: browser access is not available for target protocol "HTTP/1.1")"},
      {"guest-http",    " ",           R"(error: browser access is not available for target protocol " ")"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol \"" + c.protocol + "\"");
    std::string url;
    Status err =
        browserURLForTarget(8080, makeTarget(c.kind, c.protocol), &url);
    EXPECT_EQ(err ? "error: " + message(*err) : url, c.want);
  }
}

// A known guest kind decides first, then the protocols vnc and rdp, and whatever is left gets
// terminal. So guest-vnc with rdp gives vnc, and router with vnc gives vnc through its protocol.
// GUEST-SSH with ssh gives terminal, because kinds are compared exactly and the protocol ssh
// selects nothing by itself.
TEST(LauncherTest, DefaultClientForTarget) {
  struct Case {
    std::string kind;
    std::string protocol;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // kind            protocol    want
      {"guest-rdp",      "vnc",      "rdp"},       // kind before protocol
      {"guest-ssh",      "",         "ssh"},
      {"guest-vnc",      "rdp",      "vnc"},
      {"guest-http",     "http",     "browser"},
      {"guest-https",    "",         "browser"},
      {"eve-console",    "vnc",      "vnc"},
      {"eve-console",    "rdp",      "rdp"},
      {"eve-console",    "telnet",   "terminal"},
      {"eve-console",    "",         "terminal"},
      {"eve-console",    "RDP",      "terminal"},  // exact comparison
      {"GUEST-SSH",      "ssh",      "terminal"},
      {"router",         "vnc",      "vnc"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.protocol);
    EXPECT_EQ(defaultClientForTarget(makeTarget(c.kind, c.protocol)), c.want);
  }
}

// Unlike planNativeClient, this check compares client and kind exactly, so "SSH" is refused. A
// fitting protocol alone is not enough either: vnc on a router with protocol vnc is refused, while
// on eve-console it is accepted. stdio passes even for a router without a protocol.
TEST(LauncherTest, ValidateClientForTarget) {
  struct Case {
    std::string client;
    std::string kind;
    std::string protocol;
    // Empty means the client is accepted. The message names the protocol, or the kind when the
    // protocol is empty, as in the row for ssh on eve-console.
    std::string wantError;
  };
  // clang-format off
  const Case cases[] = {
      // client      kind            protocol   wantError
      {"stdio",      "router",       "",        ""},
      {"ssh",        "guest-ssh",    "ssh",     ""},
      {"putty",      "guest-ssh",    "ssh",     ""},
      {"mstsc",      "guest-rdp",    "rdp",     ""},
      {"rdp",        "guest-rdp",    "rdp",     ""},
      {"vnc",        "guest-vnc",    "vnc",     ""},
      {"browser",    "guest-http",   "http",    ""},
      {"browser",    "guest-https",  "https",   ""},
      {"putty",      "eve-console",  "telnet",  ""},
      {"terminal",   "eve-console",  "",        ""},
      {"vnc",        "eve-console",  "vnc",     ""},
      {"mstsc",      "eve-console",  "rdp",     ""},
      {"rdp",        "eve-console",  "rdp",     ""},
      {"mstsc",      "guest-ssh",    "ssh",     R"(client "mstsc" does not match target protocol "ssh"; use --client auto)"},
      {"ssh",        "eve-console",  "",        R"(client "ssh" does not match target protocol "eve-console"; use --client auto)"},
      {"ssh",        "eve-console",  "telnet",  R"(client "ssh" does not match target protocol "telnet"; use --client auto)"},
      {"vnc",        "router",       "vnc",     R"(client "vnc" does not match target protocol "vnc"; use --client auto)"},
      {"SSH",        "guest-ssh",    "ssh",     R"(client "SSH" does not match target protocol "ssh"; use --client auto)"},
      {"",           "guest-ssh",    "ssh",     R"(client "" does not match target protocol "ssh"; use --client auto)"},
      {"browser",    "Guest-Http",   "http",    R"(client "browser" does not match target protocol "http"; use --client auto)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " on " + c.kind);
    Status err =
        validateClientForTarget(c.client, makeTarget(c.kind, c.protocol));
    // Success is mapped to the empty string, so accepted and refused rows share one comparison,
    // and an unexpected error shows its text in the failure output.
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
  }
}

}  // namespace
}  // namespace kst
