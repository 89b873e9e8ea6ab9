// Broker-supplied IDs and names that reach a shell: completion candidates
// typed into the command line, and ssh-config text that ssh parses and
// hands to a shell as a ProxyCommand.
#include <gtest/gtest.h>

#include <filesystem>

#include "broker_fixture.h"

namespace kst::test {
namespace {

class ShellFaultTest : public BrokerTest {};

TEST_F(ShellFaultTest, CompletionOffersOnlyPlainIDsAndCleanNames) {
  std::filesystem::create_directories(
      std::filesystem::path(sessionFile()).parent_path());
  const std::string longName(200, 'n');
  writeFile(sessionFile(),
            R"({"server":"http://127.0.0.1:9","username":"a","token":"t",)"
            R"("expires_at":4102444800,"labs":null,"targets":[)"
            R"({"id":"ok-1","name":"red\u001b[31m\tname\u0085"},)"
            R"({"id":"a b","name":"space"},)"
            R"({"id":"x;rm -rf ~","name":"semicolon"},)"
            R"({"id":"-x","name":"dash"},)"
            R"x({"id":"$(id)","name":"dollar"},)x"
            R"({"id":"`id`","name":"backquote"},)"
            R"({"id":"ok-2","name":")" +
                longName + R"("}]})");
  RunResult r = run({"__complete", "targets"});
  EXPECT_EQ(r.status, 0);
  // Each line is ID, tab, name. The name's own tab becomes a space so that it cannot pass for the
  // separator, ESC and U+0085 each become a question mark, and 200 letters are cut to 60.
  EXPECT_EQ(r.out,
            "ok-1\tred?[31m name?\nok-2\t" + std::string(60, 'n') + "\n");
}

TEST_F(ShellFaultTest, SshConfigKeepsHostileTargetsOutOfTheShell) {
  broker().addTarget(
      R"({"id":"x;touch ../owned","name":"evil","kind":"guest-ssh"})", 0);
  // Decoded, the name holds real line breaks; copied unchanged into the config it would start a
  // Host block matching every host.
  broker().addTarget(
      R"({"id":"ok-1","name":"a\nHost *\n  ProxyCommand touch owned",)"
      R"("kind":"guest-ssh"})",
      0);
  login();
  RunResult r = run({"ssh-config"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = home() + "/ssh_config";
  writeFile(config, r.out);
  EXPECT_EQ(r.out.find("Host *"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n# Left out target \"x;touch ../owned\": its ID "
                       "cannot be used as an ssh host name.\n"),
            std::string::npos)
      << r.out;

  // What ssh itself reads from the text: one host, and nothing for others.
  auto proxyFor = [&](const std::string& host) {
    // With -G ssh prints the settings it resolved for the host and exits without connecting.
    RunResult g = runProgram({"ssh", "-G", "-F", config, host}, options());
    EXPECT_EQ(g.status, 0) << g.err;
    const std::size_t at = g.out.find("\nproxycommand ");
    if (at == std::string::npos) return std::string();
    // 14 is the length of the search text, its leading newline included; searching from at + 1
    // skips that newline and finds the line's end.
    return g.out.substr(at + 14, g.out.find('\n', at + 1) - at - 14);
  };
  EXPECT_TRUE(proxyFor("kst-a-host-proxycommand-touch-owned")
                  .ends_with(" open --client stdio --target %h"));
  EXPECT_EQ(proxyFor("elsewhere"), "");
}

}  // namespace
}  // namespace kst::test
