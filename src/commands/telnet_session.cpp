#include "commands/telnet_session.h"

// libtelnet.h uses size_t without including its header; ours brings it.
#include <libtelnet.h>

#include <cstring>
#include <new>

namespace kst {

namespace {

constexpr std::size_t kMaxTerminalType = 40;

// {option, what we do when asked, what we let the device do}. Options not
// listed are refused by libtelnet, which also keeps each side's state so a
// device repeating itself gets no second answer.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

std::string shownTerminalType(std::string_view term) {
  if (term.empty() || term.size() > kMaxTerminalType) return "UNKNOWN";
  for (char c : term) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '+' ||
                    c == '.' || c == '_';
    if (!ok) return "UNKNOWN";
  }
  return std::string(term);
}

TelnetSession::TelnetSession(std::string_view terminalType)
    : terminalType_(shownTerminalType(terminalType)) {
  telnet_ = telnet_init(kOptions, &TelnetSession::onEvent, 0, this);
  if (telnet_ == nullptr) throw std::bad_alloc();
}

TelnetSession::~TelnetSession() { telnet_free(telnet_); }

void TelnetSession::fromDevice(std::string_view bytes, std::string* screen) {
  screen_ = screen;
  telnet_recv(telnet_, bytes.data(), bytes.size());
  screen_ = nullptr;
}

void TelnetSession::fromUser(std::string_view bytes) {
  // Binary mode is one of the options refused, so CR always takes its NUL.
  static const char kCrNul[] = {'\r', '\0'};
  while (!bytes.empty()) {
    const std::size_t cr = bytes.find('\r');
    const std::size_t plain = cr == std::string_view::npos ? bytes.size() : cr;
    if (plain > 0) telnet_send(telnet_, bytes.data(), plain);
    if (cr == std::string_view::npos) break;
    telnet_send(telnet_, kCrNul, sizeof kCrNul);
    bytes.remove_prefix(cr + 1);
  }
}

void TelnetSession::sendBreak() { telnet_iac(telnet_, TELNET_BREAK); }

void TelnetSession::setWindow(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  if (nawsAgreed_) sendWindow();
}

void TelnetSession::sendWindow() {
  const unsigned char size[4] = {
      static_cast<unsigned char>(columns_ >> 8),
      static_cast<unsigned char>(columns_ & 0xff),
      static_cast<unsigned char>(rows_ >> 8),
      static_cast<unsigned char>(rows_ & 0xff),
  };
  // telnet_subnegotiation doubles a 255 in the size, as it must.
  telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS,
                        reinterpret_cast<const char*>(size), sizeof size);
}

void TelnetSession::onEvent(telnet_t*, telnet_event_t* ev, void* self) {
  auto* s = static_cast<TelnetSession*>(self);
  switch (ev->type) {
    case TELNET_EV_DATA:
      if (s->screen_ != nullptr && !s->skippingSb_) {
        s->screen_->append(ev->data.buffer, ev->data.size);
      }
      break;
    case TELNET_EV_SEND:
      s->toDevice_.append(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_DO:
      if (ev->neg.telopt == TELNET_TELOPT_NAWS) {
        s->nawsAgreed_ = true;
        if (s->columns_ > 0) s->sendWindow();
      }
      break;
    case TELNET_EV_DONT:
      if (ev->neg.telopt == TELNET_TELOPT_NAWS) s->nawsAgreed_ = false;
      break;
    case TELNET_EV_TTYPE:
      if (ev->ttype.cmd == TELNET_TTYPE_SEND) {
        telnet_ttype_is(s->telnet_, s->terminalType_.c_str());
      }
      break;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
      // A subnegotiation past libtelnet's 16 KiB is cut there and the
      // parser goes back to data: its rest must not reach the screen.
      // libtelnet 0.21 leaves errcode unset, so its message tells.
      if (ev->error.errcode == TELNET_EOVERFLOW ||
          (ev->error.msg != nullptr &&
           std::strstr(ev->error.msg, "buffer size limit") != nullptr)) {
        s->skippingSb_ = true;
      }
      break;
    case TELNET_EV_IAC:
      if (ev->iac.cmd == TELNET_SE) s->skippingSb_ = false;
      break;
    default:
      // Other commands mean nothing to a console.
      break;
  }
}

}  // namespace kst
