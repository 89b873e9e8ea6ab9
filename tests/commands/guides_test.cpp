/*
 * Checks the setup guides a user can print, both through the command, whose standard output is
 * captured in a file, and through the lookup beneath it. The console and SSH guides are compared
 * whole with the texts below. The other device guides are checked by editing the SSH guide the
 * lookup returns, so a slip in the SSH text is caught by the whole-text test and not by the
 * derived one. Failing calls must give an exact message and print nothing.
 */
#include "commands/guides.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace kst {
namespace {

// The texts here end without a newline. The command adds exactly one, which is why the expected
// output appends "\n" to them.
const char kConsoleGuide[] =
    "EVE console\n"
    "\n"
    "1. Start the node in EVE-NG.\n"
    "2. Refresh Kestrova Connect.\n"
    "3. Open the console with PuTTY/KiTTY for text or a VNC viewer for an EVE "
    "VNC console.\n"
    "\n"
    "The EVE console does not need NAT, a guest address, or a guest service.";

const char kSSHGuide[] =
    "SSH setup\n"
    "\n"
    "Device access:\n"
    "\n"
    "1. Connect the management interface to a normal private EVE bridge.\n"
    "2. A downstream device can stay on its internal network when a running "
    "router\n"
    "   or firewall on that bridge has a route to it.\n"
    "3. Use DHCP when the management interface is directly attached. Keep the\n"
    "   normal private address and gateway when it is routed.\n"
    "4. Start the node, then run kst-connect targets.\n"
    "5. Enable SSH on TCP 22 and configure the device login or key.\n"
    "6. For a downstream device, use kst-connect routed set with the listed "
    "target,\n"
    "   bridge-connected gateway interface, private address, and prefix.\n"
    "7. Run kst-connect doctor --target TARGET_ID.\n"
    "8. When the test reports ready, run kst-connect open --target TARGET_ID "
    "--client auto.\n"
    "\n"
    "Kestrova validates the exact account, lab, bridge-connected gateway,\n"
    "interface, route, target, address, prefix, and fixed service port on the\n"
    "server. It does not allow an arbitrary destination or port.";

// Runs guideCommand with standard output sent to a file, and gives back
// what was written there.
Status runGuide(const std::vector<std::string>& args, std::string* out) {
  test::TempDir dir;
  std::string path = dir.path + "/stdout";
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fflush(stdout);  // nothing of the test runner's may land in the file
  // A duplicate of the real standard output, kept so that it can be put back once the command
  // returns.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  // Nothing is flushed between this call and the switch back, so the command's text must have left
  // any buffer before it returns or it would miss the file.
  Status err = guideCommand(args);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  *out = test::readFile(path);
  return err;
}

TEST(GuidesTest, PrintsWholeGuideWithOneNewline) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // The argument is matched without regard to case or surrounding blanks: " SSH\t" finds the same
  // guide as "ssh".
  const Case cases[] = {
      {"console", std::string(kConsoleGuide) + "\n"},
      {"CoNsOlE", std::string(kConsoleGuide) + "\n"},
      {"ssh", std::string(kSSHGuide) + "\n"},
      {" SSH\t", std::string(kSSHGuide) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.arg + "\"");
    std::string out;
    Status err = runGuide({c.arg}, &out);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(GuidesTest, DeviceGuidesCarryTitleAndServiceLine) {
  struct Case {
    std::string name;
    std::string title;    // first line
    std::string service;  // line 11
  };
  // clang-format off
  const Case cases[] = {
      {"rdp",   "RDP setup",   "5. Use Windows Pro, Enterprise, Education, or Server. Enable Remote Desktop, Remote Desktop Services, and the TCP 3389 firewall rule. Use a Windows account with a password; Windows Home cannot host RDP."},
      {"vnc",   "VNC setup",   "5. Install or enable an authenticated VNC server on TCP 5900."},
      {"https", "HTTPS setup", "5. Enable the device management page on HTTPS TCP 443. Self-signed certificate warnings can be normal."},
      {"http",  "HTTP setup",  "5. Enable the device management page on HTTP TCP 80. Use HTTPS instead when available."},
  };
  // clang-format on
  std::string ssh;
  ASSERT_TRUE(connectionGuide("ssh", &ssh));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    ASSERT_TRUE(connectionGuide(c.name, &text));
    // Everything but the two filled-in lines is the SSH guide's.
    std::string want = ssh;
    // Replaces the text before the first newline, which itself stays, so only the title changes.
    want.replace(0, want.find('\n'), c.title);
    // The search starts at the newline before step 5, and adding 1 moves past it to the digit. The
    // length below stops short of the next newline, so both line ends survive.
    std::size_t line11 = want.find("\n5. ") + 1;
    want.replace(line11, want.find('\n', line11) - line11, c.service);
    EXPECT_EQ(text, want);
  }
}

TEST(GuidesTest, Errors) {
  const std::string choose =
      "choose one guide: console, ssh, rdp, vnc, https, or http";
  // The choice between the messages rests on the argument count: {"--json", "ssh"} is two
  // arguments and gets the first, while "-h" or an empty string is one unmatched name and gets
  // this one.
  const std::string unknown =
      "unknown guide; choose console, ssh, rdp, vnc, https, or http";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {{}, choose},      {{"--json", "ssh"}, choose},
      {{"-h"}, unknown}, {{"telnet"}, unknown},
      {{""}, unknown},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Indexing an empty list would be undefined, so the case without arguments gets a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::string out;
    Status err = runGuide(c.args, &out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(message(*err), c.want);
    EXPECT_EQ(out, "");
  }
  // Starts non-empty to show that a failed lookup clears the text instead of leaving the old
  // value.
  std::string text = "stale";
  EXPECT_FALSE(connectionGuide("Console", &text));  // callers lower-case
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace kst
