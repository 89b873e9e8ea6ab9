// Shell completion: the candidates the hidden __complete command gives, its
// reading of the cached session file, and the bash, zsh and fish scripts
// driving the real binary against a session file fixture.
#include "commands/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "broker_fixture.h"

namespace kst::test {
namespace {

const std::string kScripts = std::string(KST_SOURCE_DIR) + "/completions";

Target target(std::string id, std::string name) {
  Target t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Kind = "guest-ssh";
  return t;
}

std::string values(const std::vector<Completion>& list) {
  std::string out;
  for (const Completion& c : list) out += (out.empty() ? "" : " ") + c.value;
  return out;
}

TEST(CompleteWords, FollowsTheCommandLine) {
  Session cached;
  cached.Targets = std::vector<Target>{
      target("t-ssh", "srv1"), target("t-gw", "gw"), target("x-web", "web1")};
  (*cached.Targets)[1].Kind = "eve-console";
  Lab lab;
  lab.ID = "lab-1";
  lab.Name = "campus";
  cached.Labs = std::vector<Lab>{lab};
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // words up to the cursor                want
      {{""},
       "login targets lab probe doctor guide management routed open console "
       "revoke version ssh-config status forward"},
      {{"status", ""}, "--json"},
      {{"ro"}, "routed"},
      {{"routed", ""}, "list set remove"},
      {{"management", ""}, "set"},
      {{"guide", "h"}, "https http"},
      {{"guide", "ssh", ""}, ""},
      {{"version", ""}, "--json"},
      {{"open", "-"}, "--target --client --client-path --json"},
      {{"open", "--target", ""}, "t-ssh t-gw x-web"},
      {{"open", "--json", "-target", "t"}, "t-ssh t-gw"},
      {{"open", "--target=t-g"}, "--target=t-gw"},
      {{"open", "--target", "t-ssh", "--client", "s"}, "stdio ssh"},
      {{"open", "--target=t-ssh", "--"}, "--target --client --client-path --json"},
      // The parser stops at a word that is not a flag, and after "--".
      {{"open", "t-ssh", "--"}, ""},
      {{"open", "--", "--"}, ""},
      {{"console", "-"}, "--target --log --escape --reconnect --keepalive"},
      // Only the targets a console connects to.
      {{"console", "--target", ""}, "t-gw"},
      {{"console", "--target=t"}, "--target=t-gw"},
      {{"routed", "set", "--edge", ""}, "t-ssh t-gw x-web"},
      {{"routed", "set", "--interface", ""}, ""},
      {{"routed", "bogus", ""}, ""},
      {{"lab", "--lab", ""}, "lab-1"},
      {{"ssh-config", "--p"}, "--prefix"},
      {{"forward", ""}, "t-ssh t-gw x-web"},
      {{"forward", "t-ssh", "--json", "2222:t-"}, "2222:t-ssh 2222:t-gw"},
      {{"forward", "-"}, "--json --keepalive"},
      {{"forward", "--keepalive", ""}, ""},
      {{"Open", ""}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(values(completeWords(c.words, cached)), c.want);
  }
  // Targets and labs carry their names, flags their help.
  const auto ids = completeWords({"probe", "--target", "t-s"}, cached);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].description, "srv1");
  EXPECT_EQ(completeWords({"lab", "--lab", ""}, cached)[0].description,
            "campus");
  EXPECT_EQ(completeWords({"lab", "--j"}, cached)[0].description,
            "write the selected lab topology as JSON");
}

// A scratch HOME whose session file the binary and the scripts read; the
// file names a live test broker, which must never hear from them.
class CompleteTest : public BrokerTest {
 protected:
  void writeSession(const std::string& targets, long long expiresAt) {
    std::filesystem::create_directories(
        std::filesystem::path(sessionFile()).parent_path());
    writeFile(sessionFile(),
              R"({"server":")" + broker().url() +
                  R"(","username":"alice","token":"tok","expires_at":)" +
                  std::to_string(expiresAt) + R"(,"targets":)" + targets +
                  R"(,"labs":[{"id":"lab-1","name":"campus"}]})");
  }
  void writeFixture() {
    writeSession(R"([{"id":"t-ssh","name":"srv1","kind":"guest-ssh"},)"
                 R"({"id":"t-gw","name":"gw","kind":"eve-console"}])",
                 4102444800);
  }
  // The scripts find the program on PATH, as they would once installed.
  RunOptions shellOptions() const {
    RunOptions o = options();
    o.env["PATH"] = std::filesystem::path(KST_BINARY).parent_path().string() +
                    ":" + std::getenv("PATH");
    return o;
  }
};

TEST_F(CompleteTest, HelperReadsOnlyTheCachedSession) {
  RunResult r = run({"__complete", "targets"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "no session: nothing";
  EXPECT_EQ(r.err, "");

  // Expired by the clock: the cached lists are still offered.
  writeSession(R"([{"id":"t-ssh","name":"srv1"}])", 1);
  r = run({"__complete", "targets"});
  EXPECT_EQ(r.out, "t-ssh\tsrv1\n");
  r = run({"__complete", "labs"});
  EXPECT_EQ(r.out, "lab-1\tcampus\n");
  const std::string before = readFile(sessionFile());
  r = run({"__complete", "words", "open", "--target", ""});
  EXPECT_EQ(r.out, "t-ssh\tsrv1\n");
  EXPECT_EQ(readFile(sessionFile()), before) << "the file is never written";

  writeFile(sessionFile(), "{not json");
  r = run({"__complete", "targets"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  r = run({"__complete", "bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kst-connect: unknown completion \"bogus\"\n");
  EXPECT_TRUE(broker().requests().empty());
}

// Runs the bash completion function on COMP_WORDS/COMP_CWORD as bash would
// set them, and gives COMPREPLY joined by blanks.
std::string bashComplete(const RunOptions& o,
                         const std::vector<std::string>& words, int cword) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  RunResult r = runProgram({"bash", "-c",
                            ". \"$0\"; COMP_WORDS=(" + array +
                                "); COMP_CWORD=" + std::to_string(cword) +
                                "; _kst_connect; echo \"${COMPREPLY[*]}\"",
                            kScripts + "/kst-connect.bash"},
                           o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST_F(CompleteTest, BashScriptCompletesFromTheSessionFile) {
  writeFixture();
  writeFile(home() + "/ssh-client", "");
  struct Case {
    std::vector<std::string> words;
    int cword;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // COMP_WORDS                                        COMP_CWORD want
      {{"kst-connect", "op"}, 1, "open"},
      {{"kst-connect", "open", "--target", ""}, 3, "t-ssh t-gw"},
      {{"kst-connect", "open", "--target", "t-s"}, 3, "t-ssh"},
      // Bash splits "--target=t-g" at "=".
      {{"kst-connect", "open", "--target", "=", "t-g"}, 4, "t-gw"},
      {{"kst-connect", "open", "--target", "="}, 3, "=t-ssh =t-gw"},
      {{"kst-connect", "open", "--target", "=", "t-ssh", "--cl"}, 5,
       "--client --client-path"},
      {{"kst-connect", "open", "--client", "a"}, 3, "auto"},
      {{"kst-connect", "routed", "set", "--edge", "t-g"}, 4, "t-gw"},
      {{"kst-connect", "lab", "--lab", ""}, 3, "lab-1"},
      {{"kst-connect", "guide", "c"}, 2, "console"},
      {{"kst-connect", "open", "--client-path", home() + "/ssh-c"}, 3,
       home() + "/ssh-client"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(bashComplete(shellOptions(), c.words, c.cword), c.want);
  }
  EXPECT_TRUE(broker().requests().empty());
}

// Bash splits words at ":" too, and replaces only what follows the last one.
TEST_F(CompleteTest, BashScriptCompletesIDsHoldingAColon) {
  writeSession(R"([{"id":"lab-1:node3","name":"r1"},)"
               R"({"id":"lab-1:node4","name":"r2"},{"id":"t-gw","name":"gw"}])",
               4102444800);
  struct Case {
    std::vector<std::string> words;
    int cword;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // COMP_WORDS                                             COMP_CWORD want
      {{"kst-connect", "open", "--target", "lab-1", ":", "node3"}, 5, "node3"},
      {{"kst-connect", "open", "--target", "lab-1", ":", "no"}, 5, "node3 node4"},
      {{"kst-connect", "open", "--target", "lab-1", ":"}, 4, "node3 node4"},
      {{"kst-connect", "open", "--target", "lab-1"}, 3, "lab-1:node3 lab-1:node4"},
      {{"kst-connect", "open", "--target", "=", "lab-1", ":", "node4"}, 6, "node4"},
      {{"kst-connect", "open", "--target", "lab-1", ":", "node3", "--cl"}, 6,
       "--client --client-path"},
      // forward's PORT: in front of an ID
      {{"kst-connect", "forward", "2222", ":", "t-"}, 4, "t-gw"},
      {{"kst-connect", "forward", "2222", ":", "lab-1", ":", "node"}, 6, "node3 node4"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(bashComplete(shellOptions(), c.words, c.cword), c.want);
  }
}

TEST_F(CompleteTest, ZshScriptParsesAndDescribesTargets) {
  RunResult syntax = runProgram({"zsh", "-n", kScripts + "/_kst-connect"});
  ASSERT_EQ(syntax.status, 0) << syntax.err;
  writeFixture();
  // Outside the completion system: _describe is stood in by a function
  // that prints what it was handed, so the script's own work shows.
  RunResult r = runProgram(
      {"zsh", "-f", "-c",
       "_describe() { print -l -- \"${(@P)${@[-1]}}\" }; "
       "words=(kst-connect open --target ''); CURRENT=4; source \"$0\"",
       kScripts + "/_kst-connect"},
      shellOptions());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "t-ssh:srv1\nt-gw:gw\n");
}

TEST_F(CompleteTest, FishScriptParsesAndCompletesTargets) {
  RunResult syntax = runProgram({"fish", "-n", kScripts + "/kst-connect.fish"});
  ASSERT_EQ(syntax.status, 0) << syntax.err;
  writeFixture();
  RunResult r =
      runProgram({"fish", "--no-config", "-c",
                  "source $argv[1]; complete -C 'kst-connect open --target '",
                  kScripts + "/kst-connect.fish"},
                 shellOptions());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "t-gw\tgw\nt-ssh\tsrv1\n");
}

}  // namespace
}  // namespace kst::test
