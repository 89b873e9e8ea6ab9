// The trace KST_DEBUG=1 asks for: what it says for each way a call fails,
// that it never carries a credential, and that without it nothing changes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "services.h"
#include "support.h"
#include "testbroker.h"

namespace kst::test {
namespace {

// Standard error without its trace lines.
std::string withoutTrace(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.rfind("debug: ", 0) != 0) out += line;
    start = end;
  }
  return out;
}

// A measured time differs between runs, and JSON leaves out a latency of
// 0 ms altogether.
std::string withoutDigits(std::string text) {
  std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
  const std::string zeroLeftOut = ",\"latency_ms\":";
  for (std::size_t at = text.find(zeroLeftOut); at != std::string::npos;
       at = text.find(zeroLeftOut)) {
    text.erase(at, zeroLeftOut.size());
  }
  return text;
}

// status's line without the session's time left, which can cross a
// minute between two runs ("1h 0m left", then "59m left").
std::string withoutTimeLeft(std::string text) {
  const std::size_t left = text.find(" left)");
  const std::size_t open = text.rfind('(', left);
  if (left != std::string::npos && open != std::string::npos) {
    text.erase(open, left - open);
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A broker reached through a proxy that wants credentials, so that a run
// holds every secret the program knows: the password, the token, and the
// proxy's credentials in both forms.
class TraceTest : public BrokerTest {
 protected:
  TraceTest() {
    broker().addTarget(kTargetSSH, echo_.port());
    broker().addTarget(kTargetGateway, 0);
    broker().addLab(kLab, R"({"nodes":[]})");
    proxy_.requireAuthorization(kProxyAuth);
  }

  // The broker under a name the proxy maps to it (loopback never goes
  // through a proxy).
  std::string server() {
    return "http://broker.test:" + std::to_string(broker().port());
  }

  RunOptions traced(const std::string& input = "") const {
    RunOptions o = options(input);
    o.env["KST_DEBUG"] = "1";
    o.env["KST_TUNNEL_PROXY"] = "env";  // the tunnel's CONNECT has them too
    o.env["HTTP_PROXY"] = "http://pr%6Fxy-user:pr0xy-pa55@127.0.0.1:" +
                          std::to_string(proxy_.port());
    return o;
  }

  static constexpr const char* kProxyAuth =
      "Basic cHJveHktdXNlcjpwcjB4eS1wYTU1";  // proxy-user:pr0xy-pa55

  testbroker::EchoServer echo_;
  testbroker::ConnectProxy proxy_;
};

TEST_F(TraceTest, EveryCommandKeepsCredentialsOutAndChangesNothingElse) {
  RunResult r = runBinary({"login", "--json", "--server", server()},
                          traced(kCredentials));
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult first = runBinary({"targets"}, traced());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string bearer = broker().requests().back().header("authorization");
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
  const std::string tokenValue = bearer.substr(7);
  std::vector<std::string> traces = {r.err, first.err};

  const std::vector<std::vector<std::string>> commands = {
      {"targets"},
      {"targets", "--json"},
      {"status"},
      {"lab", "--lab", "l1"},
      {"probe", "--target", "t-ssh"},
      {"doctor", "--target", "t-ssh", "--json"},
      {"management", "set", "--target", "t-gw", "--address", "10.0.0.9"},
      {"routed", "list"},
      {"ssh-config"},
      {"__complete", "targets"},
      {"guide", "ssh"},
      {"version"},
      {"open", "--target", "t-ssh", "--client", "stdio"},
      {"revoke"},
      {"targets"},
  };
  // open ends with its standard input, dropping what the tunnel has not
  // yet brought back, so its input ends only once the echo is here.
  auto run = [](const std::vector<std::string>& args, RunOptions o) {
    if (args[0] != "open") return runBinary(args, o);
    const std::string line = o.input;
    o.input.clear();
    o.holdStdin = true;
    std::vector<std::string> argv = {KST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    BackgroundRun child(argv, o);
    child.send(line);
    RunResult r;
    r.out = child.readExactly(line.size());
    child.closeStdin();
    r.status = child.wait();
    r.out += child.out;
    r.err = child.err;
    return r;
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // The same run without the variable, first: revoke ends the session.
    RunOptions plainRun = traced("ping\n");
    plainRun.env.erase("KST_DEBUG");
    const RunResult plain = run(args, plainRun);
    const RunResult debug = run(args, traced("ping\n"));
    EXPECT_FALSE(contains(plain.err, "debug: ")) << plain.err;
    EXPECT_TRUE(contains(debug.err, "debug: session file ")) << debug.err;
    if (args[0] != "revoke") {
      // A probe reports the relay's latency, which varies between runs.
      const bool timed = args[0] == "probe" || args[0] == "doctor";
      auto comparable = [&](const std::string& out) {
        if (timed) return withoutDigits(out);
        return args[0] == "status" ? withoutTimeLeft(out) : out;
      };
      EXPECT_EQ(comparable(debug.out), comparable(plain.out));
      EXPECT_EQ(withoutTrace(debug.err), plain.err);
      EXPECT_EQ(debug.status, plain.status);
    }
    if (args[0] == "open") {
      EXPECT_TRUE(contains(debug.err, "debug: tunnel: ready at +"))
          << debug.err;
    }
    traces.push_back(debug.err);
  }
  bool reachedBroker = false;
  for (const std::string& err : traces) {
    for (const std::string& secret :
         {std::string("secret"), tokenValue, std::string("Bearer"),
          std::string(kProxyAuth).substr(6), std::string("pr0xy-pa55"),
          std::string("pr%6Fxy"), std::string("proxy-user")}) {
      EXPECT_FALSE(contains(err, secret)) << secret << " in\n" << err;
    }
    reachedBroker =
        reachedBroker || contains(err, "via proxy http://127.0.0.1");
  }
  EXPECT_TRUE(reachedBroker);
  // The credentials went to the proxy, and never on to the broker.
  for (const std::string& auth : proxy_.authorizations()) {
    EXPECT_EQ(auth, kProxyAuth);
  }
  for (const auto& req : broker().requests()) {
    EXPECT_FALSE(req.hasHeader("proxy-authorization")) << req.target;
  }
}

// Each common failure names its step and cause in the trace, after the
// request it ended.
TEST_F(TraceTest, EachFailureNamesItsStepAndCause) {
  const std::string closed = [] {
    testbroker::TestBroker gone;
    return std::to_string(gone.port());
  }();
  TempDir certs;
  const auto otherCA = testbroker::makeTestCertificates(certs.path, "x.test");
  testbroker::TestBroker secure(testbroker::Options{true});
  testbroker::Reply away{302, ""};
  away.headers = {{"Location", "http://user:pw@127.0.0.2:1/elsewhere#f"}};
  broker().reply("POST", "/v1/session", away);

  struct Case {
    std::string what, server;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  const std::string proxyURL =
      "http://127.0.0.1:" + std::to_string(proxy_.port());
  const Case cases[] = {
      {"refused",
       "http://127.0.0.1:" + closed,
       {},
       {"debug: POST http://127.0.0.1:" + closed +
            "/v1/session via direct (no HTTP_PROXY set)\n",
        "debug: failed after ",
        "connect 127.0.0.1:" + closed + ": connection refused\n"}},
      {"loopback",
       "http://127.0.0.1:" + closed,
       {{"HTTP_PROXY", proxyURL}},
       {"via direct (loopback)\n"}},
      {"no proxy",
       "http://nowhere.invalid:" + closed,
       {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", ".invalid"}},
       {"via direct (NO_PROXY match)\n", ": resolve nowhere.invalid: "}},
      {"untrusted certificate",
       secure.url(),
       {{"SSL_CERT_FILE", otherCA.caCert}},
       {"tls handshake: certificate verify failed: unable to get local "
        "issuer certificate\n"}},
      {"proxy wants credentials",
       "https://broker.test:" + std::to_string(secure.port()),
       {{"HTTPS_PROXY", proxyURL}},
       {"via proxy " + proxyURL + " (HTTPS_PROXY)\n",
        "proxy CONNECT: 407 Proxy Authentication Required\n"}},
      {"proxy URL that does not parse",
       "http://broker.test:" + closed,
       {{"HTTP_PROXY", "http://u:pw@pro xy:1"}},
       {" (HTTP_PROXY)\n", "debug: failed after "}},
      {"redirect refused",
       broker().url(),
       {},
       {"debug: reply 302 over HTTP/1.1 in ",
        "debug: redirect to http://127.0.0.2:1/elsewhere refused: POST to "
        "another origin\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = options(kCredentials);
    o.env["KST_DEBUG"] = "1";
    for (const auto& [name, value] : c.env) o.env[name] = value;
    const RunResult r = runBinary({"login", "--json", "--server", c.server}, o);
    EXPECT_EQ(r.status, 1);
    for (const std::string& part : c.expected) {
      EXPECT_TRUE(contains(r.err, part)) << part << " not in\n" << r.err;
    }
    EXPECT_FALSE(contains(r.err, "pw@")) << r.err;
    // The trace comes before the error line, which stays the last.
    EXPECT_TRUE(r.err.ends_with(
        "\nkst-connect: could not reach the Kestrova Connect broker\n"))
        << r.err;
  }
}

// The tunnel's steps in order, each with its time since the dial began.
TEST(TraceTunnelTest, NamesEachStepOfTheDial) {
  testbroker::TestBroker broker(testbroker::Options{true});
  broker.addAccount("alice", "secret");
  testbroker::EchoServer echo;
  broker.addTarget(kTargetSSH, echo.port());
  TempDir home;
  RunOptions o;
  o.env["HOME"] = home.path;
  o.env["SSL_CERT_FILE"] = broker.caFile();
  o.input = kCredentials;
  ASSERT_EQ(runBinary({"login", "--json", "--server", broker.url()}, o).status,
            0);
  o.env["KST_DEBUG"] = "1";
  o.input = "hi\n";
  RunResult r =
      runBinary({"open", "--target", "t-ssh", "--client", "stdio"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  std::size_t at = 0;
  for (const std::string& step :
       {std::string("debug: tunnel: dial wss://localhost:") +
            std::to_string(broker.port()) +
            "/v1/tunnel via direct (KST_TUNNEL_PROXY unset)\n",
        std::string("debug: tunnel: connected to 127.0.0.1 port "),
        std::string("debug: tunnel: tls TLSv1."),
        std::string("debug: tunnel: upgrade status 101 at +"),
        std::string("debug: tunnel: ready at +")}) {
    at = r.err.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << " not in order in\n" << r.err;
  }

  testbroker::TunnelBehaviour refuse;
  refuse.refuseUpgrade = true;
  broker.tunnelBehaviour(refuse);
  r = runBinary({"open", "--target", "t-ssh", "--client", "stdio"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "debug: tunnel: upgrade status 403: ")) << r.err;
}

}  // namespace
}  // namespace kst::test

namespace kst::test {
namespace {

// A session file left at the old place that cannot be moved to the new one
// goes on being used, and the trace says why.
TEST(TraceSessionFileTest, NamesWhyTheOldPlaceIsKept) {
  TempDir home;
  const std::string old =
      home.path + "/Library/Application Support/Kestrova/Connect/session.json";
  ASSERT_EQ(runProgram({"mkdir", "-p", old.substr(0, old.rfind('/'))}).status,
            0);
  writeFile(old, "{}");
  writeFile(home.path + "/.config", "not a directory");
  RunOptions o;
  o.env["HOME"] = home.path;
  o.env["KST_DEBUG"] = "1";
  const RunResult r = runBinary({"status"}, o);
  EXPECT_EQ(r.err.rfind("debug: session file " + old + " (kept there: mkdir " +
                            home.path + "/.config: not a directory)\n",
                        0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace kst::test
