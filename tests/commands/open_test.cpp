#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "broker_fixture.h"
#include "launch/launcher.h"
#include "services.h"
#include "tls_front.h"

namespace kst::test {
namespace {

using testbroker::Reply;
using testbroker::TunnelBehaviour;

// A fake `open` (and terminal, for the Linux table) on PATH that records its
// arguments, one per line. The file appears whole, by a rename: nobody
// waits for the launched program.
std::string installFakeOpen(const std::string& dir) {
  const std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0700);
  for (const char* name : {"/open", "/x-terminal-emulator"}) {
    writeFile(bin + name,
              "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + dir +
                  "/open-args.new && mv " + dir + "/open-args.new " + dir +
                  "/open-args\n");
    chmod((bin + name).c_str(), 0700);
  }
  return bin;
}

class OpenTest : public BrokerTest {
 protected:
  explicit OpenTest(bool tls = false) : BrokerTest(tls) {
    broker().addTarget(targetJSON("echo", "guest-ssh", "ssh"), echo_.port());
    broker().addTarget(targetJSON("web", "guest-http", "http"), web_.port());
    broker().addTarget(targetJSON("sink", "eve-console", ""), sink_.port());
    login();
  }

  RunOptions withFakeOpen() {
    RunOptions o = options();
    o.env["PATH"] = installFakeOpen(home()) + ":" + std::getenv("PATH");
    return o;
  }

  // 100 MiB each way, every byte checked. Standard input's end is the
  // command's failure ("EOF"); so is the broker's end of the tunnel, with
  // its reason.
  void carries100MiBEachWay();

  // Round trips through a broker that fragments its messages and puts
  // pings and text between them: each answer arrives whole, none held back
  // for bytes still to come.
  void echoesThroughMisbehavingRelay();

  // The tunnel's connection is made while the session is refreshed; the
  // refresh still decides what the user and the broker see.
  void refreshFailsWhilePreconnected();
  void droppedPreconnectionIsDialledAgain();

  testbroker::EchoServer echo_;
  testbroker::HttpServer web_{"<html>lab page</html>"};
  testbroker::SinkServer sink_;
};

void OpenTest::carries100MiBEachWay() {
  const std::string data = randomBytes(100 << 20);
  const std::string digest = testbroker::sha256Hex(data);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("source", "guest-ssh", "ssh"), source.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool upload;          // else download: standard input stays open
    std::string wantErr;  // the whole line, or its start for a download
  };
  // clang-format off
  const Case cases[] = {
      // name        arguments                                                     upload  error line
      {"upload",     {"open", "--target", "sink", "--client", "stdio", "--json"},  true,   "kst-connect: EOF\n"},
      {"download",   {"open", "--target", "source"},                               false,  "kst-connect: websocket: close "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = c.upload ? options(data) : options();
    o.holdStdin = !c.upload;
    o.timeoutSeconds = 120;
    RunResult r = runBinary(c.args, o);
    EXPECT_EQ(r.status, 1);
    if (c.upload) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.wantErr);
      ASSERT_TRUE(sink_.waitForBytes(data.size(), 60));
      EXPECT_EQ(sink_.bytes(), data.size());
      EXPECT_EQ(sink_.sha256(), digest);
    } else {
      EXPECT_EQ(r.out.size(), data.size());
      EXPECT_EQ(testbroker::sha256Hex(r.out), digest);
      EXPECT_EQ(r.err.rfind(c.wantErr, 0), 0u) << r.err;
    }
  }
}

TEST_F(OpenTest, StdioCarries100MiBEachWay) { carries100MiBEachWay(); }

// Pipes and sockets are waited on by the event loop, regular files are
// read and written by threads; each way carries every byte.
TEST_F(OpenTest, StdioRelaysWhateverTheStandardStreamsAre) {
  const std::string data = randomBytes(8 << 20);
  const std::string digest = testbroker::sha256Hex(data);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("source", "guest-ssh", "ssh"), source.port());
  const std::string file = home() + "/stream";
  std::string uploaded;  // all that the sink should have had
  struct Case {
    const char* name;
    bool upload;
    bool sockets;
    bool regularFile;
  };
  for (const Case& c : {Case{"upload, sockets", true, true, false},
                        Case{"upload, regular file", true, false, true},
                        Case{"download, sockets", false, true, false},
                        Case{"download, regular file", false, false, true}}) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    o.socketStdio = c.sockets;
    o.timeoutSeconds = 60;
    std::vector<std::string> argv{KST_BINARY, "open", "--target",
                                  c.upload ? "sink" : "source"};
    if (c.regularFile) {
      if (c.upload) writeFile(file, data);
      argv = {"sh",
              "-c",
              std::string("exec \"$0\" open --target \"$1\" ") +
                  (c.upload ? "< \"$2\"" : "> \"$2\""),
              KST_BINARY,
              c.upload ? "sink" : "source",
              file};
    }
    if (c.upload) {
      if (!c.regularFile) o.input = data;
      uploaded += data;
      RunResult r = runProgram(argv, o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kst-connect: EOF\n");
      ASSERT_TRUE(sink_.waitForBytes(uploaded.size(), 30));
      EXPECT_EQ(sink_.bytes(), uploaded.size());
      EXPECT_EQ(sink_.sha256(), testbroker::sha256Hex(uploaded));
    } else {
      o.holdStdin = true;
      RunResult r = runProgram(argv, o);
      const std::string got = c.regularFile ? readFile(file) : r.out;
      EXPECT_EQ(got.size(), data.size());
      EXPECT_EQ(testbroker::sha256Hex(got), digest);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("kst-connect: websocket: close ", 0), 0u) << r.err;
    }
  }
}

// A terminal is read and written by threads: a typed line reaches the
// service, its answer comes back, and Ctrl-D ends the input.
TEST_F(OpenTest, StdioOnATerminal) {
  PtyRun run({KST_BINARY, "open", "--target", "echo"}, options().env);
  run.send("typed on a terminal\n");
  // The terminal echoes the line itself; the second copy came through the
  // tunnel.
  EXPECT_TRUE(run.expect("typed on a terminal\r\ntyped on a terminal\r\n"))
      << run.output();
  run.send("\x04");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.output().find("kst-connect: EOF\r\n"), std::string::npos)
      << run.output();
}

void OpenTest::echoesThroughMisbehavingRelay() {
  TunnelBehaviour b;
  b.textMessagesMidRelay = true;
  b.pingMidRelay = true;
  b.fragmentSize = 7;
  broker().tunnelBehaviour(b);
  RunOptions o = options();
  o.holdStdin = true;
  BackgroundRun run({KST_BINARY, "open", "--target", "echo"}, o);
  // No half-close: each round trip completes before input ends.
  run.send("hello\n");
  EXPECT_EQ(run.readLine(), "hello");
  const std::string block = randomBytes(60000);
  run.send(block);
  EXPECT_EQ(run.readExactly(block.size()), block);
  run.closeStdin();
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: EOF\n");
}

// The clients whose tunnel connection is made during the refresh: standard
// streams, and a native client that takes one connection.
const char* const kPreconnectingClients[] = {"stdio", "ssh"};

void OpenTest::refreshFailsWhilePreconnected() {
  const std::string saved = readFile(sessionFile());
  // Refused at once, with the handshake likely still under way, and after
  // the connection has long been made.
  for (const char* client : kPreconnectingClients) {
    for (double delay : {0.0, 0.3}) {
      SCOPED_TRACE(std::string(client) + " " + std::to_string(delay));
      Reply refused{401, R"({"ok":false,"error":"session_expired"})"};
      refused.delaySeconds = delay;
      broker().reply("GET", "/v1/session", refused);
      const std::size_t from = broker().requests().size();
      RunOptions o = withFakeOpen();
      o.input = "hello";
      RunResult r =
          runBinary({"open", "--target", "echo", "--client", client}, o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kst-connect: session expired; run kst-connect login\n");
      const auto seen = requestsSince(from);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, "/v1/session");
      EXPECT_EQ(readFile(sessionFile()), saved);
    }
  }
  // No native client was started.
  EXPECT_FALSE(fileExists(home() + "/open-args"));
  EXPECT_EQ(broker().tunnelsTotal(), 0);
  // Each unused connection was closed by the client, in order (over TLS
  // with its close_notify, never in the middle of a handshake).
  ASSERT_TRUE(eventually(
      [&] { return broker().unusedConnectionEnds().size() >= 4; }, 10));
  EXPECT_EQ(broker().unusedConnectionEnds(),
            std::vector<std::string>(4, "closed"));
  EXPECT_EQ(broker().tlsHandshakeFailures(), 0);
}

void OpenTest::droppedPreconnectionIsDialledAgain() {
  RunResult first = run({"targets", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto echoOnce = [&](const std::string& client) {
    RunOptions o = withFakeOpen();
    o.holdStdin = true;
    BackgroundRun run(
        {KST_BINARY, "open", "--target", "echo", "--client", client}, o);
    if (client == "stdio") {
      run.send("ping\n");
      EXPECT_EQ(run.readLine(), "ping");
      run.closeStdin();
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(run.err, "kst-connect: EOF\n");
      return;
    }
    // The test plays the native client the fake opener stands for.
    const int port = listeningPort(run.readLine());
    ASSERT_GT(port, 0);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "ping"));
    EXPECT_EQ(recvExactly(fd, 4), "ping");
    close(fd);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(
        eventually([&] { return fileExists(home() + "/open-args"); }, 20));
    std::remove((home() + "/open-args").c_str());
  };
  for (const char* client : kPreconnectingClients) {
    SCOPED_TRACE(client);
    broker().dropIdleConnections(0);
    broker().reply("GET", "/v1/session", Reply{200, first.out});
    const std::size_t dropped = broker().unusedConnectionEnds().size();
    // Made beside the refresh, the connection carries the tunnel: two in
    // all, however soon the refresh's reply comes.
    int accepted = broker().connectionsAccepted();
    echoOnce(client);
    EXPECT_EQ(broker().connectionsAccepted() - accepted, 2);
    EXPECT_EQ(broker().unusedConnectionEnds().size(), dropped);

    // The broker drops the connection that waits idle through a slow
    // refresh; the tunnel is dialled again once the refresh is in.
    broker().dropIdleConnections(0.2);
    Reply slow{200, first.out};
    slow.delaySeconds = 0.6;
    broker().reply("GET", "/v1/session", slow);
    const std::size_t from = broker().requests().size();
    const int tunnels = broker().tunnelsTotal();
    accepted = broker().connectionsAccepted();
    echoOnce(client);
    EXPECT_EQ(broker().connectionsAccepted() - accepted, 3);
    const auto ends = broker().unusedConnectionEnds();
    EXPECT_EQ(std::vector<std::string>(ends.begin() + dropped, ends.end()),
              (std::vector<std::string>{"dropped idle"}));
    const auto seen = requestsSince(from);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/session");
    EXPECT_EQ(seen[1].target, "/v1/tunnel");
    EXPECT_EQ(broker().tunnelsTotal() - tunnels, 1);
  }
  EXPECT_EQ(broker().tlsHandshakeFailures(), 0);
}

TEST_F(OpenTest, RefreshFailsWhilePreconnected) {
  refreshFailsWhilePreconnected();
}
TEST_F(OpenTest, DroppedPreconnectionIsDialledAgain) {
  droppedPreconnectionIsDialledAgain();
}

TEST_F(OpenTest, StdioEchoesThroughMisbehavingRelay) {
  echoesThroughMisbehavingRelay();
}

TEST_F(OpenTest, SingleConnectionModeWithANativeClient) {
  RunOptions o = withFakeOpen();
  o.holdStdin = true;
  BackgroundRun run(
      {KST_BINARY, "open", "--target", "echo", "--client", " AUTO "}, o);
  const std::string line = run.readLine();
  const int port = listeningPort(line);
  ASSERT_GT(port, 0) << line;
  EXPECT_EQ(line, "Loopback relay listening on 127.0.0.1:" +
                      std::to_string(port) + " for node-echo.");
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "ping through the tunnel"));
  EXPECT_EQ(recvExactly(fd, 23), "ping through the tunnel");
  // Only the client that was started may connect.
  EXPECT_EQ(connectLoopback(port), -1);
  close(fd);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      eventually([&] { return fileExists(home() + "/open-args"); }, 20));
  const std::string p = std::to_string(port);
  EXPECT_EQ(readFile(home() + "/open-args"),
            kBuiltLaunchTable == LaunchTable::macOS
                ? "-a\nTerminal\nssh://127.0.0.1:" + p + "\n"
                : "-e\nssh\n-p\n" + p + "\n127.0.0.1\n");
}

TEST_F(OpenTest, SingleConnectionModeReportsTunnelRefusals) {
  struct Case {
    TunnelBehaviour behaviour;
    std::string wantErr;
  };
  TunnelBehaviour refuse, notReady, closeAfterReady;
  refuse.refuseUpgrade = true;
  notReady.readyPayload = R"({"type":"READY"})";
  closeAfterReady.closeWithFrameAfterReady = true;
  const Case cases[] = {
      {refuse, "relay closed: could not open the secure relay\n"},
      {notReady, "relay closed: relay target was not ready\n"},
      {closeAfterReady, "relay closed: websocket: close 1000 (normal)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    broker().tunnelBehaviour(c.behaviour);
    BackgroundRun run(
        {KST_BINARY, "open", "--target", "echo", "--client", "ssh", "--json"},
        withFakeOpen());
    const std::string line = run.readLine();
    ASSERT_EQ(line.rfind(R"({"ok":true,"status":"listening","port":)", 0), 0u)
        << line;
    const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.err, c.wantErr);
    close(fd);
    // The launched client outlives the command; once it has left its mark
    // it no longer writes into the home the fixture removes at the end.
    EXPECT_TRUE(
        eventually([&] { return fileExists(home() + "/open-args"); }, 20));
    std::remove((home() + "/open-args").c_str());
  }
}

TEST_F(OpenTest, BrowserModeServesParallelRequestsAndEightAtOnce) {
  BackgroundRun run({KST_BINARY, "open", "--target", "web", "--client",
                     "browser", "--client-path", "/bin/true"},
                    options());
  const int port = listeningPort(run.readLine());
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  RunResult fetched = runProgram(
      {"sh", "-c",
       "for i in 1 2 3 4 5 6; do curl -sS " + url + " & done; wait"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  std::string six;
  for (int i = 0; i < 6; ++i) six += "<html>lab page</html>";
  EXPECT_EQ(fetched.out, six);

  // Eight held connections fill every slot; a ninth is closed at once.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(recvExactly(fd, 12), "");  // relayed: the server answered
    held.push_back(fd);
  }
  const int ninth = connectLoopback(port);
  ASSERT_GE(ninth, 0);
  EXPECT_EQ(recvExactly(ninth, 1), "");
  close(ninth);
  close(held.back());
  held.pop_back();
  ASSERT_TRUE(broker().waitForOpenTunnels(7, 20));
  // The slot comes back once the client has closed its end too, a moment
  // after the broker saw the tunnel go; until then a newcomer is turned
  // away at once, so try again until one is served.
  std::string answer;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    const int next = connectLoopback(port);
    sendAll(next, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    answer = recvExactly(next, 12);
    close(next);
  }
  EXPECT_EQ(answer, "HTTP/1.1 200");
  for (int fd : held) close(fd);
  run.kill();
}

// Another user on the machine reaches the loopback port as easily as the
// user does. As root, the command runs as one unprivileged user and the
// other user's programs as another (root itself is let in: it can read the
// session file anyway).
class OpenOtherUserTest : public OpenTest {
 protected:
  static constexpr const char* kUser = "65533";
  static constexpr const char* kOther = "65534";

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "runs programs as other uids: root only";
    if (runProgram({"setpriv", "--version"}).status != 0) {
      GTEST_SKIP() << "setpriv is not installed";
    }
  }
  // argv as uid (and gid) with no supplementary groups.
  static std::vector<std::string> as(const char* uid,
                                     std::vector<std::string> argv) {
    std::vector<std::string> out = {"setpriv", std::string("--reuid=") + uid,
                                    std::string("--regid=") + uid,
                                    "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // The session and the home become the user's, as after a login of theirs.
  void handHomeToUser() {
    ASSERT_EQ(
        runProgram({"chown", "-R", std::string(kUser) + ":" + kUser, home()})
            .status,
        0);
  }
  // A bash script run as uid with fd 3 connected to the port first.
  static std::vector<std::string> connected(const char* uid, int port,
                                            const std::string& script) {
    // A refused peer may find its connection reset before it writes: the
    // script must outlive that write to report what it read.
    return as(uid, {"bash", "-c",
                    "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" +
                        std::to_string(port) + " || exit 9; " + script});
  }
};

TEST_F(OpenOtherUserTest, SingleConnectionModeWaitsForItsOwnUser) {
  RunOptions o = withFakeOpen();
  handHomeToUser();
  o.holdStdin = true;
  BackgroundRun run(
      as(kUser, {KST_BINARY, "open", "--target", "echo", "--client", "ssh"}),
      o);
  const int port = listeningPort(run.readLine());
  ASSERT_GT(port, 0) << run.err;
  // The other user's program writes and reads to the end: it is closed
  // unread, and the one accept is still there for the user's client.
  RunResult other = runProgram(connected(
      kOther, port, "printf 'reload\\n' >&3; timeout 10 cat <&3 | wc -c"));
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "0\n");
  RunResult own = runProgram(
      connected(kUser, port, "printf ping >&3; timeout 10 head -c 4 <&3"));
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "ping");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "refused a connection from another user (uid 65534)\n");
  EXPECT_TRUE(
      eventually([&] { return fileExists(home() + "/open-args"); }, 20));
}

TEST_F(OpenOtherUserTest, BrowserModeGivesAnotherUserNoSlot) {
  handHomeToUser();
  BackgroundRun run(
      as(kUser, {KST_BINARY, "open", "--target", "web", "--client", "browser",
                 "--client-path", "/bin/true"}),
      options());
  const int port = listeningPort(run.readLine());
  ASSERT_GT(port, 0) << run.err;
  // Eight connections held by the other user, each with a request, all
  // made before the user's own: they come first to the accept.
  const std::string url = "127.0.0.1/" + std::to_string(port);
  RunOptions hold;
  hold.holdStdin = true;
  BackgroundRun other(
      as(kOther,
         {"bash", "-c",
          "trap '' PIPE; fds=(); for i in 1 2 3 4 5 6 7 8; do exec "
          "{fd}<>/dev/tcp/" +
              url +
              " || exit 9; printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' "
              ">&$fd; fds+=($fd); done; echo held; read -r; n=0; for fd in "
              "\"${fds[@]}\"; do n=$((n + $(timeout 5 cat <&$fd | wc -c))); "
              "done; echo $n"}),
      hold);
  ASSERT_EQ(other.readLine(), "held") << other.err;
  RunResult own =
      runProgram(as(kUser, {"curl", "-sS", "--max-time", "10",
                            "http://127.0.0.1:" + std::to_string(port) + "/"}));
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "<html>lab page</html>");
  other.send("\n");
  EXPECT_EQ(other.readLine(), "0");  // not one byte of the lab's page
  EXPECT_EQ(other.wait(), 0);
  run.kill();
  run.wait();
  std::string refusals;
  for (int i = 0; i < 8; ++i) {
    refusals += "refused a connection from another user (uid 65534)\n";
  }
  EXPECT_EQ(run.err, refusals);
}

TEST_F(OpenTest, ClientChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"open"},
       "target was not found; run kst-connect targets and choose an ID"},
      {{"open", "--target", " echo"},
       "target was not found; run kst-connect targets and choose an ID"},
      {{"open", "--target", "sink", "--client", "ssh"},
       "client \"ssh\" does not match target protocol \"eve-console\"; use "
       "--client auto"},
      {{"open", "--target", "web", "--client", "telnet"},
       "client \"telnet\" does not match target protocol \"http\"; use "
       "--client auto"},
      {{"open", "--target", "web", "--client", "browser", "--client-path",
        "/nonexistent/browser"},
       "could not launch browser; use --client stdio or install the native "
       "client: posix_spawnp: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: " + c.wantErr + "\n");
  }
}

class TlsOpenTest : public OpenTest {
 protected:
  TlsOpenTest() : OpenTest(true) {}
};

TEST_F(TlsOpenTest, StdioCarries100MiBEachWayOverWss) {
  carries100MiBEachWay();
}

TEST_F(TlsOpenTest, StdioEchoesThroughMisbehavingRelayOverWss) {
  echoesThroughMisbehavingRelay();
}

TEST_F(TlsOpenTest, RefreshFailsWhilePreconnectedOverWss) {
  refreshFailsWhilePreconnected();
}
TEST_F(TlsOpenTest, DroppedPreconnectionIsDialledAgainOverWss) {
  droppedPreconnectionIsDialledAgain();
}

// The same client against TLS that is not the broker's own code: Asio's
// stream in front of the plain broker.
class TlsFrontOpenTest : public OpenTest {
 protected:
  TlsFrontOpenTest()
      : files_(testbroker::makeTestCertificates(certs_.path)),
        front_(files_, broker().port()) {
    trustFile_ = files_.caCert;
    RunResult r = run({"login", "--json", "--server",
                       "https://localhost:" + std::to_string(front_.port())},
                      kCredentials);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  TempDir certs_;
  testbroker::TlsFiles files_;
  testbroker::TlsFront front_;
};

// Both ways intact. The download's tunnel, which the broker closes, ends
// with the client's close_notify before its TCP connection; the upload's
// ends at standard input's end, where the client drops the connection.
TEST_F(TlsFrontOpenTest, StdioCarries100MiBEachWay) {
  carries100MiBEachWay();
  std::vector<std::string> tunnels;
  // The client has left; its connections may still be being noted.
  for (std::size_t n = 1; tunnels.size() < 2 && front_.waitForEndings(n, 10);
       ++n) {
    const auto e = front_.endings()[n - 1];
    if (e.firstLine.rfind("GET /v1/tunnel", 0) == 0) tunnels.push_back(e.how);
  }
  EXPECT_EQ(tunnels, (std::vector<std::string>{"truncated", "close_notify"}));
}

TEST_F(TlsOpenTest, StdioUploadOverWss) {
  const std::string data = randomBytes(8 << 20);
  RunResult r = run({"open", "--target", "sink"}, data);
  EXPECT_EQ(r.err, "kst-connect: EOF\n");
  ASSERT_TRUE(sink_.waitForBytes(data.size(), 60));
  EXPECT_EQ(sink_.sha256(), testbroker::sha256Hex(data));
}

}  // namespace
}  // namespace kst::test
