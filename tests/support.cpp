/*
 * Starts programs for the tests and watches them from outside, over pipes or on a pseudo-terminal,
 * and adds helpers for files, loopback sockets and /proc. One-shot and background runs share one
 * way of starting a child: it is either spawned or, when deadlines are given for the program under
 * test, forked from this process to run the command directly. While waiting for a child, the runs
 * go on draining its output, since a child blocked on a full pipe would not exit. Exit statuses
 * follow the shell, with 128 plus the signal number for a killed child.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "entry.h"
#include "platform/environment.h"
#include "platform/platform_io.h"
#include "session/broker.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace kst::test {

namespace {

// The program's main() in a fork of this process: its command runs with
// the given deadlines, on the standard streams in stdio, in env only. The
// child leaves through _exit, so nothing of the test process's state (its
// buffered output, its objects) is flushed or destroyed twice.
pid_t runCommandInFork(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       const Deadlines& deadlines, std::array<int, 3> stdio) {
  // The child gets a copy of the stdio buffers. Emptied here, they hold nothing that a flush in
  // the child could write a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  for (std::size_t fd = 0; fd < 3; ++fd) {
    dup2(stdio[fd], static_cast<int>(fd));
  }
  // Nothing else of the test process stays open here: a copy of a socket
  // the test broker closes would keep its connection alive.
#ifdef __linux__
  close_range(3, ~0U, 0);
#else
  const int most = static_cast<int>(sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < most; ++fd) close(fd);
#endif
  clearenv();
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  kst::disableCoreDumps();
  std::signal(SIGPIPE, SIG_IGN);
  // Read only after the environment has been replaced, so the command sees the test's variables
  // and not those of the test process.
  const kst::Environment programEnv = kst::readEnvironment();
  kst::initBrokerClient(programEnv, deadlines.broker);
  kst::initTunnelDialer(deadlines.dial, deadlines.ready);
  // Drops the program name, so argv must not be empty; the caller checks that.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  _exit(kst::runCommand(args, programEnv));
}

// On success the caller owns the three descriptors and has to close them and reap the returned
// process.
pid_t spawnWithPipes(const std::vector<std::string>& argv,
                     const RunOptions& options, int* in, int* out, int* err) {
  // A program that exits before reading all its input must fail the test
  // that fed it, not kill the whole test process with SIGPIPE.
  static const bool pipeSignalIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipeSignalIgnored;
  int pin[2], pout[2], perr[2];
  // A socket pair's [0] and [1] both read and write; used as a pipe's.
  auto channel = [&](int fds[2]) {
    return options.socketStdio ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds)
                               : pipe(fds);
  };
  // Standard error stays a pipe even when the options ask for sockets.
  if (channel(pin) != 0 || channel(pout) != 0 || pipe(perr) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The child inherits PATH and nothing else. Removals come before additions, so a name given in
  // both ends up set, and PATH itself can be taken away.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  for (const auto& name : options.unset) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  // Deadlines take effect only when argv starts with the program itself. Under a wrapper such as
  // strace the program is spawned and they are not used.
  if (options.deadlines && !argv.empty() && argv[0] == KST_BINARY) {
    const pid_t pid = runCommandInFork(argv, env, *options.deadlines,
                                       {pin[0], pout[1], perr[1]});
    // The parent must let go of the child's ends, or its reads would never see the end of the
    // output.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    *in = pin[1];
    *out = pout[0];
    *err = perr[0];
    return pid;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  // File actions run in the order they were added, so the copies to 0, 1 and 2 exist before the
  // originals are closed. A child that kept pin[1] would hold its own input open and never see it
  // end.
  for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the strings are complete, because a growing vector moves them.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // The started program gets the default SIGPIPE back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec, and the set of defaults has no effect without
  // this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc =
      posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (rc != 0) throw std::runtime_error("posix_spawnp failed");
  *in = pin[1];
  *out = pout[0];
  *err = perr[0];
  return pid;
}

}  // namespace

// One poll loop feeds the input and drains both outputs, because doing one after the other could
// leave parent and child each waiting on a full pipe. The loop ends when both outputs have closed,
// and only then is the child reaped.
RunResult runProgram(const std::vector<std::string>& argv,
                     const RunOptions& options) {
  int inFd, outFd, errFd;
  const pid_t pid = spawnWithPipes(argv, options, &inFd, &outFd, &errFd);
  RunResult result;
  std::string_view input = options.input;
  // POLLOUT promises room for some bytes, not for the whole input, so a blocking write could stall
  // the loop.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  int heldFd = -1;
  // With no input the child sees the end of its stdin at once, unless the caller wants it held
  // open.
  if (input.empty()) {
    if (options.holdStdin) {
      heldFd = inFd;
    } else {
      close(inFd);
    }
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(options.timeoutSeconds);
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill is sent once. After it the loop goes on in steps of at most a second to collect
    // what is left, and the status comes out as 128 + 9 = 137.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    poll(fds, n, killed ? 1000 : static_cast<int>(left.count()));
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        // EAGAIN just means trying again later. Any other error, such as EPIPE from a child that
        // stopped reading, drops the rest of the input.
        if (w < 0 && errno != EAGAIN) input = {};
        if (input.empty()) {
          if (options.holdStdin) {
            heldFd = inFd;
          } else {
            close(inFd);
          }
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  // Held until both outputs have closed, so the child does not see its input end while it is still
  // writing.
  if (heldFd >= 0) close(heldFd);
  int status = 0;
  struct rusage usage {};
  // wait4 rather than waitpid, because it also reports this one child's resource use. Linux gives
  // ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peakResidentKiB = usage.ru_maxrss;
  return result;
}

RunResult runBinary(const std::vector<std::string>& args,
                    const RunOptions& options) {
  std::vector<std::string> argv{KST_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

TempDir::TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = tmpl;
}

TempDir::~TempDir() {
  // Tests make directories unreadable on purpose; give access back first.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied,
           ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // A directory is visited before the walk steps into it, so opening it here comes in time to
    // reach what lies below.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path.c_str(), 0700);
  // With an error code given, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path, ec);
}

bool residentBoundsApply() {
#ifdef KST_SANITIZED
  return false;
#else
  return true;
#endif
}

// An empty value counts as not set, but any other text skips, even "0".
bool skipSlow() {
  const char* v = std::getenv("KST_SKIP_SLOW");
  return v != nullptr && *v != '\0';
}

// A file that cannot be opened reads as an empty string, just like an empty file; fileExists tells
// the two apart.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Makes missing parent directories and replaces earlier content. The bytes are flushed when the
// stream closes on return.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// True for directories as well. Links are followed, so a dangling one counts as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The condition is tried at least once, even with zero seconds, and again after each sleep before
// the deadline is looked at. One that comes true during the last sleep therefore still counts.
bool eventually(const std::function<bool()>& pred, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Wraps argv in an strace command that sends SIGSTOP at the first fsync, so a test can look at the
// files in that state. The process then stays stopped until it is continued or killed.
std::vector<std::string> stopAfterFirstFsync(
    const std::string& strace, const std::string& log,
    const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      strace,        "-f", "-qq",
      "-o",          log,  "-e",
      "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// False while the log is missing or strace has not yet noted the stop, so it can be polled.
bool stoppedAfterFsync(const std::string& log) {
  return fileExists(log) &&
         readFile(log).find("--- stopped by SIGSTOP ---") != std::string::npos;
}

// The seed is fixed, so each call returns the same bytes and a failure can be repeated. The last
// round copies only what is left: for n = 10 the rounds copy 8 and 2 bytes.
std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A directory that cannot be opened gives an empty list, not an error.
std::vector<std::string> sessionTemporaries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".session-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Counts the entries of the process's fd directory in /proc, or returns -1 when it cannot be
// opened, for instance because the process has gone.
int openDescriptors(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd",
                                         ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

namespace {

// A "Name:   value kB" line of /proc/PID/status, or -1.
long statusKiB(int pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a name from matching a longer one that begins with it. atol skips the blanks
    // and stops before the unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace

// VmRSS is the present size, VmHWM below the highest it has reached.
long residentKiB(int pid) { return statusKiB(pid, "VmRSS"); }
long peakResidentKiB(int pid) { return statusKiB(pid, "VmHWM"); }

// The kernel lists children under the thread that made them, so every task of the process is read.
// Grandchildren are not included.
std::vector<int> childProcesses(int pid) {
  std::vector<int> children;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "children");
    int child;
    while (f >> child) children.push_back(child);
  }
  return children;
}

PtyRun::PtyRun(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStrings;
  if (const char* path = std::getenv("PATH")) {
    envStrings.push_back(std::string("PATH=") + path);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // The vectors are filled before the fork, which leaves the child nothing to do but exec. execve
  // does not search PATH, so argv[0] must be a path.
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
}

PtyRun::~PtyRun() {
  // pid_ becomes -1 once the child is reaped, which keeps a signal from reaching a later process
  // with the same number.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// False covers a timeout, an error and the end of output alike; the callers ask waitpid which it
// was.
bool PtyRun::readSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the child has gone
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Searches everything printed since the start and consumes nothing, so text that appeared before
// an earlier call matches again.
bool PtyRun::expect(const std::string& text) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!readSome(200)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return output_.find(text) != std::string::npos;
      }
    }
  }
  return true;
}

void PtyRun::send(const std::string& text) {
  if (write(master_, text.data(), text.size()) < 0) {
    throw std::runtime_error("write to pty failed");
  }
}

// The master side reports the settings of the terminal the child uses. A failed query reads as
// echo off.
bool PtyRun::echoOn() const {
  termios t;
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

// Puts the flags and all control characters into one string, so two states can be compared. An
// empty string means they could not be read.
std::string PtyRun::settings() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return "";
  std::string out = std::to_string(t.c_iflag) + ":" +
                    std::to_string(t.c_oflag) + ":" +
                    std::to_string(t.c_cflag) + ":" + std::to_string(t.c_lflag);
  for (cc_t c : t.c_cc) out += ":" + std::to_string(c);
  return out;
}

// The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
void PtyRun::resize(int columns, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyRun::sendSignal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Reads between the checks so that the child cannot block on a full terminal, then drains until 50
// ms bring nothing more. After 30 seconds the child is killed, and the loop goes on until it is
// reaped.
int PtyRun::wait() {
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0) {
    readSome(100);
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      while (readSome(50)) {
      }
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& argv,
                             const RunOptions& options) {
  pid_ = spawnWithPipes(argv, options, &in_, &out_, &err_);
  // This blocks until all input is written, with nobody draining the output meanwhile, so large
  // inputs need a child that reads them first. After a non-empty input, stdin stays open until
  // closeStdin().
  if (!options.input.empty()) sendAll(in_, options.input);
  if (!options.holdStdin && options.input.empty()) closeStdin();
}

// The wait after the kill reaps the child and collects its last output before the descriptors are
// closed.
BackgroundRun::~BackgroundRun() {
  kill();
  wait(10);
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

// Does one poll and at most one read per stream. A stream that ends or fails is closed and marked
// -1, which the waiting methods use as their sign to stop.
void BackgroundRun::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, n, timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t r = read(fds[i].fd, buf, sizeof buf);
    const bool isOut = fds[i].fd == out_;
    if (r > 0) {
      (isOut ? out : err).append(buf, static_cast<std::size_t>(r));
    } else {
      close(fds[i].fd);
      (isOut ? out_ : err_) = -1;
    }
  }
}

// Takes one line out of the buffer without its newline: "a\nb" returns "a" and leaves "b". An
// empty result can be a blank line, a timeout or a closed stream, and an unfinished last line
// stays in the buffer.
std::string BackgroundRun::readLine() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      std::string line = out.substr(0, nl);
      out.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return "";
    pump(200);
  }
}

void BackgroundRun::send(const std::string& data) { sendAll(in_, data); }

// Returns fewer than n bytes when the stream closes or 20 seconds pass. Anything beyond n stays
// buffered for the next read.
std::string BackgroundRun::readExactly(std::size_t n) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < n && out_ >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    pump(200);
  }
  std::string got = out.substr(0, n);
  out.erase(0, got.size());
  return got;
}

void BackgroundRun::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void BackgroundRun::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Once the child is reaped, later calls return the stored status. Past the deadline the child is
// killed, and the next round picks that status up.
int BackgroundRun::wait(double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(timeoutSeconds);
  while (pid_ > 0) {
    pump(50);
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
  }
  while (out_ >= 0 || err_ >= 0) pump(1000);
  return status_;
}

int listeningPort(const std::string& line) {
  const std::string prefix = "Loopback relay listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

int connectLoopback(int port) {
  // Close-on-exec keeps programs started later from inheriting the socket and holding the
  // connection open.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A write may take only part of the data, so it is repeated from where it stopped. False can
// therefore mean that some bytes did go out.
bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string recvExactly(int fd, std::size_t n) {
  std::string out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    // Never asks for more than is missing, so bytes after the first n stay in the socket for the
    // next call. The result is shorter when the peer closes or time runs out.
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace kst::test
