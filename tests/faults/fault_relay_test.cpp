// The relay against a misbehaving broker tunnel and misbehaving local
// clients, end to end: the built binary, the test broker and real local
// services. Each case checks what arrives (sizes and SHA-256), how the
// command ends, and that the process holds no more descriptors, memory or
// children than before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "broker_fixture.h"
#include "services.h"

namespace kst::test {
namespace {

using testbroker::sha256Hex;
using testbroker::TunnelBehaviour;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1 << 20;

// Everything the peer sends until it closes (or resets) the connection.
std::string recvAll(int fd, double seconds = 20) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Reads n bytes of a run's standard output in pieces, for transfers that
// outlast one readExactly.
std::string readOutput(BackgroundRun& run, std::size_t n, double seconds) {
  std::string got;
  got.reserve(n);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (got.size() < n && !run.outputEnded() && Clock::now() < deadline) {
    got += run.readExactly(std::min<std::size_t>(n - got.size(), 16 * MiB));
  }
  return got;
}

// The two ways a broker may end a tunnel, and what the relay reports.
struct TunnelEnd {
  bool withFrame;
  std::string report;
};
const TunnelEnd kTunnelEnds[] = {
    {true, "websocket: close 1000 (normal)"},
    {false, "websocket: close 1006 (abnormal closure): unexpected EOF"},
};

class RelayFaultTest : public BrokerTest {
 protected:
  explicit RelayFaultTest(bool tls = false) : BrokerTest(tls) { login(); }

  void SetUp() override {
    if (openDescriptors(getpid()) < 0) GTEST_SKIP() << "needs Linux's /proc";
  }

  void TearDown() override {
    const std::string dir = sessionFile().substr(0, sessionFile().rfind('/'));
    EXPECT_TRUE(sessionTemporaries(dir).empty());
  }

  // The options of a relay that runs until its tunnel ends.
  RunOptions held() const {
    RunOptions o = options();
    o.holdStdin = true;
    o.timeoutSeconds = 120;
    return o;
  }

  // Starts open in browser mode for target with a browser that exits at
  // once; the port it listens on is in *port. Returns once the browser has
  // run: the port is printed before the launch, and the launch may hold a
  // descriptor of its own, so counting descriptors earlier would race it.
  std::unique_ptr<BackgroundRun> startBrowserMode(const std::string& target,
                                                  int* port) {
    const std::string browser = home() + "/browser";
    const std::string ran = browser + ".ran";
    writeFile(browser, "#!/bin/sh\n: > \"$0.ran\"\n");
    chmod(browser.c_str(), 0700);
    unlink(ran.c_str());
    auto run = std::make_unique<BackgroundRun>(
        std::vector<std::string>{KST_BINARY, "open", "--target", target,
                                 "--client", "browser", "--client-path",
                                 browser},
        options());
    *port = listeningPort(run->readLine());
    EXPECT_TRUE(eventually([&] { return access(ran.c_str(), F_OK) == 0; }, 20))
        << "the browser did not run";
    return run;
  }

  // Relays target through standard input and output while the broker ends
  // the tunnel after `cut` bytes of data: those bytes, then the end as the
  // command's failure.
  void expectStdioCut(const std::string& target, const std::string& data,
                      std::size_t cut, const TunnelEnd& end) {
    TunnelBehaviour b;
    b.endAfterBytes = cut;
    b.endWithFrame = end.withFrame;
    broker().tunnelBehaviour(b);
    RunResult r = runBinary({"open", "--target", target}, held());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst-connect: " + end.report + "\n");
    EXPECT_EQ(r.out.size(), cut);
    EXPECT_EQ(sha256Hex(r.out),
              sha256Hex(std::string_view(data).substr(0, cut)));
  }

  // A frame whose 64-bit length has its top bit set, from a broker that
  // then never closes the connection: a protocol error that ends the relay
  // at once, the client closing TCP itself after its close frame.
  void badFrameLengthEndsTheRelayPromptly() {
    broker().addTarget(targetJSON("ssh", "guest-ssh", "ssh"), 0);
    TunnelBehaviour b;
    b.badLengthAfterReady = true;
    broker().tunnelBehaviour(b);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = runBinary({"open", "--target", "ssh"}, held());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kst-connect: websocket: frame length has its top bit set\n");
    EXPECT_EQ(r.out, "") << "no byte of that frame is relayed";
    EXPECT_LT(seconds, 5);
    EXPECT_TRUE(broker().waitForOpenTunnels(0, 5));
  }

  // A thousand pings before every echoed chunk, data flowing both ways.
  void pingFloodNeitherStarvesTheRelayNorGrowsMemory();

  // A ping before every echoed chunk while an upload streams in without
  // waiting for its echo.
  void pingsDuringABigUploadDoNotStallIt();

  // A download whose every message comes one byte per frame.
  void oneByteFragmentsArriveIntact();

  // A message's first frame reaches the local end while the broker holds
  // back the rest.
  void partOfAMessageIsNotHeldForTheRest();

  // After a browser-mode run's connections have ended: every tunnel is
  // closed, the descriptors are back to the count before them, and no child
  // but the browser it started is left.
  void expectNothingLeft(BackgroundRun& run, int baseline) {
    EXPECT_TRUE(broker().waitForOpenTunnels(0, 20));
    EXPECT_TRUE(
        eventually([&] { return openDescriptors(run.pid()) == baseline; }, 20))
        << "descriptors: " << openDescriptors(run.pid()) << ", before "
        << baseline;
    EXPECT_LE(childProcesses(run.pid()).size(), 1u);
    EXPECT_GT(residentKiB(run.pid()), 0) << "browser mode ended";
  }
};

TEST_F(RelayFaultTest, BrokerEndsTheTunnelMidStream) {
  const std::string data = randomBytes(4 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("ssh", "guest-ssh", "ssh"), source.port());
  broker().addTarget(targetJSON("web", "guest-http", "http"), source.port());
  const std::uint64_t cut = MiB + 123;
  const std::string before = sha256Hex(std::string_view(data).substr(0, cut));
  int webPort = 0;
  auto web = startBrowserMode("web", &webPort);
  ASSERT_GT(webPort, 0);
  const int baseline = openDescriptors(web->pid());

  for (const TunnelEnd& end : kTunnelEnds) {
    SCOPED_TRACE(end.report);
    expectStdioCut("ssh", data, cut, end);

    // One native client: the same bytes, then its connection closes and
    // the command succeeds with the cause on standard error.
    BackgroundRun one({KST_BINARY, "open", "--target", "ssh", "--client", "ssh",
                       "--client-path", "/bin/true"},
                      options());
    const int port = listeningPort(one.readLine());
    ASSERT_GT(port, 0);
    int fd = connectLoopback(port);
    std::string got = recvAll(fd);
    close(fd);
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(one.err, "relay closed: " + end.report + "\n");
    EXPECT_EQ(got.size(), cut);
    EXPECT_EQ(sha256Hex(got), before);

    // Browser mode: the same, and the process keeps nothing of it.
    fd = connectLoopback(webPort);
    got = recvAll(fd);
    close(fd);
    EXPECT_EQ(got.size(), cut);
    EXPECT_EQ(sha256Hex(got), before);
    expectNothingLeft(*web, baseline);
  }
}

class TlsRelayFaultTest : public RelayFaultTest {
 protected:
  TlsRelayFaultTest() : RelayFaultTest(true) {}
};

// Over TLS a dropped connection is a truncated stream, reported the same.
TEST_F(TlsRelayFaultTest, BrokerEndsTheTunnelMidStream) {
  const std::string data = randomBytes(4 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("ssh", "guest-ssh", "ssh"), source.port());
  for (const TunnelEnd& end : kTunnelEnds) {
    SCOPED_TRACE(end.report);
    expectStdioCut("ssh", data, 2 * MiB + 5, end);
  }
}

TEST_F(RelayFaultTest, BadFrameLengthEndsTheRelayPromptly) {
  badFrameLengthEndsTheRelayPromptly();
}

TEST_F(TlsRelayFaultTest, BadFrameLengthEndsTheRelayPromptly) {
  badFrameLengthEndsTheRelayPromptly();
}

// Over TLS many one-byte frames arrive in each record: the relay gathers
// them without waiting for more.
TEST_F(TlsRelayFaultTest, OneByteFragmentsArriveIntact) {
  oneByteFragmentsArriveIntact();
}

// Over TLS the relay gathers what has already arrived of a message into one
// local write, and must stop there.
TEST_F(TlsRelayFaultTest, PartOfAMessageIsNotHeldForTheRest) {
  partOfAMessageIsNotHeldForTheRest();
}

// Relaying has no time limit: a stall three times as long as every
// deadline the program has (shortened, so that the case takes seconds and
// runs in a fork of the test) leaves the tunnel open, and the rest arrives
// after it.
TEST_F(RelayFaultTest, StalledTunnelStaysOpenAndCarriesOn) {
  const std::string data = randomBytes(2 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("src", "guest-ssh", "ssh"), source.port());
  RunOptions o = held();
  o.deadlines = Deadlines{};
  TunnelBehaviour b;
  b.stallAfterBytes = MiB;
  b.stallSeconds =
      3 * std::chrono::duration<double>(o.deadlines->ready).count();
  broker().tunnelBehaviour(b);

  const auto start = Clock::now();
  BackgroundRun run({KST_BINARY, "open", "--target", "src"}, o);
  std::string got = readOutput(run, MiB, 20);
  ASSERT_EQ(got.size(), MiB);
  EXPECT_EQ(broker().tunnelsOpen(), 1);
  got += readOutput(run, data.size() - MiB, 60);
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  // the stall happened, and the relay outlived it
  EXPECT_GE(took, b.stallSeconds - 0.5);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(sha256Hex(got), sha256Hex(data));
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: websocket: close 1000 (normal)\n");
  EXPECT_EQ(broker().tunnelsOpen(), 0);
}

// Each byte costs the relay a read of its own, so the data is kept small.
void RelayFaultTest::oneByteFragmentsArriveIntact() {
  const std::string data = randomBytes(64 * 1024 + 7);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("src", "guest-ssh", "ssh"), source.port());
  TunnelBehaviour b;
  b.fragmentSize = 1;
  broker().tunnelBehaviour(b);
  RunResult r = runBinary({"open", "--target", "src"}, held());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kst-connect: websocket: close 1000 (normal)\n");
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_EQ(sha256Hex(r.out), sha256Hex(data));
}

TEST_F(RelayFaultTest, OneByteFragmentsArriveIntact) {
  oneByteFragmentsArriveIntact();
}

void RelayFaultTest::partOfAMessageIsNotHeldForTheRest() {
  testbroker::EchoServer echo;
  broker().addTarget(targetJSON("echo", "guest-ssh", "ssh"), echo.port());
  TunnelBehaviour b;
  b.fragmentSize = 4;
  b.pauseAfterFirstFragmentSeconds = 60;  // longer than the read below waits
  broker().tunnelBehaviour(b);
  BackgroundRun run({KST_BINARY, "open", "--target", "echo"}, held());
  run.send("hello\n");
  EXPECT_EQ(run.readExactly(4), "hell");
  run.kill();
  run.wait();
}

TEST_F(RelayFaultTest, PartOfAMessageIsNotHeldForTheRest) {
  partOfAMessageIsNotHeldForTheRest();
}

void RelayFaultTest::pingFloodNeitherStarvesTheRelayNorGrowsMemory() {
  testbroker::EchoServer echo;
  broker().addTarget(targetJSON("echo", "guest-ssh", "ssh"), echo.port());
  TunnelBehaviour b;
  b.pingsPerChunk = 1000;
  broker().tunnelBehaviour(b);
  BackgroundRun run({KST_BINARY, "open", "--target", "echo"}, held());
  // The first round trip has the relay set up before memory is measured.
  run.send("hello\n");
  ASSERT_EQ(run.readLine(), "hello");
  const long before = residentKiB(run.pid());

  // Every echoed piece comes after a thousand pings, whose pongs share the
  // tunnel with the data going the other way.
  const std::string data = randomBytes(4 * MiB);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < data.size(); at += 64 * 1024) {
    const std::string block = data.substr(at, 64 * 1024);
    run.send(block);
    ASSERT_EQ(run.readExactly(block.size()), block) << "at " << at;
  }
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = peakResidentKiB(run.pid());
  if (residentBoundsApply()) {
    EXPECT_LT(peak - before, 8 * 1024) << "before " << before << " KiB";
  }
  EXPECT_LT(took, 60);
  run.closeStdin();
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: EOF\n");
}

TEST_F(RelayFaultTest, PingFloodNeitherStarvesTheRelayNorGrowsMemory) {
  pingFloodNeitherStarvesTheRelayNorGrowsMemory();
}

// Over TLS the pongs and the data share one record stream.
TEST_F(TlsRelayFaultTest, PingFloodNeitherStarvesTheRelayNorGrowsMemory) {
  pingFloodNeitherStarvesTheRelayNorGrowsMemory();
}

// Both ways at once, neither waiting for the other: the broker's sends
// stall while the relay is not reading, and its reads while the relay's
// sends do. The pong a ping asks for goes out behind the upload's blocked
// frame; were the reader to wait for it there, it would stop reading the
// tunnel, the broker would stop reading the client, and nothing would move.
void RelayFaultTest::pingsDuringABigUploadDoNotStallIt() {
  testbroker::EchoServer echo;
  broker().addTarget(targetJSON("echo", "guest-ssh", "ssh"), echo.port());
  TunnelBehaviour b;
  b.pingsPerChunk = 1;
  broker().tunnelBehaviour(b);
  BackgroundRun run({KST_BINARY, "open", "--target", "echo"}, held());
  const std::string data = randomBytes(32 * MiB);
  std::thread typist([&] {
    for (std::size_t at = 0; at < data.size(); at += MiB)
      run.send(data.substr(at, MiB));
  });
  const std::string got = readOutput(run, data.size(), 60);
  // A stalled relay would keep the typist blocked in its write.
  if (got.size() < data.size()) run.kill();
  typist.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(sha256Hex(got), sha256Hex(data));
  run.closeStdin();
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: EOF\n");
}

TEST_F(RelayFaultTest, PingsDuringABigUploadDoNotStallIt) {
  pingsDuringABigUploadDoNotStallIt();
}

TEST_F(TlsRelayFaultTest, PingsDuringABigUploadDoNotStallIt) {
  pingsDuringABigUploadDoNotStallIt();
}

// A peer asking for a key update before every chunk of a download: the
// answers go out as they are made, though the relay itself writes nothing
// to the tunnel, so they neither pile up nor end the relay.
TEST_F(TlsRelayFaultTest, KeyUpdatesDuringADownloadAreAnswered) {
  const std::string data = randomBytes(16 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("src", "guest-ssh", "ssh"), source.port());
  TunnelBehaviour b;
  b.keyUpdatesPerChunk = 30;
  broker().tunnelBehaviour(b);
  BackgroundRun run({KST_BINARY, "open", "--target", "src"}, held());
  std::string got = readOutput(run, MiB, 20);
  ASSERT_EQ(got.size(), MiB);
  const long before = residentKiB(run.pid());
  got += readOutput(run, data.size() - MiB, 60);
  const long peak = peakResidentKiB(run.pid());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(sha256Hex(got), sha256Hex(data));
  if (residentBoundsApply()) {
    EXPECT_LT(peak - before, 8 * 1024) << "before " << before << " KiB";
  }
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: websocket: close 1000 (normal)\n");
}

TEST_F(RelayFaultTest, OneMessageOf256MiBIsStreamedIntact) {
  const std::size_t size = 256 * MiB;
  std::string data = randomBytes(size);
  const std::string want = sha256Hex(data);
  testbroker::SourceServer source(std::move(data));
  broker().addTarget(targetJSON("src", "guest-ssh", "ssh"), source.port());
  TunnelBehaviour b;
  b.wholeMessage = true;
  broker().tunnelBehaviour(b);

  BackgroundRun run({KST_BINARY, "open", "--target", "src"}, held());
  // Stop short of the end, so the relay is still there to be measured.
  std::string got = readOutput(run, size - 256 * 1024, 120);
  const long peak = peakResidentKiB(run.pid());
  got += readOutput(run, size - got.size(), 20);
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(sha256Hex(got), want);
  if (residentBoundsApply()) {
    EXPECT_LT(peak, 32 * 1024) << "the message was gathered, not streamed";
  }
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err, "kst-connect: websocket: close 1000 (normal)\n");
}

TEST_F(RelayFaultTest, LocalClientThatStopsReadingOrLeaves) {
  const std::string data = randomBytes(64 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("web", "guest-http", "http"), source.port());
  int port = 0;
  auto run = startBrowserMode("web", &port);
  ASSERT_GT(port, 0);
  const int baseline = openDescriptors(run->pid());

  struct Case {
    const char* name;
    bool stopReading;
  };
  const Case cases[] = {{"stops reading, then leaves", true},
                        {"leaves mid-transfer", false}};
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = residentKiB(run->pid());
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = recvExactly(fd, MiB);
    EXPECT_EQ(head, std::string_view(data).substr(0, MiB));
    if (c.stopReading) {
      // The broker keeps sending; the relay must hold back, not buffer.
      long most = 0;
      for (int i = 0; i < 40; ++i) {
        most = std::max(most, residentKiB(run->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (residentBoundsApply()) {
        EXPECT_LT(most - before, 8 * 1024) << "before " << before << " KiB";
      }
    }
    close(fd);
    ++served;
    EXPECT_TRUE(source.waitForClosed(served, 20));
    expectNothingLeft(*run, baseline);
  }

  // One native client that leaves mid-transfer: the command ends at once,
  // successfully. A connection closed with data unread is reset rather than
  // ended, and which of its two errors the relay meets first, if any, is up
  // to TCP; a reset is reported as an unusual end.
  const std::set<std::string> ends = {
      "", "relay closed: broken pipe\n",
      "relay closed: connection reset by peer\n"};
  broker().addTarget(targetJSON("ssh", "guest-ssh", "ssh"), source.port());
  for (int i = 0; i < 3; ++i) {
    BackgroundRun one({KST_BINARY, "open", "--target", "ssh", "--client", "ssh",
                       "--client-path", "/bin/true"},
                      options());
    const int fd = connectLoopback(listeningPort(one.readLine()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recvExactly(fd, MiB), std::string_view(data).substr(0, MiB));
    close(fd);
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(ends.count(one.err), 1u) << one.err;
    EXPECT_TRUE(source.waitForClosed(++served, 20));
    EXPECT_TRUE(broker().waitForOpenTunnels(0, 20));
  }
}

// In stdio mode the local client is whoever reads standard output.
TEST_F(RelayFaultTest, StdioReaderThatLeaves) {
  const std::string data = randomBytes(16 * MiB);
  testbroker::SourceServer source(data);
  broker().addTarget(targetJSON("src", "guest-ssh", "ssh"), source.port());
  RunResult r = runProgram({"bash", "-c",
                            "\"$0\" open --target src | head -c 1000 | wc -c; "
                            "echo \"${PIPESTATUS[0]}\"",
                            KST_BINARY},
                           held());
  EXPECT_EQ(r.out, "1000\n1\n");
  EXPECT_EQ(r.err, "kst-connect: write /dev/stdout: broken pipe\n");
  EXPECT_TRUE(source.waitForClosed(1, 20));
  EXPECT_TRUE(broker().waitForOpenTunnels(0, 20));
}

TEST_F(RelayFaultTest, BrowserModeSequenceAndBursts) {
  const std::string page = randomBytes(4096);
  testbroker::HttpServer web(page);
  broker().addTarget(targetJSON("web", "guest-http", "http"), web.port());
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4096"
      "\r\n\r\n" +
      page;
  int port = 0;
  auto run = startBrowserMode("web", &port);
  ASSERT_GT(port, 0);
  const int baseline = openDescriptors(run->pid());

  int wrong = 0;
  long settled = 0;  // memory once the first connections have been served
  for (int i = 0; i < 2000; ++i) {
    if (i == 200) settled = residentKiB(run->pid());
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, request);
    const std::string got = recvAll(fd);
    close(fd);
    if (got != reply && wrong++ < 5) {
      ADD_FAILURE() << "connection " << i << " got " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(wrong, 0);
  if (residentBoundsApply()) {
    EXPECT_LT(residentKiB(run->pid()) - settled, 1024)
        << "a connection's worth of memory stays behind";
  }

  // Fifty at once: a connection beyond the eight slots is closed before it
  // sees a byte; none may be cut off part way.
  int full = 0, refused = 0, partial = 0;
  for (int burst = 0; burst < 10; ++burst) {
    // Slots come back once the last burst's connections are closed.
    ASSERT_TRUE(eventually(
        [&] { return openDescriptors(run->pid()) == baseline; }, 20));
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) fds.push_back(connectLoopback(port));
    for (int fd : fds) sendAll(fd, request);
    for (int fd : fds) {
      const std::string got = recvAll(fd);
      close(fd);
      if (got == reply) {
        ++full;
      } else if (got.empty()) {
        ++refused;
      } else {
        ++partial;
      }
    }
  }
  EXPECT_EQ(partial, 0);
  EXPECT_GE(full, 10 * 8);
  EXPECT_EQ(full + refused, 500);
  expectNothingLeft(*run, baseline);
  EXPECT_EQ(web.requests(), 2000 + full);
  EXPECT_TRUE(web.waitForClosed(web.connections(), 20));

  // Tunnels that fail to open, or fail at once, leave nothing behind
  // either; each local connection is closed without a byte.
  TunnelBehaviour refuse, notReady, dropped;
  refuse.refuseUpgrade = true;
  notReady.readyPayload = R"({"type":"error","code":"target_unavailable"})";
  dropped.closeAfterReady = true;
  for (const TunnelBehaviour& b : {refuse, notReady, dropped}) {
    broker().tunnelBehaviour(b);
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
      const int fd = connectLoopback(port);
      sendAll(fd, request);
      if (!recvAll(fd).empty()) ++answered;
      close(fd);
    }
    EXPECT_EQ(answered, 0);
    expectNothingLeft(*run, baseline);
  }
}

}  // namespace
}  // namespace kst::test
