// The record-level faults of a hostile broker, end to end: the built
// binary relays a target through its standard input and output, dialled
// to the hostile TLS server, which serves the session refresh and the
// tunnel's upgrade like a broker and then misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "hostile_tls_server.h"

namespace kst::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kContinuationFrame = 0;
constexpr int kBinaryFrame = 2;

// A binary frame carrying payload whole.
std::string binaryFrame(const std::string& payload) {
  return HostileTlsServer::frameHeader(kBinaryFrame, payload.size()) + payload;
}

class HostileRelayTest : public ::testing::Test {
 protected:
  // The session file names server as the broker, as a login there would.
  RunOptions relayTo(const HostileTlsServer& server) const {
    Session s;
    s.Server = "https://localhost:" + std::to_string(server.port());
    s.Username = "alice";
    s.Token = "hostile-test-token";
    s.ExpiresAt = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    EXPECT_FALSE(saveSession(configPathFor(dir_.path, ""), s));
    RunOptions o;
    o.env["HOME"] = dir_.path;
    o.env["TMPDIR"] = dir_.path;
    o.env["SSL_CERT_FILE"] = files.caCert;
    o.holdStdin = true;
    o.timeoutSeconds = 30;
    return o;
  }

  // The refresh's answer: the one target the relay is opened for.
  static std::string sessionReply() {
    return R"({"ok":true,"username":"alice","expires_at":4102444800,)"
           R"("targets":[)" +
           targetJSON("ssh", "guest-ssh", "ssh") + R"(],"labs":[]})";
  }

  const std::vector<std::string> open_{KST_BINARY, "open", "--target", "ssh"};
  TempDir dir_;
  testbroker::TlsFiles files =
      testbroker::makeTestCertificates(dir_.path + "/tls");
};

// A broker asking for a key update again and again while it reads nothing,
// and the user typing on: the client stops reading rather than queue
// answers it cannot send, so the broker's sends stall and the client's
// memory stays flat.
TEST_F(HostileRelayTest, KeyUpdateFloodWhileTheBrokerReadsNothing) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 4096, 1500});
  BackgroundRun run(open_, relayTo(server));
  ASSERT_TRUE(server.serveUntilReady(sessionReply()));
  const long before = residentKiB(run.pid());
  std::atomic<bool> over{false};
  std::thread typist([&] {
    const std::string block(64 << 10, 'u');
    while (!over) run.send(block);  // blocks while the client reads none
  });
  // An empty data frame now and then, for OpenSSL takes only so many key
  // updates in a row.
  constexpr int kUpdates = 400000;
  int sent = 0;
  bool stalled = false;
  while (sent < kUpdates && !stalled) {
    server.keyUpdate(true);
    if (++sent % 8 == 0)
      server.data(HostileTlsServer::frameHeader(kBinaryFrame, 0));
    if (server.queued() > 4096 || sent == kUpdates) stalled = !server.flush();
  }
  const long peak = peakResidentKiB(run.pid());
  EXPECT_TRUE(stalled) << "the client read all " << sent << " key updates";
  if (residentBoundsApply()) {
    EXPECT_LT(peak - before, 8 * 1024) << "before " << before << " KiB";
  }
  over = true;
  server.close();
  EXPECT_EQ(run.wait(), 1) << run.err;
  typist.join();
}

// A broker that sends data and then a fault in the same send: the data
// reaches standard output, and the command fails with the fault's own
// reason, never with a stream reported cut.
TEST_F(HostileRelayTest, AFaultAfterDataKeepsItsReason) {
  struct Case {
    const char* name;
    int version;
    std::string data;
    void (*fault)(HostileTlsServer&);
    const char* reason;
  };
  const Case cases[] = {
      {"renegotiation", TLS1_2_VERSION, "before",
       [](HostileTlsServer& s) { s.helloRequest(); }, "tls: no renegotiation"},
      // An application-data header announcing more than a record may hold.
      {"broken record", TLS1_3_VERSION, std::string(3000, 'd'),
       [](HostileTlsServer& s) {
         s.raw(std::string("\x17\x03\x03\x48\x00", 5) + std::string(64, '\0'));
       },
       "length too long (SSL routines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTlsServer server(files.serverCert, files.serverKey,
                            {c.version, 0, 0});
    std::thread broker([&] {
      if (!server.serveUntilReady(sessionReply())) return;
      server.data(binaryFrame(c.data));
      c.fault(server);
      server.flush();
      server.read(1 << 20);  // until the client goes
    });
    RunOptions o = relayTo(server);
    o.input = std::string(1 << 20, 'u');  // an upload under way
    RunResult r = runBinary({"open", "--target", "ssh"}, o);
    broker.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.data);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unexpected EOF"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("1006"), std::string::npos) << r.err;
  }
}

// A full record holding a message's first frame, followed in the same send
// by records that carry no data, then silence: the frame's bytes reach
// standard output at once rather than when the broker next sends.
TEST_F(HostileRelayTest, AFragmentBeforeRecordsWithoutDataIsNotHeld) {
  struct Case {
    const char* name;
    void (*records)(HostileTlsServer&);
  };
  const Case cases[] = {
      {"ticket", [](HostileTlsServer& s) { s.ticket(); }},
      {"key update", [](HostileTlsServer& s) { s.keyUpdate(false); }},
  };
  const std::string fragment(16000, 'f');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTlsServer server(files.serverCert, files.serverKey,
                            {TLS1_3_VERSION, 0, 0});
    BackgroundRun run(open_, relayTo(server));
    std::atomic<Clock::rep> sentAt{0};
    std::thread broker([&] {
      if (!server.serveUntilReady(sessionReply())) return;
      // One record: the first frame of a message, whole, so that the
      // WebSocket layer's read ends exactly at the record's end.
      server.data(
          HostileTlsServer::frameHeader(kBinaryFrame, fragment.size(), false) +
          fragment);
      c.records(server);
      if (server.flush()) sentAt = Clock::now().time_since_epoch().count();
      server.read(1 << 20);  // silent until the client goes
    });
    EXPECT_EQ(run.readExactly(fragment.size()), fragment);
    const auto waited =
        Clock::now() - Clock::time_point(Clock::duration(sentAt.load()));
    EXPECT_NE(sentAt.load(), 0);
    EXPECT_LT(waited, std::chrono::seconds(2));
    run.kill();
    run.wait();
    broker.join();
  }
}

// The ready message and the target's first bytes in one record, as a
// broker that relays at once sends them: the bytes behind the ready message
// are the relay's first, though the exchange before the relay read them.
TEST_F(HostileRelayTest, DataInTheReadyMessagesRecordIsRelayed) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 0, 0});
  BackgroundRun run(open_, relayTo(server));
  const std::string banner = "SSH-2.0-target\r\n";
  std::thread broker([&] {
    if (!server.serveUntilReady(
            sessionReply(),
            binaryFrame(banner) + HostileTlsServer::frameHeader(9, 0)))
      return;
    server.read(1 << 20);  // silent until the client goes
  });
  EXPECT_EQ(run.readExactly(banner.size()), banner);
  run.kill();
  run.wait();
  broker.join();
}

// One message in many frames, each send ending inside the next frame's
// header: what came before that header reaches standard output at once,
// and the header's parts join up with the next send.
TEST_F(HostileRelayTest, AHeaderSplitAcrossSendsHoldsNothingBeforeIt) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 0, 0});
  BackgroundRun run(open_, relayTo(server));
  ASSERT_TRUE(server.serveUntilReady(sessionReply()));
  // Frame sizes on either side of the size that is moved to join its
  // neighbour rather than written on its own; 16-bit lengths, so each
  // header has four bytes to split.
  const std::size_t sizes[] = {3000, 700, 130, 5000, 126, 2000, 900, 4000, 300};
  const std::size_t count = std::size(sizes);
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < count; ++i) {
    headers.push_back(HostileTlsServer::frameHeader(
        i == 0 ? kBinaryFrame : kContinuationFrame, sizes[i], i + 1 == count));
  }
  std::size_t sentOfHeader = 0;  // of the current frame's, by the last send
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const std::string payload = randomBytes(sizes[i]);
    std::string send = headers[i].substr(sentOfHeader) + payload;
    sentOfHeader = 1 + i % 3;
    if (i + 1 < count) send += headers[i + 1].substr(0, sentOfHeader);
    server.data(send);
    ASSERT_TRUE(server.flush());
    const auto sent = Clock::now();
    EXPECT_EQ(run.readExactly(payload.size()), payload);
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));
  }
  run.kill();
  run.wait();
}

}  // namespace
}  // namespace kst::test
