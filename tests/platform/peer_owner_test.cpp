// Whose is a loopback connection: the readers of each system's socket table
// on tables laid out as the systems write them, and the live answer for
// connections made here by this user and by another.
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "platform/peer_tables.h"
#include "support.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace kst::test {
namespace {

// A connection from 127.0.0.1:40000 to our 127.0.0.1:5000, or the same
// between ::1 addresses.
ConnectionEnds loopbackEnds(bool v6 = false) {
  ConnectionEnds e;
  e.v6 = v6;
  if (v6) {
    e.peer[15] = e.local[15] = 1;
  } else {
    e.peer = e.local = {127, 0, 0, 1};
  }
  e.peerPort = 40000;
  e.localPort = 5000;
  return e;
}

struct Expect {
  std::optional<unsigned> uid;
  std::string why;  // when there is no uid
};

void expectFound(const PeerUid& got, const Expect& want) {
  EXPECT_EQ(got.uid, want.uid);
  if (!want.uid) EXPECT_EQ(got.why, want.why);
}

TEST(PeerTablesTest, ProcNetTcpRows) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the sample rows are as a little-endian kernel prints them";
  }
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  // Our own accepted socket comes first: the reader must pick the row seen
  // from the peer's side (its local end is 40000).
  const std::string ours =
      "   0: 0100007F:1388 0100007F:9C40 01 00000000:00000000 00:00000000 "
      "00000000     0        0 111 1 0000000000000000 20 4 30 10 -1\n";
  auto row = [](const std::string& local, const std::string& remote,
                const std::string& state, const std::string& uid) {
    return "   1: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 222 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string v4Peer = "0100007F:9C40", v4Us = "0100007F:1388";
  const std::string mappedPeer = "0000000000000000FFFF00000100007F:9C40",
                    mappedUs = "0000000000000000FFFF00000100007F:1388";
  const std::string v6Peer = "00000000000000000000000001000000:9C40",
                    v6Us = "00000000000000000000000001000000:1388";
  const std::string none = "no socket in the system's table has its addresses";
  struct Case {
    const char* name;
    std::string table;
    bool v6, mapped;
    Expect want;
  };
  // clang-format off
  const Case cases[] = {
      {"another user's peer",  head + ours + row(v4Peer, v4Us, "01", "65534"), false, false, {65534u, ""}},
      {"only our own side",    head + ours,                                    false, false, {std::nullopt, none}},
      {"other port",           head + row("0100007F:9C41", v4Us, "01", "7"),   false, false, {std::nullopt, none}},
      {"time-wait says uid 0", head + row(v4Peer, v4Us, "06", "0"),            false, false,
       {std::nullopt, "the peer closed its end before its user could be told"}},
      {"unreadable uid",       head + row(v4Peer, v4Us, "01", "12x"),          false, false,
       {std::nullopt, "the system's socket table has a row it cannot read"}},
      {"short row skipped",    head + "   1: 0100007F:9C40\n",                 false, false, {std::nullopt, none}},
      {"mapped IPv6 peer",     head + row(mappedPeer, mappedUs, "01", "1000"), false, true,  {1000u, ""}},
      {"IPv6 peer",            head + row(v6Peer, v6Us, "01", "1001"),         true,  false, {1001u, ""}},
      {"v4 row in v6 read",    head + row(v4Peer, v4Us, "01", "1002"),         true,  false, {std::nullopt, none}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFound(procNetTcpUid(c.table, loopbackEnds(c.v6), c.mapped), c.want);
  }
}

// The records of net.inet.tcp.pcblist_n, declared as xnu declares them
// (bsd/netinet/in_pcb.h, bsd/sys/socketvar.h), so that the compiler lays
// them out as the macOS one does and the walker's offsets are checked
// against that layout rather than against themselves.
struct Xinpgen {
  std::uint32_t xig_len;
  unsigned xig_count;
  std::uint64_t xig_gen;
  std::uint64_t xig_sogen;
};
struct XsocketN {
  std::uint32_t xso_len;
  std::uint32_t xso_kind;
  std::uint64_t xso_so;
  short so_type;
  std::uint32_t so_options;
  short so_linger;
  short so_state;
  std::uint64_t so_pcb;
  int xso_protocol;
  int xso_family;
  short so_qlen;
  short so_incqlen;
  short so_qlimit;
  short so_timeo;
  unsigned short so_error;
  std::int32_t so_pgid;
  std::uint32_t so_oobmark;
  std::uint32_t so_uid;
  std::int32_t so_last_pid;
  std::int32_t so_e_pid;
};
struct InAddr4in6 {
  std::uint32_t ia46_pad32[3];
  std::uint32_t ia46_addr4;
};
union InpAddr {
  InAddr4in6 inp46;
  std::uint32_t inp6[4];  // struct in6_addr: 16 bytes, 4-byte aligned
};
struct XinpcbN {
  std::uint32_t xi_len;
  std::uint32_t xi_kind;
  std::uint64_t xi_inpp;
  std::uint16_t inp_fport;
  std::uint16_t inp_lport;
  std::uint64_t inp_ppcb;
  std::uint64_t inp_gencnt;
  int inp_flags;
  std::uint32_t inp_flow;
  unsigned char inp_vflag;
  unsigned char inp_ip_ttl;
  unsigned char inp_ip_p;
  InpAddr inp_dependfaddr;
  InpAddr inp_dependladdr;
  struct {
    unsigned char inp4_ip_tos;
  } inp_depend4;
  struct {
    std::uint8_t inp6_hlim;
    int inp6_cksum;
    unsigned short inp6_ifindex;
    short inp6_hops;
  } inp_depend6;
  std::uint32_t inp_flowhash;
  std::uint32_t inp_flags2;
};

class PcbList {
 public:
  PcbList() { put(Xinpgen{sizeof(Xinpgen), 0, 1, 1}); }

  // One control block's records in the order xnu writes them: the
  // control block, its socket, two buffers, statistics, then the TCP block.
  enum class Family { v4, mapped, v6 };
  PcbList& block(Family f, std::uint16_t lport, std::uint16_t fport,
                 std::uint32_t uid) {
    XinpcbN inp{};
    inp.xi_len = sizeof inp;
    inp.xi_kind = 0x010;
    inp.inp_lport = htons(lport);
    inp.inp_fport = htons(fport);
    const unsigned char v4[4] = {127, 0, 0, 1};
    if (f == Family::v4) {
      inp.inp_vflag = 0x1;
      std::memcpy(&inp.inp_dependladdr.inp46.ia46_addr4, v4, 4);
      std::memcpy(&inp.inp_dependfaddr.inp46.ia46_addr4, v4, 4);
    } else {
      inp.inp_vflag = 0x2;
      unsigned char a[16] = {};
      if (f == Family::mapped) {
        a[10] = a[11] = 0xff;
        std::memcpy(a + 12, v4, 4);
      } else {
        a[15] = 1;
      }
      std::memcpy(inp.inp_dependladdr.inp6, a, 16);
      std::memcpy(inp.inp_dependfaddr.inp6, a, 16);
    }
    put(inp);
    XsocketN so{};
    so.xso_len = sizeof so;
    so.xso_kind = 0x001;
    so.so_uid = uid;
    so.so_pgid = -1;
    put(so);
    for (std::uint32_t kind : {0x002u, 0x004u, 0x008u}) filler(kind, 36);
    filler(0x020, 212);
    return *this;
  }
  std::string done() {
    put(Xinpgen{sizeof(Xinpgen), 2, 1, 1});
    return bytes_;
  }
  std::string bytes_;

 private:
  template <class T>
  void put(const T& record) {
    bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
    bytes_.resize((bytes_.size() + 7) & ~std::size_t{7}, '\0');
  }
  void filler(std::uint32_t kind, std::uint32_t len) {
    std::string r(len, '\x5a');
    std::memcpy(r.data(), &len, 4);
    std::memcpy(r.data() + 4, &kind, 4);
    bytes_ += r;
    bytes_.resize((bytes_.size() + 7) & ~std::size_t{7}, '\0');
  }
};

TEST(PeerTablesTest, MacControlBlockList) {
  using F = PcbList::Family;
  const std::string none =
      "no control block in the system's list has its addresses";
  const std::string malformed = "the system's control-block list is malformed";
  // Our accepted socket (local port 5000) sits before the peer's in every
  // list: its uid must not be taken for the peer's.
  auto withOurs = [](F f) {
    PcbList l;
    l.block(f, 5000, 40000, 0);
    return l;
  };
  std::string cut = withOurs(F::v4).block(F::v4, 40000, 5000, 7).done();
  cut.resize(cut.size() - 300);  // a record runs past the end
  std::string shortSocket = PcbList().done();
  {
    // A socket record too short to hold so_uid.
    XsocketN so{};
    so.xso_len = 60;
    so.xso_kind = 0x001;
    std::string r(reinterpret_cast<const char*>(&so), 64);
    shortSocket.insert(sizeof(Xinpgen), r);
  }
  struct Case {
    const char* name;
    std::string list;
    bool v6;
    Expect want;
  };
  // clang-format off
  const Case cases[] = {
      {"IPv4 peer",           withOurs(F::v4).block(F::v4, 40001, 5000, 8).block(F::v4, 40000, 5000, 501).done(), false, {501u, ""}},
      {"mapped IPv6 peer",    withOurs(F::v4).block(F::mapped, 40000, 5000, 502).done(),                          false, {502u, ""}},
      {"IPv6 peer",           withOurs(F::v6).block(F::v6, 40000, 5000, 503).done(),                              true,  {503u, ""}},
      {"IPv4 block, v6 ends", withOurs(F::v4).block(F::v4, 40000, 5000, 504).done(),                              true,  {std::nullopt, none}},
      {"only our own side",   withOurs(F::v4).done(),                                                             false, {std::nullopt, none}},
      {"cut short",           cut,                                                                                false, {std::nullopt, malformed}},
      {"short socket record", shortSocket,                                                                        false, {std::nullopt, malformed}},
      {"no header",           std::string(10, '\0'),                                                              false, {std::nullopt, malformed}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFound(pcblistUid(c.list, loopbackEnds(c.v6)), c.want);
  }
}

#if defined(__linux__)
constexpr std::uint32_t seq = 9;

TEST(PeerTablesTest, SockDiagReplies) {
  const ConnectionEnds ends = loopbackEnds();
  auto message = [&](std::uint16_t type, const void* body, std::size_t n,
                     std::uint32_t s = seq) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(n);
    h.nlmsg_type = type;
    h.nlmsg_seq = s;
    std::string m(reinterpret_cast<const char*>(&h), sizeof h);
    m.append(static_cast<const char*>(body), n);
    m.resize(NLMSG_ALIGN(m.size()), '\0');
    return m;
  };
  // The peer's socket 127.0.0.1:40000 -> 127.0.0.1:5000, as an IPv4
  // socket or an IPv6 one at mapped addresses; a listener (on the peer's
  // port, what the kernel falls back to once the connection is gone) has
  // no remote end.
  enum Shape { v4, mapped, listener };
  auto diag = [&](unsigned state, unsigned uid, std::uint16_t sport = 40000,
                  std::uint32_t s = seq, Shape shape = v4) {
    inet_diag_msg d{};
    d.idiag_family = shape == mapped ? AF_INET6 : AF_INET;
    d.idiag_state = static_cast<std::uint8_t>(state);
    d.id.idiag_sport = htons(sport);
    d.id.idiag_dport = htons(shape == listener ? 0 : 5000);
    const unsigned char lo[4] = {127, 0, 0, 1};
    auto* src = reinterpret_cast<unsigned char*>(d.id.idiag_src);
    auto* dst = reinterpret_cast<unsigned char*>(d.id.idiag_dst);
    if (shape == mapped) {
      src[10] = src[11] = dst[10] = dst[11] = 0xff;
      std::memcpy(src + 12, lo, 4);
      std::memcpy(dst + 12, lo, 4);
    } else {
      std::memcpy(src, lo, 4);
      if (shape == v4) std::memcpy(dst, lo, 4);
    }
    d.idiag_uid = uid;
    return message(SOCK_DIAG_BY_FAMILY, &d, sizeof d, s);
  };
  auto error = [&](int code) {
    nlmsgerr e{};
    e.error = -code;
    return message(NLMSG_ERROR, &e, sizeof e);
  };
  std::string truncated = diag(1, 7);
  truncated.resize(truncated.size() - 8);
  struct Case {
    const char* name;
    std::string reply;
    Expect want;
  };
  // clang-format off
  const Case cases[] = {
      {"established",         diag(1, 65534),                 {65534u, ""}},
      {"stale reply skipped", diag(1, 1, 40000, 3) + diag(1, 1000), {1000u, ""}},
      {"time-wait",           diag(6, 0),                     {std::nullopt, "the peer closed its end before its user could be told"}},
      {"no such socket",      error(ENOENT),                  {std::nullopt, "no socket has its addresses any more"}},
      {"refused",             error(EPERM),                   {std::nullopt, "socket diagnostics: Operation not permitted"}},
      {"mapped IPv6 socket",  diag(1, 1001, 40000, seq, mapped), {1001u, ""}},
      {"another socket",      diag(1, 7, 40001),              {std::nullopt, "socket diagnostics answered for another socket"}},
      {"a listener instead",  diag(10, 0, 40000, seq, listener), {std::nullopt, "socket diagnostics answered for another socket"}},
      {"truncated",           truncated,                      {std::nullopt, "the socket diagnostics reply is malformed"}},
      {"empty",               "",                             {std::nullopt, "socket diagnostics gave no answer"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFound(sockDiagReplyUid(c.reply, ends, seq), c.want);
  }
}
#endif

// A listening socket on a loopback address, and connections to it.
class PeerOwnerTest : public ::testing::Test {
 protected:
  ~PeerOwnerTest() override {
    for (int fd : fds_) close(fd);
  }
  // Listens on 127.0.0.1 (or ::1); returns the port, 0 when that fails.
  int listenOn(bool v6) {
    const int s = keep(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    listener_ = s;
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                    : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  int accepted() { return keep(accept(listener_, nullptr, nullptr)); }
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  int listener_ = -1;
  std::vector<int> fds_;
};

TEST_F(PeerOwnerTest, OwnConnectionsOverIPv4AndIPv6) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    const int port = listenOn(v6);
    if (port == 0 && v6) continue;  // no IPv6 loopback here
    ASSERT_GT(port, 0);
    const int client = keep(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    const PeerOwner owner = loopbackPeerOwner(accepted());
    EXPECT_EQ(owner.kind, PeerOwner::Kind::Own) << owner.why;
    EXPECT_EQ(refusedPeerLine(owner), "");
  }
}

TEST_F(PeerOwnerTest, AnotherUsersConnection) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs a program as another uid: root only";
  if (runProgram({"setpriv", "--version"}).status != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  const int port = listenOn(false);
  ASSERT_GT(port, 0);
  // The other user's program holds its connection until ours closes.
  BackgroundRun other({"setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups", "bash", "-c",
                       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                           " && echo connected && timeout 20 cat <&3"},
                      RunOptions{});
  ASSERT_EQ(other.readLine(), "connected") << other.err;
  const PeerOwner owner = loopbackPeerOwner(accepted());
  EXPECT_EQ(owner.kind, PeerOwner::Kind::Other) << owner.why;
  EXPECT_EQ(owner.uid, 65534u);
  EXPECT_EQ(refusedPeerLine(owner),
            "refused a connection from another user (uid 65534)\n");
  for (int fd : fds_) close(fd);
  fds_.clear();
  EXPECT_EQ(other.wait(), 0);
}

TEST(PeerOwnerUnknownTest, FailsClosedWithTheReason) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const PeerOwner owner = loopbackPeerOwner(pair[0]);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(owner.kind, PeerOwner::Kind::Unknown);
  EXPECT_EQ(refusedPeerLine(owner),
            "refused a connection whose user could not be told: the "
            "connection is not over IP\n");
  const PeerOwner closed =
      loopbackPeerOwner(-1);  // a descriptor already given back
  EXPECT_EQ(closed.kind, PeerOwner::Kind::Unknown);
  EXPECT_EQ(closed.why,
            "cannot read the connection's addresses: Bad file descriptor");
}

}  // namespace
}  // namespace kst::test
