// benchpeer: the far and near ends of the relay benchmarks.
//
//   benchpeer sink PORT          accept one connection on 127.0.0.1:PORT,
//                                read it to its end, print what arrived
//   benchpeer -p PORT HOST       connect and act as BENCHPEER_MODE says:
//                                send, recv or rtt (the shape of the command
//                                line kst-connect gives a client it starts)
//   benchpeer stdio-rtt CMD...   start CMD with pipes on its standard input
//                                and output and time 64-byte echoes
//   benchpeer tunnel PORT TARGET open a tunnel at the ws test broker on
//                                127.0.0.1:PORT (token: BENCHPEER_TOKEN) and
//                                send or recv (BENCHPEER_MODE) through it:
//                                the cheapest possible client, to measure
//                                the test broker by itself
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
#include <string_view>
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
  if (t0 != 0)
    lines += kv("setup_ns", firstEcho - t0) + kv("first_echo_ns", firstEcho);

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
  const std::string mode =
      std::getenv("BENCHPEER_MODE") ? std::getenv("BENCHPEER_MODE") : "";
  const int fd = connectTo(host, port);
  if (mode == "send") {
    // Zeros from memory: the sender costs one copy per byte, whatever the
    // relay under test.
    const std::int64_t total = envInt("BENCHPEER_BYTES", 1 << 30);
    std::vector<char> buffer(kBulkBufferSize, 0);
    const std::int64_t start = nowNs();
    for (std::int64_t left = total; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
          left, static_cast<std::int64_t>(buffer.size())));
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
    std::fprintf(stderr,
                 "benchpeer: BENCHPEER_MODE must be send, recv or rtt\n");
    return 2;
  }
  ::close(fd);
  return 0;
}

// A masked client frame (FIN set) carrying payload, with key.
std::string clientFrame(int opcode, const char* payload, std::size_t n,
                        const unsigned char (&key)[4]) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xff);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i)
    f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// Reads server frames (never masked) from a socket through one buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buf_(kBulkBufferSize) {}

  // The next frame's opcode and length; false at the end of the stream.
  bool header(int* opcode, std::uint64_t* length) {
    if (!need(2)) return false;
    const auto* h = reinterpret_cast<unsigned char*>(buf_.data() + begin_);
    *opcode = h[0] & 0x0f;
    std::uint64_t n = h[1] & 0x7f;
    std::size_t size = n == 126 ? 4 : n == 127 ? 10 : 2;
    if (!need(size)) return false;
    h = reinterpret_cast<unsigned char*>(buf_.data() + begin_);
    if (n >= 126) {
      n = 0;
      for (std::size_t i = 2; i < size; ++i) n = (n << 8) | h[i];
    }
    begin_ += size;
    *length = n;
    return true;
  }

  // Consumes n payload bytes; copies up to cap of them to out when given.
  bool payload(std::uint64_t n, std::string* out = nullptr) {
    while (n > 0) {
      if (begin_ == end_ && !need(1)) return false;
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
      if (out) out->append(buf_.data() + begin_, take);
      begin_ += take;
      n -= take;
    }
    return true;
  }

  // Whatever follows the HTTP response head, which ends the first line
  // read here; returns the head.
  std::string httpHead() {
    for (;;) {
      std::string_view have(buf_.data() + begin_, end_ - begin_);
      auto at = have.find("\r\n\r\n");
      if (at != std::string_view::npos) {
        std::string head(have.substr(0, at));
        begin_ += at + 4;
        return head;
      }
      if (!need(end_ - begin_ + 1)) return std::string(have);
    }
  }

 private:
  // At least k unread bytes in the buffer; false at the end of the stream.
  bool need(std::size_t k) {
    if (end_ - begin_ >= k) return true;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ < k) {
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECONNRESET) return false;
      if (r < 0) fail("read");
      if (r == 0) return false;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

int tunnelMode(int port, const std::string& target) {
  const std::string mode =
      std::getenv("BENCHPEER_MODE") ? std::getenv("BENCHPEER_MODE") : "";
  const char* token = std::getenv("BENCHPEER_TOKEN");
  if ((mode != "send" && mode != "recv") || token == nullptr) {
    std::fprintf(stderr,
                 "benchpeer: tunnel needs BENCHPEER_MODE send or recv and "
                 "BENCHPEER_TOKEN\n");
    return 2;
  }
  const std::int64_t start = nowNs();
  const int fd = connectTo("127.0.0.1", port);
  const std::string request =
      "GET /v1/tunnel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  writeAll(fd, request.data(), request.size());
  FrameReader in(fd);
  const std::string head = in.httpHead();
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "benchpeer: upgrade refused: %s\n", head.c_str());
    return 1;
  }
  unsigned char key[4];
  const std::int64_t seed = nowNs();
  for (int i = 0; i < 4; ++i)
    key[i] = static_cast<unsigned char>(seed >> (8 * i + 3));
  const std::string open = std::string("{\"target\":\"") + target +
                           "\",\"token\":\"" + token +
                           "\",\"type\":\"open\"}\n";
  const std::string openFrame = clientFrame(1, open.data(), open.size(), key);
  writeAll(fd, openFrame.data(), openFrame.size());
  int opcode = 0;
  std::uint64_t length = 0;
  std::string ready;
  if (!in.header(&opcode, &length) || !in.payload(length, &ready) ||
      ready.find("\"ready\"") == std::string::npos) {
    std::fprintf(stderr, "benchpeer: no ready message: %s\n", ready.c_str());
    return 1;
  }

  const std::int64_t total = envInt("BENCHPEER_BYTES", 1 << 30);
  std::string lines = kv("start_ns", start);
  if (mode == "send") {
    // One frame the size of the client's, masked once and sent again and
    // again: what is left is the broker's work.
    const std::size_t chunk = 32768;
    const std::vector<char> zeros(chunk, 0);
    const std::string frame = clientFrame(2, zeros.data(), chunk, key);
    for (std::int64_t left = total; left > 0;) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(left, chunk));
      if (n == chunk) {
        writeAll(fd, frame.data(), frame.size());
      } else {
        const std::string last = clientFrame(2, zeros.data(), n, key);
        writeAll(fd, last.data(), last.size());
      }
      left -= static_cast<std::int64_t>(n);
    }
    lines += kv("bytes", total) + kv("end_ns", nowNs());
  } else {
    std::int64_t got = 0, first = 0;
    while (in.header(&opcode, &length)) {
      if (opcode == 8) break;  // the broker's close frame: the service ended
      if (!in.payload(length)) break;
      if (opcode == 2) {
        if (got == 0) first = nowNs();
        got += static_cast<std::int64_t>(length);
      }
    }
    lines += kv("bytes", got) + kv("first_ns", first) + kv("end_ns", nowNs());
  }
  ::close(fd);
  report(lines);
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
  if (first == "-p" && argc == 4)
    return clientMode(argv[3], std::atoi(argv[2]));
  if (first == "stdio-rtt" && argc > 2) return stdioRttMode(argv + 2);
  if (first == "tunnel" && argc == 4)
    return tunnelMode(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: benchpeer sink PORT | -p PORT HOST | stdio-rtt CMD... | "
               "tunnel PORT TARGET\n");
  return 2;
}
