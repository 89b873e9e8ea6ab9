// The readers of the systems' socket tables behind loopbackPeerOwner, each
// a pure function over the bytes the system gave, so that every form is
// tested on every system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kst {

// The two ends of a TCP connection as the accepting side sees them.
// Addresses are in network byte order: IPv4 in the first four bytes, or
// all sixteen when v6. An IPv4 address mapped into IPv6 is held as IPv4.
struct ConnectionEnds {
  bool v6 = false;
  std::array<unsigned char, 16> peer{};
  std::array<unsigned char, 16> local{};
  std::uint16_t peerPort = 0;  // host byte order
  std::uint16_t localPort = 0;
};

// What a table said about the peer's socket: its owner, or why not.
struct PeerUid {
  std::optional<unsigned> uid;
  std::string why;
};

// Linux socket diagnostics: the request for the peer's socket (the one
// whose own address is our peer's), as bytes to send on a NETLINK_SOCK_DIAG
// socket, and the owner in the kernel's reply to it.
std::string sockDiagRequest(const ConnectionEnds& ends, std::uint32_t seq);
PeerUid sockDiagReplyUid(std::string_view reply, const ConnectionEnds& ends,
                         std::uint32_t seq);

// Linux /proc/net/tcp or /proc/net/tcp6: the owner of the row whose local
// end is our peer and whose remote end is us. mapped reads a tcp6 table
// for an IPv4 connection, whose IPv6 end shows there as ::ffff:a.b.c.d.
PeerUid procNetTcpUid(std::string_view table, const ConnectionEnds& ends,
                      bool mapped);

// macOS net.inet.tcp.pcblist_n: the so_uid of the socket record that goes
// with the control block whose local end is our peer.
PeerUid pcblistUid(std::string_view list, const ConnectionEnds& ends);

}  // namespace kst
