// A SOCKS5 proxy on loopback for the tests of the clients that speak it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace kst::test {

// A SOCKS5 proxy for one connection at a time: no authentication, every
// destination is the broker on loopback, whatever name the client asked for.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(int brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    // No port was set, so bind picks a free one and getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a blocked accept, which ends serve(). The join also waits for a
  // connection still being relayed.
  ~Socks5Proxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  static bool readN(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    for (;;) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    unsigned char b[512];
    // The greeting is version, method count and methods; the methods are read but not examined.
    if (!readN(c, b, 2) || b[0] != 5 || !readN(c, b + 2, b[1])) return;
    if (::write(c, "\x05\x00", 2) != 2) return;
    // Only address type 3, a host name, is taken. The fifth byte is its length, so at most 5 + 255
    // + 2 = 262 bytes land in the buffer.
    if (!readN(c, b, 5) || b[3] != 3 || !readN(c, b + 5, b[4] + 2u)) return;
    const std::string host(reinterpret_cast<char*>(b + 5), b[4]);
    // High byte first: bytes 1 and 187 give 256 + 187 = 443.
    const int port = b[5 + b[4]] << 8 | b[6 + b[4]];
    {
      std::lock_guard lock(m_);
      // Recorded before the broker is dialled, so a failed dial still shows up in asked().
      asked_.push_back(host + ":" + std::to_string(port));
    }
    const int up = connectLoopback(brokerPort_);
    if (up < 0) return;
    const unsigned char ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (::write(c, ok, sizeof ok) == sizeof ok) {
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      // Relays both ways until either side ends, a write fails or 20 seconds pass in silence.
      for (bool open = true; open && ::poll(fds, 2, 20000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
          open = r > 0 && sendAll(fds[1 - i].fd, std::string(buf, r));
        }
      }
    }
    ::close(up);
  }

  int brokerPort_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

}  // namespace kst::test
