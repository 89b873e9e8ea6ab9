// benchpeer: the far and near ends of the relay benchmarks.
//
//   benchpeer sink PORT          accept one connection on 127.0.0.1:PORT,
//                                read it to its end, print what arrived
//   benchpeer -p PORT HOST       connect and act as BENCHPEER_MODE says:
//                                send, recv or rtt (the shape of the command
//                                line kst-connect gives a client it starts)
//   benchpeer stdio-rtt CMD...   start CMD with pipes on its standard input
//                                and output and time 64-byte echoes
//
// Results are "key=value" lines on standard output, or appended to the file
// BENCHPEER_OUT when set (a started client's output is not ours to read).
// Times are CLOCK_MONOTONIC nanoseconds, comparable across processes.
// Every mode ends by itself: an alarm of BENCHPEER_TIMEOUT seconds
// (default 120) stops a peer whose other end never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBulkBufferSize = 256 * 1024;
constexpr std::size_t kEchoSize = 64;

std::int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t envInt(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::strtoll(v, nullptr, 10) : fallback;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "benchpeer: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Writes the result lines where the caller will look for them, ending
// with "done=1" so a reader knows it has them all.
void report(std::string lines) {
  lines += "done=1\n";
  const char* path = std::getenv("BENCHPEER_OUT");
  if (path == nullptr || *path == '\0') {
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) fail("open BENCHPEER_OUT");
  if (::write(fd, lines.data(), lines.size()) < 0) fail("write BENCHPEER_OUT");
  ::close(fd);
}

std::string kv(const char* key, std::int64_t value) {
  return std::string(key) + "=" + std::to_string(value) + "\n";
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads exactly n bytes; false at an early end.
bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("read");
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads fd to its end; the count and the times of the first and last bytes.
std::string drain(int fd) {
  std::vector<char> buffer(kBulkBufferSize);
  std::int64_t total = 0, first = 0, last = 0;
  for (;;) {
    ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECONNRESET) break;
    if (r < 0) fail("read");
    if (r == 0) break;
    last = nowNs();
    if (total == 0) first = last;
    total += r;
  }
  return kv("bytes", total) + kv("first_ns", first) + kv("last_ns", last) +
         kv("end_ns", nowNs());
}

int connectTo(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    std::fprintf(stderr, "benchpeer: not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    fail("connect");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int sinkMode(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) fail("socket");
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    fail("bind");
  }
  if (::listen(ls, 4) < 0) fail("listen");
  std::printf("ready\n");
  std::fflush(stdout);
  int fd = ::accept(ls, nullptr, nullptr);
  if (fd < 0) fail("accept");
  ::close(ls);
  report(drain(fd));
  return 0;
}

// 64-byte echoes until the count or the time runs out, after a warm-up.
// The first echo also gives the set-up time when BENCHPEER_T0_NS is set.
std::string echoRounds(int out, int in) {
  const std::int64_t t0 = envInt("BENCHPEER_T0_NS", 0);
  const std::int64_t warmup = envInt("BENCHPEER_WARMUP", 200);
  const std::int64_t rounds = envInt("BENCHPEER_ROUNDS", 5000);
  const std::int64_t budgetNs = envInt("BENCHPEER_SECONDS", 5) * 1000000000;
  char message[kEchoSize];
  char reply[kEchoSize];
  std::memset(message, 'x', sizeof message);

  std::string lines;
  writeAll(out, message, 1);
  if (!readAll(in, reply, 1)) {
    errno = EPIPE;
    fail("first echo");
  }
  const std::int64_t firstEcho = nowNs();
  if (t0 != 0) lines += kv("setup_ns", firstEcho - t0);

  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  const std::int64_t stopAt = nowNs() + budgetNs;
  for (std::int64_t i = 0; i < warmup + rounds; ++i) {
    const std::int64_t start = nowNs();
    writeAll(out, message, sizeof message);
    if (!readAll(in, reply, sizeof reply)) {
      errno = EPIPE;
      fail("echo");
    }
    const std::int64_t end = nowNs();
    if (i >= warmup) samples.push_back(end - start);
    if (end > stopAt) break;
  }
  if (samples.empty()) return lines;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * (samples.size() - 1) + 0.5);
    return samples[i];
  };
  std::int64_t sum = 0;
  for (std::int64_t s : samples) sum += s;
  lines += kv("rounds", static_cast<std::int64_t>(samples.size()));
  lines += kv("median_ns", at(0.5));
  lines += kv("p99_ns", at(0.99));
  lines += kv("min_ns", samples.front());
  lines += kv("mean_ns", sum / static_cast<std::int64_t>(samples.size()));
  return lines;
}

int clientMode(const char* host, int port) {
  const std::string mode = std::getenv("BENCHPEER_MODE")
                               ? std::getenv("BENCHPEER_MODE")
                               : "";
  const int fd = connectTo(host, port);
  if (mode == "send") {
    // Zeros from memory: the sender costs one copy per byte, whatever the
    // relay under test.
    const std::int64_t total = envInt("BENCHPEER_BYTES", 1 << 30);
    std::vector<char> buffer(kBulkBufferSize, 0);
    const std::int64_t start = nowNs();
    for (std::int64_t left = total; left > 0;) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
      writeAll(fd, buffer.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    report(kv("bytes", total) + kv("start_ns", start) + kv("end_ns", nowNs()));
    // Stay until the relay closes, so the end of input is seen after the
    // last byte and never as a reset.
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  } else if (mode == "recv") {
    report(drain(fd));
  } else if (mode == "rtt") {
    report(echoRounds(fd, fd));
  } else {
    std::fprintf(stderr, "benchpeer: BENCHPEER_MODE must be send, recv or rtt\n");
    return 2;
  }
  ::close(fd);
  return 0;
}

int stdioRttMode(char** command) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) < 0 || ::pipe(fromChild) < 0) fail("pipe");
  const std::int64_t t0 = nowNs();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::close(toChild[0]);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
    ::execvp(command[0], command);
    fail("execvp");
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  setenv("BENCHPEER_T0_NS", std::to_string(t0).c_str(), 1);
  std::string lines = echoRounds(toChild[1], fromChild[0]);
  ::close(toChild[1]);
  // The relay ends at its end of input; its output goes nowhere now.
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  report(lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(static_cast<unsigned>(envInt("BENCHPEER_TIMEOUT", 120)));
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "sink" && argc == 3) return sinkMode(std::atoi(argv[2]));
  if (first == "-p" && argc == 4) return clientMode(argv[3], std::atoi(argv[2]));
  if (first == "stdio-rtt" && argc > 2) return stdioRttMode(argv + 2);
  std::fprintf(stderr,
               "usage: benchpeer sink PORT | -p PORT HOST | stdio-rtt CMD...\n");
  return 2;
}
