// Test helpers: run the built binary with captured output, and a scratch
// HOME/TMPDIR per test.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kst::test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  // Peak resident memory (KiB): the larger of the program's and that of the
  // process that started it, which the kernel carries over into the child.
  // So it bounds the program's peak from above.
  long peakResidentKiB = -1;
};

// The program's deadlines, shortened for a case that would otherwise wait
// the real ones out.
struct Deadlines {
  std::chrono::milliseconds broker{1000};  // each broker request
  std::chrono::milliseconds dial{1000};    // dialling the tunnel
  std::chrono::milliseconds ready{1000};   // the tunnel's ready message
};

struct RunOptions {
  std::string input;                       // written to stdin, then closed
  std::map<std::string, std::string> env;  // set on top of a clean base
  std::vector<std::string> unset;          // removed from the base
  double timeoutSeconds = 60;              // killed after this
  bool holdStdin = false;    // keep stdin open (after input) until exit
  bool socketStdio = false;  // stdin and stdout are sockets, not pipes
  // With deadlines, a run of the kst-connect binary runs its command in a
  // fork of the test process instead, with these deadlines in place of the
  // program's own; everything else is as main() sets it up.
  std::optional<Deadlines> deadlines;
};

// Runs the kst-connect binary with args. The base environment is PATH only,
// plus what options.env adds.
RunResult runBinary(const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Runs any program the same way (argv[0] is looked up on PATH).
RunResult runProgram(const std::vector<std::string>& argv,
                     const RunOptions& options = {});

// A fresh directory removed (recursively) when the object goes away.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// True when KST_SKIP_SLOW is set to a non-empty value: tests that must
// wait out a real time-out are skipped.
bool skipSlow();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Checks pred every 20 ms until it holds; false when seconds ran out first.
// For what the program under test does without telling: a descriptor it
// closes, a file a program it started writes.
bool eventually(const std::function<bool()>& pred, double seconds);

// The strace command line that runs argv and stops it with SIGSTOP as soon
// as its first fsync returns (a save in progress, its temporary file
// written), logging to log. The test looks at it for as long as it needs,
// then lets it go on with SIGCONT.
std::vector<std::string> stopAfterFirstFsync(
    const std::string& strace, const std::string& log,
    const std::vector<std::string>& argv);
// Whether a program started so has stopped there.
bool stoppedAfterFsync(const std::string& log);

// n bytes from a fixed-seed generator: the same for every call.
std::string randomBytes(std::size_t n);

// The names in dir that begin with ".session-": temporary files a save
// should never leave behind.
std::vector<std::string> sessionTemporaries(const std::string& dir);

// What /proc tells of a running process: its open descriptors, its resident
// memory now and at its peak (KiB), and its children. -1 (or an empty list)
// once it has gone.
int openDescriptors(int pid);
long residentKiB(int pid);
long peakResidentKiB(int pid);
std::vector<int> childProcesses(int pid);
// False in a sanitized build: its runtime keeps freed memory in quarantine
// and maps shadow memory, so bounds on resident memory hold in the plain
// build only.
bool residentBoundsApply();

}  // namespace kst::test

namespace kst::test {

// A program run on a pseudo-terminal, for prompts that need a terminal.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& argv,
         const std::map<std::string, std::string>& env);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until the output so far contains text; false after 20 s.
  bool expect(const std::string& text);
  void send(const std::string& text);
  // Whether the terminal echoes input right now.
  bool echoOn() const;
  // The terminal's settings as stty -g would print them (flags and
  // control characters), for comparing before and after a program.
  std::string settings() const;
  // Sets the window size; the program gets SIGWINCH.
  void resize(int columns, int rows);
  void sendSignal(int sig);
  // Reads the rest of the output and returns the exit status (128 + signal
  // when killed).
  int wait();
  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs);
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
};

}  // namespace kst::test

namespace kst::test {

// A program left running while the test talks to it: its standard output
// is read line by line, its standard error gathered at the end.
class BackgroundRun {
 public:
  BackgroundRun(const std::vector<std::string>& argv,
                const RunOptions& options);
  ~BackgroundRun();  // kills the program if it still runs
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // The next line of standard output without its newline; "" after 20 s or
  // at the end of output.
  std::string readLine();
  // Writes to its standard input; reads exactly n bytes of its output.
  void send(const std::string& data);
  std::string readExactly(std::size_t n);
  // Closes our end of its standard input.
  void closeStdin();
  // Waits for the exit (killing it after timeoutSeconds) and returns the
  // status; the rest of the output is in out/err afterwards.
  int wait(double timeoutSeconds = 30);
  void kill();
  int pid() const { return pid_; }
  // True once its standard output has reached its end and all of it has
  // been read.
  bool outputEnded() const { return out_ < 0 && out.empty(); }

  std::string out;  // output not yet returned by readLine
  std::string err;

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  void pump(int timeoutMs);
};

// The port in "Loopback relay listening on 127.0.0.1:PORT for NAME.", or 0.
int listeningPort(const std::string& line);

// Connects to 127.0.0.1:port; -1 when refused.
int connectLoopback(int port);

// Writes all of data; reads exactly n bytes (less at end of stream) with a
// 20-second limit.
bool sendAll(int fd, const std::string& data);
std::string recvExactly(int fd, std::size_t n);

}  // namespace kst::test
