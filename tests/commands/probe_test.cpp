/*
 * Runs the client's `probe` and `doctor` commands against the fixture's broker and checks what a
 * readiness check prints, how it exits and what the broker saw of it. A test usually sets how the
 * broker's tunnel behaves, runs the command to its end, then matches exit status, standard output
 * and standard error. JSON results go through resultPattern for their shape and latencyOf for
 * their timing. Where the broker's own counts matter, tests wait for its tunnels to close or
 * compare with a count taken beforehand. A TLS variant of the fixture repeats the basic case over
 * an encrypted connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "broker_fixture.h"

namespace kst::test {
namespace {

using testbroker::TunnelBehaviour;

// The latency_ms of a JSON readiness result; 0 when the key is left out.
long latencyOf(const std::string& json) {
  // The search finds the key anywhere in the output, so this does not check the shape of the
  // result; resultPattern does that. A missing key gives 0, which fails any positive lower bound a
  // caller sets.
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(R"("latency_ms":(\d+))"))) {
    return 0;
  }
  return std::stol(m[1]);
}

// A readiness result with any latency (the key is left out when it is 0).
std::string resultPattern(const std::string& status, const std::string& id,
                          const std::string& protocol) {
  // The three arguments go into the regex unescaped, so they must hold no special characters; the
  // hyphens in "t-ssh" or "eve-console" are literal here. The key order is fixed, and an explicit
  // "latency_ms":0 does not match, only its absence. With regex_match the closing \n also rules
  // out further output.
  return R"(\{"ok":true,"status":")" + status + R"(","target_id":")" + id +
         R"(","protocol":")" + protocol + R"("(,"latency_ms":[1-9]\d*)?\}\n)";
}

// The constructor logs in, so every test starts with a session; the tls flag reaches the base
// fixture and lets a derived class reuse the same setup.
class ProbeTest : public BrokerTest {
 protected:
  explicit ProbeTest(bool tls = false) : BrokerTest(tls) {
    broker().addTarget(kTargetSSH, 0);
    broker().addTarget(kTargetGateway, 0);
    login();
  }
};

TEST_F(ProbeTest, ReadyForBothCommandWords) {
  struct Case {
    std::string id;
    std::string protocol;  // the protocol, else the kind
  };
  const Case cases[] = {{"t-ssh", "ssh"}, {"t-gw", "eve-console"}};
  int tunnels = 0;
  for (const char* word : {"probe", "doctor"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(word) + " " + c.id);
      RunResult r = run({word, "--target", c.id});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(std::regex_match(
          r.out, std::regex(c.protocol + R"( is ready \(\d+ ms\)\.\n)")))
          << r.out;
      EXPECT_EQ(r.err, "");

      r = run({word, "--json", "--target", c.id});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(std::regex_match(
          r.out, std::regex(resultPattern("ready", c.id, c.protocol))))
          << r.out;
      // One tunnel for the text run and one for the JSON run: two words, two targets and two modes
      // make 8.
      tunnels += 2;
    }
  }
  // The command can exit before the broker has noted the close, so the reasons are read only once
  // no tunnel is open.
  ASSERT_TRUE(broker().waitForOpenTunnels(0, 20));
  EXPECT_EQ(broker().tunnelsTotal(), tunnels);
  // Comparing the whole list shows that each tunnel was closed once with this code and text, with
  // no other ending among them.
  EXPECT_EQ(broker().closeReasons(),
            std::vector<std::string>(tunnels, "1000 readiness check complete"));
}

TEST_F(ProbeTest, LatencyCoversTheWaitForReady) {
  TunnelBehaviour slow;
  // 0.3 s is the 300 ms lower bound below: a latency taken before the ready message arrived would
  // fall short of it. The upper bound only leaves room for a slow machine.
  slow.delayReadySeconds = 0.3;
  broker().tunnelBehaviour(slow);
  RunResult r = run({"doctor", "--target", "t-ssh", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(latencyOf(r.out), 300);
  EXPECT_LT(latencyOf(r.out), 5000);
}

TEST_F(ProbeTest, FlagMessagesNameTheProbeSet) {
  // Both words print this listing, so `doctor` also answers with "Usage of probe". An unknown flag
  // is reported twice: bare before the listing, and with the program's prefix after it.
  const std::string listing =
      "Usage of probe:\n"
      "  -json\n"
      "    \twrite a machine-readable readiness result\n"
      "  -target string\n"
      "    \topaque target ID from kst-connect targets\n";
  struct Case {
    std::string flag;
    std::string wantErr;
  };
  const Case cases[] = {
      {"-h", listing + "kst-connect: flag: help requested\n"},
      {"--bogus", "flag provided but not defined: -bogus\n" + listing +
                      "kst-connect: flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    for (const char* word : {"probe", "doctor"}) {
      SCOPED_TRACE(std::string(word) + " " + c.flag);
      // A valid target follows the bad flag, so the zero tunnel count at the end shows that the
      // flag alone stopped the command.
      RunResult r = run({word, c.flag, "--target", "t-ssh"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.wantErr);
    }
  }
  EXPECT_EQ(broker().tunnelsTotal(), 0);
}

TEST_F(ProbeTest, TargetChecks) {
  // Login has already made requests, so only those after this point count. The two blank IDs send
  // none and the four unknown ones send one each, which gives the 4 expected below.
  const std::size_t before = broker().requests().size();
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::string notFound =
      "target was not found; refresh the device list and try again";
  // An ID of nothing but whitespace counts as missing. Any other ID is compared exactly:
  // surrounding whitespace is not trimmed and case matters, so " t-ssh" and "T-SSH" are both
  // unknown.
  const Case cases[] = {
      {{"probe"}, "target ID is required"},
      {{"doctor", "--target", " \t"}, "target ID is required"},
      {{"probe", "--target", " t-ssh"}, notFound},
      {{"doctor", "--target", "t-ssh\n"}, notFound},
      {{"probe", "--target", "T-SSH", "--json"}, notFound},
      {{"probe", "--target", "d-ssh"}, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
  }
  // Only the lookups refreshed the session; nothing was dialled.
  EXPECT_EQ(requestsSince(before).size(), 4u);
  EXPECT_EQ(broker().tunnelsTotal(), 0);

  // A refused refresh ends the probe before any lookup or dial.
  broker().expireTokens();
  RunResult r = run({"doctor", "--target", "t-ssh"});
  EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
  EXPECT_EQ(broker().tunnelsTotal(), 0);

  // The blank test comes before the session is read.
  std::remove(sessionFile().c_str());
  r = run({"probe", "--target", "  "});
  EXPECT_EQ(r.err, "kst-connect: target ID is required\n");
}

// The two modes differ when the relay answers but is not ready: JSON reports "not_ready" and exits
// 0, while text mode prints an error and exits 1. A refused upgrade fails both.
TEST_F(ProbeTest, TunnelOutcomes) {
  struct Case {
    const char* name;
    TunnelBehaviour behaviour;
    std::string wantStatus;  // "" when the probe fails outright
    std::string wantErr;     // the error line of both modes, or of text mode
  };
  TunnelBehaviour wrongType, errorReply, refused, dropped, closedByRelay;
  // The type is compared with its case, so "Ready" is not accepted.
  wrongType.readyPayload = R"({"type":"Ready"})";
  errorReply.readyPayload = R"({"type":"error","code":"target_unavailable"})";
  refused.refuseUpgrade = true;
  // Once the ready message is in, losing the tunnel no longer changes the result, whichever way
  // the broker ends it.
  dropped.closeAfterReady = true;
  closedByRelay.closeWithFrameAfterReady = true;
  const std::string notReady = "relay target was not ready";
  const Case cases[] = {
      {"wrong type", wrongType, "not_ready", notReady},
      {"error reply", errorReply, "not_ready", notReady},
      {"refused", refused, "", "could not open the secure relay"},
      {"dropped after ready", dropped, "ready", ""},
      {"closed after ready", closedByRelay, "ready", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker().tunnelBehaviour(c.behaviour);
    RunResult json = run({"probe", "--target", "t-ssh", "--json"});
    RunResult text = run({"probe", "--target", "t-ssh"});
    if (c.wantStatus.empty()) {
      EXPECT_EQ(json.status, 1);
      EXPECT_EQ(json.out, "");
      EXPECT_EQ(json.err, "kst-connect: " + c.wantErr + "\n");
    } else {
      EXPECT_EQ(json.status, 0) << json.err;
      EXPECT_TRUE(std::regex_match(
          json.out, std::regex(resultPattern(c.wantStatus, "t-ssh", "ssh"))))
          << json.out;
    }
    if (c.wantErr.empty()) {
      EXPECT_EQ(text.status, 0) << text.err;
      EXPECT_TRUE(std::regex_match(
          text.out, std::regex(R"(ssh is ready \(\d+ ms\)\.\n)")))
          << text.out;
    } else {
      EXPECT_EQ(text.status, 1);
      EXPECT_EQ(text.out, "");
      EXPECT_EQ(text.err, "kst-connect: " + c.wantErr + "\n");
    }
  }
}

// A probe of t-ssh against a relay that never sends its ready message, in
// JSON: "not_ready" after between least and most milliseconds.
void expectNotReadyInJSON(const RunResult& r, long least, long most) {
  // A failed ASSERT returns from this helper only, and the calling test carries on. The bounds
  // take in least but not most.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(resultPattern("not_ready", "t-ssh", "ssh"))))
      << r.out;
  EXPECT_GE(latencyOf(r.out), least);
  EXPECT_LT(latencyOf(r.out), most);
}

TEST_F(ProbeTest, SilentRelayIsNotReadyAfterTwelveSeconds) {
  if (skipSlow()) GTEST_SKIP() << "slow: 12 s";
  TunnelBehaviour silent;
  silent.noReady = true;
  broker().tunnelBehaviour(silent);
  expectNotReadyInJSON(run({"probe", "--target", "t-ssh", "--json"}), 12000,
                       14000);
}

// The same silence against a shortened ready deadline, in a fork of the
// test: both output modes, each ending when the deadline does.
TEST_F(ProbeTest, SilentRelayIsNotReadyWhenTheReadyDeadlineEnds) {
  TunnelBehaviour silent;
  silent.noReady = true;
  broker().tunnelBehaviour(silent);
  RunOptions o = options();
  // The deadlines need a value before the next line can write through them; only the ready
  // deadline is changed from its default.
  o.deadlines = Deadlines{};
  o.deadlines->ready = std::chrono::milliseconds(500);
  expectNotReadyInJSON(runBinary({"probe", "--target", "t-ssh", "--json"}, o),
                       500, 2500);
  // Same options, so the text run meets the same 500 ms deadline and must turn the silence into an
  // error.
  RunResult text = runBinary({"probe", "--target", "t-ssh"}, o);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "kst-connect: relay target was not ready\n");
}

class TlsProbeTest : public ProbeTest {
 protected:
  TlsProbeTest() : ProbeTest(true) {}
};

TEST_F(TlsProbeTest, ReadyOverWss) {
  RunResult r = run({"probe", "--target", "t-ssh", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(resultPattern("ready", "t-ssh", "ssh"))))
      << r.out;
  ASSERT_TRUE(broker().waitForOpenTunnels(0, 20));
  EXPECT_EQ(broker().closeReasons(),
            std::vector<std::string>{"1000 readiness check complete"});
}

}  // namespace
}  // namespace kst::test
