// What telling a connection's owner costs the relay for each accepted
// connection: calls of loopbackPeerOwner on one live loopback connection.
// Built twice by bench/peer_owner_cost.sh, once as Linux builds it (socket
// diagnostics) and once with KST_PORTABLE_IO (the /proc/net/tcp table).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/peer_owner.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    std::perror("connect");
    return 1;
  }
  const int s = accept(l, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  int own = 0;
  for (int i = 0; i < calls; ++i) {
    own += kst::loopbackPeerOwner(s).kind == kst::PeerOwner::Kind::Own;
  }
  const std::chrono::duration<double, std::micro> took =
      std::chrono::steady_clock::now() - start;
  std::printf("%d calls, %d own, %.1f us a call\n", calls, own,
              took.count() / calls);
  close(s);
  close(c);
  close(l);
  return own == calls ? 0 : 1;
}
