#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/peer_tables.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#endif

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace kst {

namespace {

// TCP's TIME_WAIT, the same number in Linux's tables and its /proc files.
// A socket in it belongs to nobody any more: the kernel reports uid 0,
// which would pass for root.
constexpr unsigned kTimeWait = 6;
const char* const kPeerClosed =
    "the peer closed its end before its user could be told";
const char* const kNoRow = "no socket in the system's table has its addresses";

std::uint32_t load32(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// A port as the tables hold it, in network byte order.
std::uint16_t loadPort(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool sameBytes(std::string_view b, std::size_t at,
               const std::array<unsigned char, 16>& addr, std::size_t n) {
  return std::memcmp(b.data() + at, addr.data(), n) == 0;
}

// addr as it shows in an IPv6 table when it is an IPv4 address.
std::array<unsigned char, 16> mappedForm(
    const std::array<unsigned char, 16>& v4) {
  std::array<unsigned char, 16> m{};
  m[10] = m[11] = 0xff;
  std::memcpy(m.data() + 12, v4.data(), 4);
  return m;
}

}  // namespace

// --- /proc/net/tcp and tcp6 ---------------------------------------------

namespace {

// "0100007F:1F90": the address as the kernel's words, each printed in this
// machine's byte order, then the port in hex.
bool parseProcEnd(std::string_view field, std::size_t addrLen,
                  std::array<unsigned char, 16>* addr, std::uint16_t* port) {
  const std::size_t colon = field.find(':');
  if (colon != addrLen * 2 || field.size() - colon - 1 != 4) return false;
  for (std::size_t i = 0; i < addrLen / 4; ++i) {
    std::uint32_t word = 0;
    const char* first = field.data() + i * 8;
    auto [end, ec] = std::from_chars(first, first + 8, word, 16);
    if (ec != std::errc() || end != first + 8) return false;
    std::memcpy(addr->data() + i * 4, &word, 4);
  }
  const char* first = field.data() + colon + 1;
  auto [end, ec] = std::from_chars(first, first + 4, *port, 16);
  return ec == std::errc() && end == first + 4;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

PeerUid procNetTcpUid(std::string_view table, const ConnectionEnds& ends,
                      bool mapped) {
  const bool wide = ends.v6 || mapped;
  const std::size_t addrLen = wide ? 16 : 4;
  const auto want = mapped ? mappedForm(ends.peer) : ends.peer;
  const auto wantRemote = mapped ? mappedForm(ends.local) : ends.local;
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // The column names, like any row that does not parse, are passed over.
    const auto f = fields(line);
    // sl local rem st queues timer retrnsmt uid ...
    if (f.size() < 8) continue;
    std::array<unsigned char, 16> local{}, remote{};
    std::uint16_t localPort = 0, remotePort = 0;
    if (!parseProcEnd(f[1], addrLen, &local, &localPort) ||
        !parseProcEnd(f[2], addrLen, &remote, &remotePort)) {
      continue;
    }
    if (localPort != ends.peerPort || remotePort != ends.localPort ||
        std::memcmp(local.data(), want.data(), addrLen) != 0 ||
        std::memcmp(remote.data(), wantRemote.data(), addrLen) != 0) {
      continue;
    }
    unsigned state = 0, uid = 0;
    auto st =
        std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
    auto u = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (st.ec != std::errc() || u.ec != std::errc() ||
        u.ptr != f[7].data() + f[7].size()) {
      return {std::nullopt,
              "the system's socket table has a row it cannot read"};
    }
    if (state == kTimeWait) return {std::nullopt, kPeerClosed};
    return {uid, ""};
  }
  return {std::nullopt, kNoRow};
}

// --- macOS net.inet.tcp.pcblist_n ---------------------------------------

namespace {

// The list as xnu lays it out (bsd/netinet/in_pcb.h, bsd/sys/socketvar.h),
// for the 64-bit ABI: a struct xinpgen, then for every control block a run
// of records, each starting with its length and kind and padded to 8 bytes,
// then a closing xinpgen.
constexpr std::size_t kXinpgenLen = 24;
constexpr std::uint32_t kXsoSocket = 0x001;
constexpr std::uint32_t kXsoInpcb = 0x010;
// struct xsocket_n
constexpr std::size_t kSoUid = 68;
// struct xinpcb_n
constexpr std::size_t kInpFport = 16, kInpLport = 18, kInpVflag = 48,
                      kInpFaddr = 52, kInpLaddr = 68, kInpcbMin = 84;
// struct in_addr_4in6: the IPv4 address after three words of padding.
constexpr std::size_t kAddr4In6 = 12;
constexpr unsigned kInpIPv4 = 0x1, kInpIPv6 = 0x2;

std::size_t roundUp8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool inpcbMatches(std::string_view r, const ConnectionEnds& ends) {
  // The peer's control block: its local end is our peer, its foreign end us.
  if (loadPort(r, kInpLport) != ends.peerPort ||
      loadPort(r, kInpFport) != ends.localPort) {
    return false;
  }
  const unsigned vflag = static_cast<unsigned char>(r[kInpVflag]);
  if (ends.v6) {
    return (vflag & kInpIPv6) != 0 && sameBytes(r, kInpLaddr, ends.peer, 16) &&
           sameBytes(r, kInpFaddr, ends.local, 16);
  }
  if ((vflag & kInpIPv4) != 0) {
    return sameBytes(r, kInpLaddr + kAddr4In6, ends.peer, 4) &&
           sameBytes(r, kInpFaddr + kAddr4In6, ends.local, 4);
  }
  return (vflag & kInpIPv6) != 0 &&
         sameBytes(r, kInpLaddr, mappedForm(ends.peer), 16) &&
         sameBytes(r, kInpFaddr, mappedForm(ends.local), 16);
}

}  // namespace

PeerUid pcblistUid(std::string_view list, const ConnectionEnds& ends) {
  const PeerUid malformed{std::nullopt,
                          "the system's control-block list is malformed"};
  if (list.size() < kXinpgenLen) return malformed;
  const std::uint32_t headLen = load32(list, 0);
  if (headLen < kXinpgenLen || headLen > list.size()) return malformed;
  // One control block's records: which kinds came, whether its addresses
  // are the connection's, and its socket's owner.
  std::uint32_t seen = 0;
  bool matched = false;
  std::optional<unsigned> uid;
  auto verdict = [&]() -> std::optional<PeerUid> {
    if (!matched) return std::nullopt;
    if (!uid) return PeerUid{std::nullopt, "its control block has no socket"};
    return PeerUid{uid, ""};
  };
  std::size_t pos = roundUp8(headLen);
  while (pos + 8 <= list.size()) {
    const std::uint32_t len = load32(list, pos);
    const std::uint32_t kind = load32(list, pos + 4);
    if (len <= kXinpgenLen) break;  // the closing xinpgen
    if (len > list.size() - pos) return malformed;
    if ((seen & kind) != 0) {  // the next control block's records
      if (auto v = verdict()) return *v;
      seen = 0;
      matched = false;
      uid.reset();
    }
    seen |= kind;
    const std::string_view r = list.substr(pos, len);
    if (kind == kXsoSocket) {
      if (len < kSoUid + 4) return malformed;
      uid = load32(r, kSoUid);
    } else if (kind == kXsoInpcb) {
      if (len < kInpcbMin) return malformed;
      matched = inpcbMatches(r, ends);
    }
    pos += roundUp8(len);
  }
  if (auto v = verdict()) return *v;
  return {std::nullopt,
          "no control block in the system's list has its addresses"};
}

// --- Linux socket diagnostics -------------------------------------------

#if defined(__linux__)

namespace {

bool sameConnection(const inet_diag_msg& d, const ConnectionEnds& ends) {
  if (d.id.idiag_sport != htons(ends.peerPort) ||
      d.id.idiag_dport != htons(ends.localPort)) {
    return false;
  }
  // An IPv6 socket that reached an IPv4 port shows its mapped addresses.
  const bool wide = d.idiag_family == AF_INET6;
  if (ends.v6 && !wide) return false;
  const std::size_t n = wide ? 16 : 4;
  const auto peer = wide && !ends.v6 ? mappedForm(ends.peer) : ends.peer;
  const auto local = wide && !ends.v6 ? mappedForm(ends.local) : ends.local;
  return std::memcmp(d.id.idiag_src, peer.data(), n) == 0 &&
         std::memcmp(d.id.idiag_dst, local.data(), n) == 0;
}

}  // namespace

std::string sockDiagRequest(const ConnectionEnds& ends, std::uint32_t seq) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } m{};
  m.h.nlmsg_len = sizeof m;
  m.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.h.nlmsg_flags = NLM_F_REQUEST;
  m.h.nlmsg_seq = seq;
  m.r.sdiag_family = ends.v6 ? AF_INET6 : AF_INET;
  m.r.sdiag_protocol = IPPROTO_TCP;
  m.r.idiag_states = ~0u;
  // The kernel looks up the socket whose own end is "src": our peer's.
  m.r.id.idiag_sport = htons(ends.peerPort);
  m.r.id.idiag_dport = htons(ends.localPort);
  const std::size_t n = ends.v6 ? 16 : 4;
  std::memcpy(m.r.id.idiag_src, ends.peer.data(), n);
  std::memcpy(m.r.id.idiag_dst, ends.local.data(), n);
  m.r.id.idiag_cookie[0] = m.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

PeerUid sockDiagReplyUid(std::string_view reply, const ConnectionEnds& ends,
                         std::uint32_t seq) {
  const PeerUid malformed{std::nullopt,
                          "the socket diagnostics reply is malformed"};
  while (reply.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, reply.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > reply.size()) return malformed;
    const std::string_view body =
        reply.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    reply.remove_prefix(
        std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), reply.size()));
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) break;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (body.size() < sizeof e) return malformed;
      std::memcpy(&e, body.data(), sizeof e);
      if (e.error == -ENOENT) {
        return {std::nullopt, "no socket has its addresses any more"};
      }
      return {std::nullopt,
              std::string("socket diagnostics: ") + std::strerror(-e.error)};
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg d;
    if (body.size() < sizeof d) return malformed;
    std::memcpy(&d, body.data(), sizeof d);
    // Where no connected socket has the addresses any more, the kernel's
    // lookup can fall back to a listener on the peer's port: only the
    // exact connection will do.
    if (!sameConnection(d, ends)) {
      return {std::nullopt, "socket diagnostics answered for another socket"};
    }
    if (d.idiag_state == kTimeWait) return {std::nullopt, kPeerClosed};
    return {d.idiag_uid, ""};
  }
  return {std::nullopt, "socket diagnostics gave no answer"};
}

#endif

// --- The system's tables -------------------------------------------------

namespace {

// Bounds what a table may cost to read: a busy host's TCP table is a few
// megabytes.
constexpr std::size_t kMaxTable = 64u << 20;

#if defined(__APPLE__)

PeerUid systemPeerUid(const ConnectionEnds& ends) {
  const char* name = "net.inet.tcp.pcblist_n";
  std::string list;
  // The list grows between the size query and the read: room to spare, and
  // another try when even that was short.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::size_t len = 0;
    if (::sysctlbyname(name, nullptr, &len, nullptr, 0) != 0) {
      return {std::nullopt,
              std::string("sysctl ") + name + ": " + std::strerror(errno)};
    }
    len += len / 4 + 4096;
    if (len > kMaxTable) return {std::nullopt, "the socket list is too large"};
    list.assign(len, '\0');
    if (::sysctlbyname(name, list.data(), &len, nullptr, 0) == 0) {
      list.resize(len);
      return pcblistUid(list, ends);
    }
    if (errno != ENOMEM) break;
  }
  return {std::nullopt,
          std::string("sysctl ") + name + ": " + std::strerror(errno)};
}

#elif defined(__linux__)

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

PeerUid procPeerUid(const ConnectionEnds& ends) {
  // Read in whole lines through a fixed buffer: the table holds a row for
  // every socket on the machine, and the relay's memory must not grow with
  // it.
  auto search = [&](const char* path, bool mapped) -> PeerUid {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {std::nullopt,
              std::string("cannot read ") + path + ": " + std::strerror(errno)};
    }
    FdCloser closer{fd};
    char buf[65536];
    std::size_t held = 0, total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + held, sizeof buf - held);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return {std::nullopt, std::string("cannot read ") + path + ": " +
                                  std::strerror(errno)};
      }
      total += static_cast<std::size_t>(n);
      if (total > kMaxTable) {
        return {std::nullopt, std::string(path) + " is too large to search"};
      }
      held += static_cast<std::size_t>(n);
      const std::string_view data(buf, held);
      const std::size_t nl = data.rfind('\n');
      const std::size_t whole =
          n == 0 ? held : (nl == std::string_view::npos ? 0 : nl + 1);
      if (whole == 0 && held == sizeof buf) {
        return {std::nullopt, std::string(path) + " has a row too long"};
      }
      PeerUid r = procNetTcpUid(data.substr(0, whole), ends, mapped);
      if (r.uid || r.why != kNoRow || n == 0) return r;
      std::memmove(buf, buf + whole, held - whole);
      held -= whole;
    }
  };
  if (ends.v6) return search("/proc/net/tcp6", false);
  PeerUid r = search("/proc/net/tcp", false);
  if (r.uid || r.why == kPeerClosed) return r;
  // The peer may be an IPv6 socket that reached us at a mapped address.
  PeerUid mapped = search("/proc/net/tcp6", true);
  return mapped.uid || mapped.why == kPeerClosed ? mapped : r;
}

#if !defined(KST_PORTABLE_IO)

// The kernel's answer for exactly this connection; nullopt when socket
// diagnostics cannot be used here (no netlink, or no TCP module), and the
// /proc table must answer instead.
std::optional<PeerUid> sockDiagPeerUid(const ConnectionEnds& ends) {
  const int s =
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return std::nullopt;
  FdCloser closer{s};
  // The kernel answers at once; the bound is for a system that never does.
  timeval limit{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  constexpr std::uint32_t seq = 1;
  const std::string req = sockDiagRequest(ends, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s, req.data(), req.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(req.size())) {
    return std::nullopt;
  }
  char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  PeerUid r = sockDiagReplyUid(std::string_view(buf, n), ends, seq);
  // "No such socket" is also what a kernel without TCP diagnostics says.
  if (!r.uid && r.why != kPeerClosed) return std::nullopt;
  return r;
}

#endif

PeerUid systemPeerUid(const ConnectionEnds& ends) {
#if !defined(KST_PORTABLE_IO)
  if (auto r = sockDiagPeerUid(ends)) return *r;
#endif
  return procPeerUid(ends);
}

#else

PeerUid systemPeerUid(const ConnectionEnds&) {
  return {std::nullopt, "this system cannot tell who made a connection"};
}

#endif

// Our end's address and the peer's, with IPv4-mapped IPv6 taken as IPv4.
bool connectionEnds(int fd, ConnectionEnds* ends, std::string* why) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    *why = std::string("cannot read the connection's addresses: ") +
           std::strerror(errno);
    return false;
  }
  if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(ends->local.data(), &l.sin_addr, 4);
    std::memcpy(ends->peer.data(), &p.sin_addr, 4);
    ends->localPort = ntohs(l.sin_port);
    ends->peerPort = ntohs(p.sin_port);
    return true;
  }
  if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&l.sin6_addr) &&
                        IN6_IS_ADDR_V4MAPPED(&p.sin6_addr);
    ends->v6 = !mapped;
    const std::size_t from = mapped ? 12 : 0, n = mapped ? 4 : 16;
    std::memcpy(ends->local.data(), l.sin6_addr.s6_addr + from, n);
    std::memcpy(ends->peer.data(), p.sin6_addr.s6_addr + from, n);
    ends->localPort = ntohs(l.sin6_port);
    ends->peerPort = ntohs(p.sin6_port);
    return true;
  }
  *why = "the connection is not over IP";
  return false;
}

}  // namespace

PeerOwner loopbackPeerOwner(int fd) {
  PeerOwner owner;
  ConnectionEnds ends;
  if (!connectionEnds(fd, &ends, &owner.why)) return owner;
  PeerUid found = systemPeerUid(ends);
  if (!found.uid) {
    owner.why = std::move(found.why);
    return owner;
  }
  // Root can read the session file anyway; refusing it protects nothing.
  const unsigned self = ::geteuid();
  if (*found.uid == self || *found.uid == 0) {
    owner.kind = PeerOwner::Kind::Own;
    return owner;
  }
  owner.kind = PeerOwner::Kind::Other;
  owner.uid = *found.uid;
  return owner;
}

std::string refusedPeerLine(const PeerOwner& owner) {
  switch (owner.kind) {
    case PeerOwner::Kind::Own:
      return "";
    case PeerOwner::Kind::Other:
      return "refused a connection from another user (uid " +
             std::to_string(owner.uid) + ")\n";
    case PeerOwner::Kind::Unknown:
      break;
  }
  return "refused a connection whose user could not be told: " + owner.why +
         "\n";
}

}  // namespace kst
