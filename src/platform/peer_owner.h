// Tells whose program is at the far end of a connection to one of our
// loopback ports: every local user can reach those ports, and a relay must
// serve only the user who runs it. Part of the platform layer: each
// system's table of sockets is read in peer_owner.cpp, its portable form
// beside it.
#pragma once

#include <string>

namespace kst {

// Whose is the far end of an accepted loopback TCP connection.
struct PeerOwner {
  enum class Kind { Own, Other, Unknown };
  Kind kind = Kind::Unknown;
  unsigned uid = 0;  // the peer's uid when kind is Other
  std::string why;   // when kind is Unknown: why it could not be told
};

// fd is the accepted socket. Own also covers a peer running as root.
PeerOwner loopbackPeerOwner(int fd);

// The stderr line for a refused peer ("" for Own): the uid line, or the why
// line. It ends with its newline, so printErr(refusedPeerLine(o)) suits
// every kind.
std::string refusedPeerLine(const PeerOwner& owner);

}  // namespace kst
