// The telnet side of a console: what the device's bytes show once its
// commands are taken out, and what the user's keys become on the wire.
// The parsing and the option state (without loops) are libtelnet's; this
// decides which options we take: the device's ECHO and SUPPRESS-GO-AHEAD,
// our NAWS and TERMINAL-TYPE when asked; every other one is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace kst {

class TelnetSession {
 public:
  // terminalType is what TERMINAL-TYPE answers, after the checks of
  // shownTerminalType.
  explicit TelnetSession(std::string_view terminalType);
  ~TelnetSession();
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;

  // Parses bytes from the device: its data is appended to *screen; the
  // answers to its commands wait in toDevice().
  void fromDevice(std::string_view bytes, std::string* screen);
  // Encodes bytes typed by the user: IAC doubled, CR followed by NUL.
  void fromUser(std::string_view bytes);
  // A BREAK (IAC BRK).
  void sendBreak();
  // The window's size, sent now if the device asked for it, and again
  // whenever it asks.
  void setWindow(int columns, int rows);

  // Bytes for the device; the caller takes them (clears the string).
  std::string& toDevice() { return toDevice_; }

 private:
  static void onEvent(telnet_t* t, telnet_event_t* ev, void* self);
  void sendWindow();

  telnet_t* telnet_ = nullptr;
  std::string terminalType_;
  std::string toDevice_;
  std::string* screen_ = nullptr;  // set while fromDevice runs
  bool nawsAgreed_ = false;
  bool skippingSb_ = false;  // the rest of an oversized subnegotiation
  int columns_ = 0, rows_ = 0;
};

// $TERM as the device may be told it: at most 40 characters of letters,
// digits, '-', '+', '.' and '_' (RFC 1091's limit), else "UNKNOWN".
std::string shownTerminalType(std::string_view term);

}  // namespace kst
