/*
 * Builds setup text from constants compiled into the program and prints it. guideCommand
 * normalises its one argument and passes it to connectionGuide, which answers console from a fixed
 * string and composes the other guides from a shared template and one table row. Output starts
 * only after the lookup has succeeded, so a failing call prints no partial guide.
 */
#include "commands/guides.h"

#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "cli/output.h"

namespace kst {

namespace {

const char kConsoleGuide[] =
    "EVE console\n"
    "\n"
    "1. Start the node in EVE-NG.\n"
    "2. Refresh Kestrova Connect.\n"
    "3. Open the console with PuTTY/KiTTY for text or a VNC viewer for an EVE "
    "VNC console.\n"
    "\n"
    "The EVE console does not need NAT, a guest address, or a guest service.";

// The device-access guide around its title word and its service line.
std::string deviceGuide(std::string_view title, std::string_view service) {
  std::string text(title);
  text +=
      " setup\n"
      "\n"
      "Device access:\n"
      "\n"
      "1. Connect the management interface to a normal private EVE bridge.\n"
      "2. A downstream device can stay on its internal network when a running "
      "router\n"
      "   or firewall on that bridge has a route to it.\n"
      "3. Use DHCP when the management interface is directly attached. Keep "
      "the\n"
      "   normal private address and gateway when it is routed.\n"
      "4. Start the node, then run kst-connect targets.\n"
      "5. ";
  // The service text completes step 5, so it brings its own full stop and no newline; the literal
  // that follows starts with the newline that ends the step.
  text += service;
  text +=
      "\n"
      "6. For a downstream device, use kst-connect routed set with the listed "
      "target,\n"
      "   bridge-connected gateway interface, private address, and prefix.\n"
      "7. Run kst-connect doctor --target TARGET_ID.\n"
      "8. When the test reports ready, run kst-connect open --target "
      "TARGET_ID --client auto.\n"
      "\n"
      "Kestrova validates the exact account, lab, bridge-connected gateway,\n"
      "interface, route, target, address, prefix, and fixed service port on "
      "the\n"
      "server. It does not allow an arbitrary destination or port.";
  return text;
}

// The views own nothing. They point at string literals, which last as long as the program, so the
// table can be constexpr.
struct ServiceGuide {
  std::string_view name;
  std::string_view title;
  std::string_view service;
};

// Names are lower case because guideCommand lowers its argument before the exact comparison. Both
// error messages there list the names by hand, so a new row means changing them too.
constexpr ServiceGuide kServiceGuides[] = {
    {"ssh", "SSH",
     "Enable SSH on TCP 22 and configure the device login or key."},
    {"rdp", "RDP",
     "Use Windows Pro, Enterprise, Education, or Server. Enable Remote "
     "Desktop, Remote Desktop Services, and the TCP 3389 firewall rule. Use "
     "a Windows account with a password; Windows Home cannot host RDP."},
    {"vnc", "VNC",
     "Install or enable an authenticated VNC server on TCP 5900."},
    {"https", "HTTPS",
     "Enable the device management page on HTTPS TCP 443. Self-signed "
     "certificate warnings can be normal."},
    {"http", "HTTP",
     "Enable the device management page on HTTP TCP 80. Use HTTPS instead "
     "when available."},
};

}  // namespace

bool connectionGuide(const std::string& name, std::string* text) {
  text->clear();
  if (name == "console") {
    *text = kConsoleGuide;
    return true;
  }
  for (const ServiceGuide& g : kServiceGuides) {
    if (g.name == name) {
      *text = deviceGuide(g.title, g.service);
      return true;
    }
  }
  return false;
}

Status guideCommand(const std::vector<std::string>& args) {
  // No flag parsing: "--json" or "-h" is a guide name like any other word.
  if (args.size() != 1) {
    return makeError(
        "choose one guide: console, ssh, rdp, vnc, https, or http");
  }
  std::string text;
  // Normalising happens here because connectionGuide compares exactly: " SSH " becomes "ssh" and
  // finds its row, while an argument of blanks becomes empty and matches none.
  if (!connectionGuide(toLower(trimSpace(args[0])), &text)) {
    return makeError(
        "unknown guide; choose console, ssh, rdp, vnc, https, or http");
  }
  printOut(text + "\n");
  return std::nullopt;
}

}  // namespace kst
