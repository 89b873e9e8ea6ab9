#include "cli/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/secret.h"
#include "base/text.h"
#include "cli/output.h"

namespace kst {

namespace {

constexpr std::size_t kLineBuffer = 4096;

// The settings to restore if a signal ends the process during the hidden
// read; only touched from the signal handler and around the read.
termios gSavedTerminal;
volatile sig_atomic_t gTerminalSaved = 0;

void restoreAndReraise(int sig) {
  if (gTerminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo goes off before the prompt appears, so nothing typed right after it
// is shown.
Status readHiddenLine(const std::string& prompt, std::string* line) {
  termios old;
  if (tcgetattr(STDIN_FILENO, &old) != 0) {
    const int e = errno;
    printOut(prompt);
    return fromErrno(e);
  }
  termios hidden = old;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;

  gSavedTerminal = old;
  gTerminalSaved = 1;
  struct sigaction previous[std::size(kTerminalSignals)];
  struct sigaction act {};
  act.sa_handler = restoreAndReraise;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i) {
    sigaction(kTerminalSignals[i], &act, &previous[i]);
  }
  Status result;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) {
    result = fromErrno(errno);
    printOut(prompt);
  } else {
    printOut(prompt);
    // Room for any password typed by hand, so it is seldom moved.
    line->reserve(kLineBuffer);
    for (;;) {
      char c;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fromErrno(errno);
        break;
      }
      if (n == 0) {
        if (line->empty()) result = endOfInput();
        break;
      }
      if (c == '\n') break;
      if (c == '\b') {
        if (!line->empty()) line->pop_back();
      } else if (c != '\r') {
        appendSecret(line, c);
      }
    }
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  gTerminalSaved = 0;
  for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i) {
    sigaction(kTerminalSignals[i], &previous[i], nullptr);
  }
  return result;
}

}  // namespace

Status readHidden(const std::string& prompt, std::string* line) {
  std::string raw;
  Status err = readHiddenLine(prompt, &raw);
  printOut("\n");
  if (err) {
    wipeSecret(&raw);
    return err;
  }
  std::string trimmed = trimSpace(raw);
  wipeSecret(&raw);
  line->assign(trimmed);
  wipeSecret(&trimmed);
  return std::nullopt;
}

}  // namespace kst
