// Dialling a name with an IPv6 address that never answers and an IPv4 one
// that does: the client must not spend its deadline on the first. Run in
// a private network and mount namespace (root only), where the name is in
// a hosts file of the test's own and the IPv6 address sits behind a link
// whose frames go nowhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace kst::test {
namespace {

#ifdef KST_TESTBROKER

// Sets the namespace up, starts the broker in it and times a login and an
// open against broker.test. Exit 77 when the set-up is not possible here.
const char* kScript = R"sh(
dir=$1
fail() { echo "$1" >&2; exit 77; }
ip link set lo up || fail "no loopback in the namespace"
ip link add v0 type veth peer name v1 || fail "no veth links here"
ip link set v1 up && ip link set v0 up || fail "veth links do not come up"
ip addr add 2001:db8::1/64 dev v0 nodad || fail "no IPv6 address"
ip addr add 10.9.9.1/24 dev v0 || fail "no IPv4 address"
# Frames for the unanswered address go to a link address nobody has.
ip -6 neigh replace 2001:db8::2 lladdr 02:00:00:00:00:02 dev v0 nud permanent ||
  fail "no static neighbour"
printf '2001:db8::2 broker.test\n127.0.0.1 broker.test\n' > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts || fail "cannot mount a hosts file"
mkfifo "$dir/listening"
"$KST_TESTBROKER" --config "$dir/broker.json" > "$dir/listening" &
broker=$!
read -r line < "$dir/listening"
port=${line##*:}
echo '{"username":"alice","password":"secret"}' |
  KST_DEBUG=1 "$KST_BINARY" login --json --server "http://broker.test:$port" \
  2>&1 > /dev/null
echo "login $?"
KST_DEBUG=1 "$KST_BINARY" open --target echo --client stdio < /dev/null 2>&1
kill "$broker"
wait "$broker"
)sh";

TEST(DualStackTest, AnIPv6AddressThatNeverAnswersCostsAbout300ms) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (runProgram({"unshare", "-n", "-m", "true"}).status != 0) {
    GTEST_SKIP() << "unshare -n -m is not possible here";
  }
  TempDir dir;
  writeFile(dir.path + "/broker.json",
            R"({"accounts":[{"username":"alice","password":"secret"}],)"
            R"("targets":[{"relay":"echo","target":{"id":"echo",)"
            R"("device_id":"d","name":"echo","lab":"/l","kind":"guest-ssh",)"
            R"("protocol":"ssh"}}]})");
  RunOptions o;
  o.env["HOME"] = dir.path;
  o.env["KST_BINARY"] = KST_BINARY;
  o.env["KST_TESTBROKER"] = KST_TESTBROKER;
  o.timeoutSeconds = 40;
  RunResult r = runProgram(
      {"unshare", "-n", "-m", "sh", "-c", kScript, "sh", dir.path}, o);
  if (r.status == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The login's request and the tunnel's connect, each timed by the
  // program itself (the run of a sanitized build takes longer to start).
  ASSERT_NE(r.out.find("login 0\n"), std::string::npos) << r.out << r.err;
  const std::string reply = "debug: reply 200 over HTTP/1.1 in ";
  const std::size_t request = r.out.find(reply);
  ASSERT_NE(request, std::string::npos) << r.out;
  const std::string connected = "debug: tunnel: connected to 127.0.0.1 port ";
  const std::size_t at = r.out.find(connected);
  ASSERT_NE(at, std::string::npos) << r.out;
  for (const int ms : {std::stoi(r.out.substr(request + reply.size())),
                       std::stoi(r.out.substr(r.out.find(" at +", at) + 5))}) {
    EXPECT_GE(ms, 250) << "the IPv6 address was not tried first\n" << r.out;
    EXPECT_LT(ms, 500) << r.out;
  }
  EXPECT_NE(r.out.find("kst-connect: EOF\n"), std::string::npos) << r.out;
}

#endif

}  // namespace
}  // namespace kst::test
