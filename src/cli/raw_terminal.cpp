#include "cli/raw_terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace kst {

namespace {

// Read by the signal handler, so written only while no handler can run
// with a half-written value: the flag goes up after the settings.
termios gBefore;
int gFd = -1;
volatile sig_atomic_t gRaw = 0;

// The ways a process ends without unwinding: a kill, a hang-up of the
// terminal, and the crashes. Each puts the terminal back, then takes its
// default course (the handler runs once; the signal is raised again).
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT, SIGSEGV,
                                  SIGBUS,  SIGABRT, SIGFPE, SIGILL};
struct sigaction gPrevious[std::size(kEndingSignals)];

void restoreThenEnd(int sig) {
  if (gRaw) ::tcsetattr(gFd, TCSANOW, &gBefore);
  ::raise(sig);
}

void makeRaw(termios* t) {
#if defined(KST_PORTABLE_IO)
  // What cfmakeraw does, in POSIX terms.
  t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP |
                                       INLCR | IGNCR | ICRNL | IXON);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t->c_cflag |= CS8;
#else
  ::cfmakeraw(t);
#endif
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Status enterRawMode(int fd) {
  if (gRaw) return std::nullopt;
  termios before;
  if (::tcgetattr(fd, &before) != 0) return fromErrno("tcgetattr", errno);
  termios raw = before;
  makeRaw(&raw);
  gBefore = before;
  gFd = fd;
  struct sigaction act {};
  act.sa_handler = restoreThenEnd;
  act.sa_flags = SA_RESETHAND;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &act, &gPrevious[i]);
  }
  gRaw = 1;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    const int e = errno;
    leaveRawMode();
    return fromErrno("tcsetattr", e);
  }
  return std::nullopt;
}

void leaveRawMode() {
  if (!gRaw) return;
  // Output still queued for the terminal is written first.
  ::tcsetattr(gFd, TCSADRAIN, &gBefore);
  gRaw = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &gPrevious[i], nullptr);
  }
}

bool terminalSize(int fd, int* columns, int* rows) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  *columns = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

}  // namespace kst
