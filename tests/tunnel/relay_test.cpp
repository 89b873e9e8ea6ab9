// relayConnection in process: one loopback connection relayed through the
// test broker to its echo service, with short dialer time-outs.
#include "tunnel/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "services.h"
#include "testbroker.h"
#include "tunnel/tunnel.h"

namespace kst {
namespace {

using tcp = net::ip::tcp;
using testbroker::TunnelBehaviour;

class RelayConnectionTest : public ::testing::Test {
 protected:
  RelayConnectionTest() {
    broker_.addAccount("alice", "secret");
    broker_.addTarget(R"({"id":"t1","kind":"guest-ssh"})", echo_.port());
  }
  void SetUp() override {
    initTunnelDialer(std::chrono::milliseconds(2000),
                     std::chrono::milliseconds(300));
  }
  void TearDown() override { initTunnelDialer(); }

  struct Outcome {
    Error end;
    bool localOpen = false;  // the accepted connection, after the relay
    std::string echoed;
  };

  // Accepts one loopback connection and relays it. With say set, the other
  // end of the connection sends it, reads the echo and leaves.
  Outcome relayOnce(const std::string& say,
                    std::shared_ptr<RelayWatch> watch = nullptr,
                    const std::function<void()>& afterEcho = {}) {
    Session s;
    s.Server = broker_.url();
    s.Token = broker_.issueToken("alice");
    net::io_context io;
    tcp::acceptor listener(io, {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket local = listener.accept();
    Outcome out;
    auto talk = [&]() -> net::awaitable<void> {
      if (say.empty()) co_return;
      co_await net::async_write(client, net::buffer(say), kAwait);
      std::string got(say.size(), '\0');
      auto [ec, n] = co_await net::async_read(client, net::buffer(got), kAwait);
      out.echoed = got.substr(0, n);
      if (afterEcho) {
        afterEcho();
        co_return;
      }
      client.close();
    };
    net::co_spawn(io, talk(), net::detached);
    out.end = runToEnd(io, relayConnection(local, "t1", s, watch));
    out.localOpen = local.is_open();
    return out;
  }

  testbroker::EchoServer echo_;
  testbroker::TestBroker broker_;
};

// How each relay ends, and whether the caller's connection is left open:
// only a tunnel that never opened leaves it to the caller untouched.
TEST_F(RelayConnectionTest, EndsWithTheFirstReport) {
  TunnelBehaviour plain, noisy, refused, closedByBroker;
  noisy.textMessagesMidRelay = true;
  noisy.pingMidRelay = true;
  refused.refuseUpgrade = true;
  closedByBroker.closeWithFrameAfterReady = true;
  closedByBroker.closeReason = "bye";
  struct Case {
    const char* name;
    TunnelBehaviour behaviour;
    std::string say;
    std::string wantEnd;
    Sentinel wantSentinel;
    bool wantLocalOpen;
  };
  // clang-format off
  const Case cases[] = {
      // name                behaviour        say         end                                  sentinel                    local open
      {"client leaves",      plain,           "hello\n",  "EOF",                               Sentinel::endOfInput,       false},
      {"text and pings",     noisy,           "hello\n",  "EOF",                               Sentinel::endOfInput,       false},
      {"upgrade refused",    refused,         "",         "could not open the secure relay",   Sentinel::relayUnavailable, true},
      {"broker closes",      closedByBroker,  "",         "websocket: close 1000 (normal): bye", Sentinel::none,           false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.tunnelBehaviour(c.behaviour);
    Outcome out = relayOnce(c.say);
    EXPECT_EQ(message(out.end), c.wantEnd);
    if (c.wantSentinel != Sentinel::none) {
      EXPECT_TRUE(is(out.end, c.wantSentinel));
    }
    EXPECT_EQ(out.echoed, c.say);
    EXPECT_EQ(out.localOpen, c.wantLocalOpen);
    EXPECT_TRUE(broker_.waitForOpenTunnels(0, 20));
  }
}

// A watched relay: the keepalive ends a tunnel that stays silent through
// its ping, stop() sends a close frame, and the bytes are counted.
TEST_F(RelayConnectionTest, WatchedRelay) {
  {
    SCOPED_TRACE("silent broker");
    // The plain test broker answers no pings: the ping goes unanswered.
    auto watch = std::make_shared<RelayWatch>();
    watch->keepalive = std::chrono::milliseconds(150);
    const auto start = std::chrono::steady_clock::now();
    Outcome out = relayOnce("ping?", watch, [] {});
    EXPECT_EQ(message(out.end), kBrokerStoppedAnswering);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(300));
    EXPECT_EQ(watch->bytesIn(), 5u);
    EXPECT_EQ(watch->bytesOut(), 5u);
    EXPECT_FALSE(out.localOpen);
  }
  {
    SCOPED_TRACE("stopped");
    auto watch = std::make_shared<RelayWatch>();
    Outcome out = relayOnce("hello\n", watch, [&] { watch->stop(); });
    EXPECT_TRUE(watch->stopRequested());
    EXPECT_FALSE(out.localOpen);
    EXPECT_TRUE(broker_.waitForOpenTunnels(0, 20));
    auto reasons = broker_.closeReasons();
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.back(), "1001");
  }
}

}  // namespace
}  // namespace kst
