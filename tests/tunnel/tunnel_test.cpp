/*
 * Checks how a tunnel to the broker is opened: first the mapping from a server URL to the
 * WebSocket URL, then whole openings against an in-process test broker. Each opening gets a fresh
 * token and its own io_context, and runs until the tunnel is ready and closed again or an error
 * comes back. The broker is told how to misbehave before an opening, and the tests then compare
 * the error's identity or text, or look at what the broker recorded. Dialer time-outs and trust
 * roots are set through free functions rather than per tunnel, so they must be in place before the
 * opening.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support.h"
#include "testbroker.h"
#include "tls/tls_context.h"
#include "tunnel/tunnel_api.h"

namespace kst {
namespace {

using testbroker::TunnelBehaviour;

// The scheme matches in any case, trailing slashes are dropped, and an existing path stays in
// front of /v1/tunnel. A space is escaped in the path but refused in the host, and that error
// quotes the URL with /v1/tunnel already joined on.
TEST(WebsocketURL, Table) {
  struct Case {
    std::string server, want, wantError;
  };
  // clang-format off
  const Case cases[] = {
      // server                                 tunnel URL
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/tunnel", ""},
      {"https://b.example///", "wss://b.example/v1/tunnel", ""},
      {"HTTPS://b.example:8443/prefix", "wss://b.example:8443/prefix/v1/tunnel",
       ""},
      {"http://b.example/a b", "ws://b.example/a%20b/v1/tunnel", ""},
      {"ftp://b.example", "", "broker URL must use http or https"},
      {"http://b example", "",
       R"(parse "http://b example/v1/tunnel": invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::string got;
    Status err = websocketURL(c.server, &got);
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
    // On refusal the output must still be empty, as the error rows leave want empty.
    EXPECT_EQ(got, c.want);
  }
}
// clang-format on

// Opens one tunnel in-process with short dialer time-outs.
class TunnelTest : public ::testing::Test {
 protected:
  // The 300 ms matter to the late row below: its ready message comes after 1 second, which is over
  // this limit but under the 2000 ms.
  void SetUp() override {
    initTunnelDialer(std::chrono::milliseconds(2000),
                     std::chrono::milliseconds(300));
  }
  // Called with its default arguments, so the short time-outs do not carry over into later tests.
  void TearDown() override { initTunnelDialer(); }

  Status open(testbroker::TestBroker& broker, const std::string& server,
              const std::string& targetID = "t1") {
    Session s;
    s.Server = server;
    s.Token = broker.issueToken("alice");
    net::io_context io;
    // The coroutine reaches its captures through this lambda object, so the lambda has to live
    // until runToEnd returns. The tunnel is touched only when opening gave no error.
    auto openAndClose = [&]() -> net::awaitable<Status> {
      TunnelPtr tunnel;
      Status err = co_await openWebSocket(targetID, s, &tunnel);
      if (!err) closeTunnel(*tunnel);
      co_return err;
    };
    return runToEnd(io, openAndClose());
  }

  // Built on first use and shared by all openings in one test. The reference is good only until
  // broker_ is reset.
  testbroker::TestBroker& plainBroker() {
    if (!broker_) {
      broker_ = std::make_unique<testbroker::TestBroker>();
      broker_->addAccount("alice", "secret");
      broker_->addTarget(R"({"id":"t1","kind":"guest-ssh"})", 0);
    }
    return *broker_;
  }

  std::unique_ptr<testbroker::TestBroker> broker_;
};

TEST_F(TunnelTest, ReadyExchange) {
  testbroker::TestBroker& b = plainBroker();
  Status err = open(b, b.url());
  ASSERT_FALSE(err) << message(*err);
  auto opens = b.openMessages();
  ASSERT_EQ(opens.size(), 1u);
  // These 19 characters stop just before the token's value, which is issued during the test.
  EXPECT_EQ(opens[0].substr(0, 19), R"({"target":"t1","tok)");
  EXPECT_EQ(opens[0].back(), '\n');
  auto reqs = b.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& upgrade = reqs.back();
  EXPECT_EQ(upgrade.target, "/v1/tunnel");
  // The port is part of the Host header here.
  EXPECT_EQ(upgrade.header("host"), "127.0.0.1:" + std::to_string(b.port()));
  for (const char* absent :
       {"origin", "authorization", "user-agent", "sec-websocket-protocol",
        "sec-websocket-extensions", "cookie"}) {
    EXPECT_FALSE(upgrade.hasHeader(absent)) << absent;
  }
}

// Sentinel::none marks a row where the opening must succeed, not a failure without identity. A
// ready message sent as binary is accepted, and so is a broker that closes only after ready.
TEST_F(TunnelTest, FailuresCarryTheirIdentity) {
  struct Case {
    const char* name;
    TunnelBehaviour behaviour;
    Sentinel want;
  };
  TunnelBehaviour refuse, silent, late, caseDiffers, stringExpiry, binary,
      closed, extension, subprotocol;
  refuse.refuseUpgrade = true;
  // The client sends no extension or subprotocol header, as ReadyExchange checks, so a reply that
  // selects one has to fail the upgrade.
  extension.upgradeExtension = "permessage-deflate";
  subprotocol.upgradeSubprotocol = "chat";
  silent.noReady = true;
  late.delayReadySeconds = 1;
  caseDiffers.readyPayload = R"({"type":"Ready"})";
  // The type is right here, but expires_at is a string, and that alone must make the message not
  // count as ready.
  stringExpiry.readyPayload = R"({"type":"ready","expires_at":"1"})";
  binary.readyAsBinary = true;
  closed.closeAfterReady = true;
  const Case cases[] = {
      {"refused upgrade", refuse, Sentinel::relayUnavailable},
      {"extension never offered", extension, Sentinel::relayUnavailable},
      {"subprotocol never offered", subprotocol, Sentinel::relayUnavailable},
      {"silence", silent, Sentinel::relayHandshakeFailed},
      {"late ready", late, Sentinel::relayHandshakeFailed},
      {"type in other case", caseDiffers, Sentinel::relayNotReady},
      {"expiry as text", stringExpiry, Sentinel::relayNotReady},
      {"ready as binary", binary, Sentinel::none},
      {"closed after ready", closed, Sentinel::none},
  };
  testbroker::TestBroker& b = plainBroker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.tunnelBehaviour(c.behaviour);
    Status err = open(b, b.url());
    if (c.want == Sentinel::none) {
      EXPECT_FALSE(err) << message(*err);
    } else {
      ASSERT_TRUE(err);
      // The extra wrap checks that the sentinel is still found beneath another layer of context.
      EXPECT_TRUE(is(wrap("outer", *err), c.want)) << message(*err);
    }
  }
}

TEST_F(TunnelTest, UnknownSchemeAndNoListener) {
  testbroker::TestBroker& b = plainBroker();
  Status err = open(b, "ftp://127.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "broker URL must use http or https");
  // The address is copied out because the next line destroys the broker behind b. The second
  // broker only issues a token; the dial goes to the old address, where nothing listens any more.
  const std::string url = b.url();
  broker_.reset();
  testbroker::TestBroker other;
  err = open(other, url);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, Sentinel::relayUnavailable));
}

TEST_F(TunnelTest, WssVerifiesTheCertificate) {
  test::TempDir certs;
  auto good = testbroker::makeTestCertificates(certs.path + "", "localhost");
  test::TempDir otherDir;
  auto wrong = testbroker::makeTestCertificates(otherDir.path, "other.example");
  // The trust roots are read once per process: trust both CAs up front.
  test::writeFile(certs.path + "/both.pem",
                  test::readFile(good.caCert) + test::readFile(wrong.caCert));
  // With both CAs trusted, the wrong certificate's chain verifies, so the later refusal has to
  // come from its host name: other.example does not match localhost.
  setTrustRoots({certs.path + "/both.pem", ""});

  testbroker::Options okOpts;
  okOpts.tls = true;
  okOpts.certFile = good.serverCert;
  okOpts.keyFile = good.serverKey;
  testbroker::TestBroker ok(okOpts);
  ok.addAccount("alice", "secret");
  ok.addTarget(R"({"id":"t1"})", 0);
  Status err = open(ok, ok.url());
  EXPECT_FALSE(err) << message(*err);
  // The same certificate must be accepted for the loopback address as well as for the name
  // localhost.
  err = open(ok, "https://127.0.0.1:" + std::to_string(ok.port()));
  EXPECT_FALSE(err) << message(*err);

  testbroker::Options badOpts = okOpts;
  badOpts.certFile = wrong.serverCert;
  badOpts.keyFile = wrong.serverKey;
  testbroker::TestBroker bad(badOpts);
  bad.addAccount("alice", "secret");
  bad.addTarget(R"({"id":"t1"})", 0);
  err = open(bad, "https://localhost:" + std::to_string(bad.port()));
  ASSERT_TRUE(err);
  EXPECT_EQ(message(*err), "could not open the secure relay");
  // No tunnel was counted, so the client gave up before any tunnel was opened at the broker.
  EXPECT_EQ(bad.tunnelsTotal(), 0);
  setTrustRoots({});
}

}  // namespace
}  // namespace kst
