// ssh-config: which targets become Host blocks and how their names, keys and
// proxy commands are written, the command against the test broker, and a
// real OpenSSH client and server talking through the generated blocks.
#include "commands/ssh_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "broker_fixture.h"

namespace kst::test {
namespace {

// Sets only the three fields these tests need. The default kind is one that earns a Host block, so
// a row has to name its kind only to be left out.
Target target(std::string id, std::string name,
              std::string kind = "guest-ssh") {
  Target t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Kind = std::move(kind);
  return t;
}

// Host names come from the target's name, lower-cased, with each run of other characters turned
// into one dash and none left at the ends: "Web Server #1 (ü)" gives web-server-1. Repeated names
// are numbered in target order, so srv1, SRV1 and srv1 become srv1, srv1-2 and srv1-3. The name
// "--" leaves nothing, so the ID steps in. HostName holds the target ID, which is what %h hands to
// the proxy command.
TEST(SshHosts, NamesAreSafeUniqueAndKeyedByTarget) {
  const std::vector<Target> targets = {
      target("tgt-srv1-ssh", "srv1"),
      target("tgt-gw", "gw", "eve-console"),  // auto would not pick ssh
      target("tgt-srv1b", "SRV1"),
      target("tgt-srv1c", "srv1"),
      target("tgt-web", "Web Server #1 (ü)"),
      target("tgt-x", "--"),
      target("Tgt-Upper", "upper"),
      target("x;touch /tmp/owned", "shell"),
      target("-oProxyCommand=x", "option"),
      target("", "empty"),
  };
  SshHostPlan plan;
  // A Status tests true when it holds an error, so ASSERT_FALSE means the plan succeeded.
  ASSERT_FALSE(planSshHosts(targets, "kst-", "/usr/bin/kst-connect", &plan));
  struct Want {
    std::string host, hostName, alias, proxyTarget;
  };
  // clang-format off
  const Want want[] = {
      // Host            HostName        HostKeyAlias        --target
      {"kst-srv1", "tgt-srv1-ssh", "kst-tgt-srv1-ssh", "%h"},
      {"kst-srv1-2", "tgt-srv1b", "kst-tgt-srv1b", "%h"},
      {"kst-srv1-3", "tgt-srv1c", "kst-tgt-srv1c", "%h"},
      {"kst-web-server-1", "tgt-web", "kst-tgt-web", "%h"},
      {"kst-tgt-x", "tgt-x", "kst-tgt-x", "%h"},
      // ssh lower-cases what it puts in for %h.
      {"kst-upper", "Tgt-Upper", "kst-Tgt-Upper", "Tgt-Upper"},
  };
  // clang-format on
  ASSERT_EQ(plan.hosts.size(), std::size(want));
  for (std::size_t i = 0; i < plan.hosts.size(); ++i) {
    SCOPED_TRACE(want[i].host);
    EXPECT_EQ(plan.hosts[i].host, want[i].host);
    EXPECT_EQ(plan.hosts[i].hostName, want[i].hostName);
    EXPECT_EQ(plan.hosts[i].hostKeyAlias, want[i].alias);
    EXPECT_EQ(plan.hosts[i].proxyCommand,
              "/usr/bin/kst-connect open --client stdio --target " +
                  want[i].proxyTarget);
  }
  // The ID decides this, not the name: it would go into HostName and the proxy command, so one
  // with shell characters, a leading dash or no text is left out and reported. tgt-gw is in
  // neither list, since a target of another kind is passed over without a note.
  EXPECT_EQ(plan.skipped, (std::vector<std::string>{"x;touch /tmp/owned",
                                                    "-oProxyCommand=x", ""}));
  EXPECT_TRUE(sshConfigText(plan).starts_with(
      "Host kst-srv1\n"
      "    HostName tgt-srv1-ssh\n"
      "    HostKeyAlias kst-tgt-srv1-ssh\n"
      "    ProxyCommand /usr/bin/kst-connect open --client stdio --target %h\n"
      "\n"
      "Host kst-srv1-2\n"))
      << sshConfigText(plan);
  EXPECT_NE(sshConfigText(plan).find(
                "\n# Left out target \"x;touch /tmp/owned\": its ID cannot be "
                "used as an ssh host name.\n"),
            std::string::npos);

  // Reuses the filled plan on purpose: the old hosts and skipped IDs must be gone, so planning
  // starts afresh and does not append.
  ASSERT_FALSE(planSshHosts({targets[1]}, "kst-", "/k", &plan));
  EXPECT_EQ(sshConfigText(plan), "# No running ssh targets are available.\n");
}

// ssh expands percent tokens in ProxyCommand and then hands the line to a shell, so the path is
// escaped for both. A percent sign is doubled, and a path with special characters is put in single
// quotes. For /o'$x the quote is closed, written as \' and opened again, while $x stays literal. A
// newline is refused because ssh configuration is read line by line.
TEST(SshHosts, ProgramPathIsOneShellWordAndPrefixIsChecked) {
  struct Case {
    std::string program;
    // Goes in front of each Host name, where a space would start a second pattern, "*" would match
    // other hosts and a leading dash would look like an option to ssh.
    std::string prefix;
    std::string wantWord;  // the ProxyCommand's first word
    std::string wantError;
  };
  // clang-format off
  const Case cases[] = {
      // program                    prefix   first word or error
      {"/opt/kst/bin/kst-connect", "lab.", "/opt/kst/bin/kst-connect", ""},
      {"/Users/a b/kst-connect", "x", "'/Users/a b/kst-connect'", ""},
      {"/opt/100%/kst-connect", "kst-", "/opt/100%%/kst-connect", ""},
      {"/o'$x/kst-connect", "kst-", "'/o'\\''$x/kst-connect'", ""},
      {"/a\nb/kst-connect", "kst-", "",
       "program path \"/a\\nb/kst-connect\" cannot be written into an ssh "
       "configuration"},
      {"/usr/bin/kst-connect", "my lab ", "",
       "ssh host prefix \"my lab \" may hold only letters, digits, \"-\", "
       "\"_\" and \".\""},
      {"/usr/bin/kst-connect", "*", "",
       "ssh host prefix \"*\" may hold only letters, digits, \"-\", \"_\" "
       "and \".\""},
      {"/usr/bin/kst-connect", "", "",
       "ssh host prefix must not be empty: a node's name could be a real "
       "host's"},
      {"/usr/bin/kst-connect", "-o", "",
       "ssh host prefix \"-o\" must not begin with \"-\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.prefix);
    SshHostPlan plan;
    Status err = planSshHosts({target("t1", "n")}, c.prefix, c.program, &plan);
    // Error rows stop after the message; the plan's contents are checked on success only.
    if (!c.wantError.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(message(*err), c.wantError);
      continue;
    }
    ASSERT_FALSE(err) << message(*err);
    ASSERT_EQ(plan.hosts.size(), 1u);
    EXPECT_EQ(plan.hosts[0].host, c.prefix + "n");
    EXPECT_EQ(plan.hosts[0].proxyCommand,
              c.wantWord + " open --client stdio --target %h");
  }
}

// The command writes its own path with symbolic links resolved, so the expected text has to
// resolve KST_BINARY too. If that fails the path is used as given. The returned string is a copy,
// so it outlives the local buffer.
std::string realProgram() {
  char buf[PATH_MAX];
  return ::realpath(KST_BINARY, buf) ? buf : KST_BINARY;
}

class SshConfigTest : public BrokerTest {};

// The command refreshes the target list itself before it plans. c-1 is a console target, so it
// gets neither a Host block nor a note about being left out.
TEST_F(SshConfigTest, PrintsFreshHostsAsTextAndJSON) {
  broker().addTarget(targetJSON("a-1", "guest-ssh", "ssh"), 0);
  broker().addTarget(targetJSON("c-1", "eve-console", "telnet"), 0);
  login();
  broker().addTarget(targetJSON("b-2", "guest-ssh", "ssh"), 0);
  const std::size_t before = broker().requests().size();

  RunResult r = run({"ssh-config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string proxy = realProgram() + " open --client stdio --target %h";
  // b-2 arrived after the login: only a refresh lists it.
  EXPECT_EQ(r.out,
            "Host kst-node-a-1\n"
            "    HostName a-1\n"
            "    HostKeyAlias kst-a-1\n"
            "    ProxyCommand " +
                proxy +
                "\n"
                "\n"
                "Host kst-node-b-2\n"
                "    HostName b-2\n"
                "    HostKeyAlias kst-b-2\n"
                "    ProxyCommand " +
                proxy + "\n");
  // That single refresh is all the broker sees; writing the configuration opens no tunnel.
  ASSERT_EQ(requestsSince(before).size(), 1u);
  EXPECT_EQ(requestsSince(before)[0].target, "/v1/session");

  // The prefix goes into the key alias as well as the host name, so ssh files host keys under
  // different names for different prefixes. JSON adds the target ID and the node's unchanged name.
  r = run({"ssh-config", "--prefix", "lab.", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"ok":true,"hosts":[{"host":"lab.node-a-1","host_name":"a-1",)"
            R"("host_key_alias":"lab.a-1","proxy_command":")" +
                proxy +
                R"(","target_id":"a-1","name":"node-a-1"},)"
                R"({"host":"lab.node-b-2","host_name":"b-2",)"
                R"("host_key_alias":"lab.b-2","proxy_command":")" +
                proxy +
                R"(","target_id":"b-2","name":"node-b-2"}]})"
                "\n");
}

// The prefix is checked before the session is refreshed, so a bad one costs no request and leaves
// the session file untouched. An empty --prefix is refused and does not fall back to the default.
TEST_F(SshConfigTest, BadPrefixFailsBeforeTheBrokerIsAsked) {
  login();
  const std::string file = readFile(sessionFile());
  const std::size_t before = broker().requests().size();
  RunResult r = run({"ssh-config", "--prefix", "a b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kst-connect: ssh host prefix \"a b\" may hold only letters, "
            "digits, \"-\", \"_\" and \".\"\n");
  EXPECT_EQ(broker().requests().size(), before);
  EXPECT_EQ(readFile(sessionFile()), file);

  r = run({"ssh-config", "--prefix", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kst-connect: ssh host prefix must not be empty: a node's name "
            "could be a real host's\n");
  EXPECT_EQ(broker().requests().size(), before);

  // Asking for help is treated as a flag error: the usage goes to stderr and the status is 1.
  r = run({"ssh-config", "-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Usage of ssh-config:\n"
            "  -json\n"
            "    \twrite the hosts as JSON\n"
            "  -prefix string\n"
            "    \ttext put before each node name to make its ssh host name "
            "(default \"kst-\")\n"
            "kst-connect: flag: help requested\n");
}

// Binding with port 0, which the zeroed address leaves in place, makes the kernel choose a free
// port, and getsockname then reads it back. The socket is closed again so that sshd can bind the
// same number.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// A real ssh client reaches a throw-away sshd through the relay twice, each
// time through a relay of its own, and the host key it learnt the first
// time (under the target's alias) is accepted the second time.
TEST_F(SshConfigTest, RealSshTwiceWithoutHostKeyWarnings) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a throw-away sshd needs root (CI runs as root)";
  }
  const char* sshd = "/usr/sbin/sshd";
  ASSERT_EQ(::access(sshd, X_OK), 0)
      << "openssh-server is installed by scripts/install-deps.sh";
  const std::string d = home();
  // host_key identifies the server and id is the client's login key. Both get an empty passphrase,
  // since nobody is there to type one.
  for (const char* key : {"host_key", "id"}) {
    RunResult k = runProgram(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
    ASSERT_EQ(k.status, 0) << k.err;
  }
  writeFile(d + "/authorized_keys", readFile(d + "/id.pub"));
  // sshd refuses to start without its privilege separation directory.
  std::filesystem::create_directories("/run/sshd");
  const int port = freeLoopbackPort();
  // Only key login is left on, which prohibit-password still permits for root. StrictModes is off
  // so that sshd does not turn down the key file over the ownership or mode of the test directory.
  writeFile(d + "/sshd_config",
            "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " +
                d + "/host_key\nAuthorizedKeysFile " + d +
                "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\n");
  // -D keeps sshd in the foreground, so the process started here is the server itself, and -e
  // sends its log to stderr.
  BackgroundRun server({sshd, "-D", "-e", "-f", d + "/sshd_config"}, {});
  // sshd needs a moment before it listens, so the port is tried until a connection succeeds. These
  // probes go straight to sshd and do not count as tunnels at the end.
  ASSERT_TRUE(eventually(
      [&] {
        const int fd = connectLoopback(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      20))
      << "sshd did not listen";

  // Unlike the targets in the tests above, this one gets a real port, so that its tunnel ends at
  // the sshd just started.
  broker().addTarget(R"({"id":"tgt-srv1-ssh","name":"srv1","kind":"guest-ssh",)"
                     R"("protocol":"ssh"})",
                     port);
  login();
  RunResult config = run({"ssh-config"});
  ASSERT_EQ(config.status, 0) << config.err;
  // The output is used unedited, so ssh itself has to accept it. Naming it with -F also keeps the
  // user's and the system's own ssh configuration out of the test.
  writeFile(d + "/ssh_config", config.out);

  const std::string knownHosts = d + "/known_hosts";
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  // The two runs differ only in how strictly the host key is checked. BatchMode makes ssh fail
  // where it would ask a question, IdentitiesOnly keeps it from offering an agent's other keys,
  // and the known-hosts options confine what is learnt to the test directory.
  auto ssh = [&](const char* checking) {
    RunOptions o = options();
    o.timeoutSeconds = 60;
    return runProgram({"ssh",
                       "-F",
                       d + "/ssh_config",
                       "-i",
                       d + "/id",
                       "-o",
                       "IdentitiesOnly=yes",
                       "-o",
                       "BatchMode=yes",
                       "-o",
                       "UserKnownHostsFile=" + knownHosts,
                       "-o",
                       "GlobalKnownHostsFile=/dev/null",
                       "-o",
                       std::string("StrictHostKeyChecking=") + checking,
                       "-l",
                       user,
                       "kst-srv1",
                       "echo",
                       "through the relay"},
                      o);
  };
  // accept-new stores an unknown host key without asking but would still refuse a changed one.
  RunResult first = ssh("accept-new");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "through the relay\n");
  EXPECT_NE(first.err.find("Permanently added 'kst-tgt-srv1-ssh'"),
            std::string::npos)
      << first.err;
  const std::string learnt = readFile(knownHosts);
  // The entry starts with HostKeyAlias, not with the HostName tgt-srv1-ssh or the loopback address
  // and port, so it stays valid when sshd's port changes.
  EXPECT_TRUE(learnt.starts_with("kst-tgt-srv1-ssh ssh-ed25519 ")) << learnt;

  // Strict now: a key filed under anything but the alias would fail.
  RunResult second = ssh("yes");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "through the relay\n");
  EXPECT_EQ(second.err.find("WARNING"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("Permanently added"), std::string::npos)
      << second.err;
  // The second run found its key in the file and had nothing to add or rewrite.
  EXPECT_EQ(readFile(knownHosts), learnt);
  // Each ssh run starts its own proxy command, and each of those opens one tunnel.
  EXPECT_EQ(broker().tunnelsTotal(), 2);
}

}  // namespace
}  // namespace kst::test
