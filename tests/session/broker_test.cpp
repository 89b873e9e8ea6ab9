// The broker client in process, set up as main sets it up but with a time-out
// short enough for the suite: the deadline over bodies that stall or
// trickle, a body that goes on after its value, proxies from the
// environment record, and the cause kept behind the fixed messages.
#include "session/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "session/records.h"
#include "support.h"
#include "testbroker.h"

namespace kst {
namespace {

using testbroker::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShortTimeout{400};
const std::string kCredentials = R"({"username":"alice","password":"secret"})";

// One broker call as a command makes it, and what came of it.
struct CallResult {
  Status err;
  Status cause;
  int status = 0;
  JsonStream::State state = JsonStream::State::more;
  sessionResponse reply;
  double seconds = 0;
};

std::string causeText(const CallResult& r) {
  return r.cause ? message(*r.cause) : "";
}

class BrokerClientTest : public ::testing::Test {
 protected:
  BrokerClientTest() {
    broker_.addAccount("alice", "secret");
    initBrokerClient(Environment{}, kShortTimeout);
  }
  ~BrokerClientTest() override { initBrokerClient(Environment{}); }

  CallResult call(const std::string& method, const std::string& url,
                  const std::string& token = "",
                  std::optional<std::string> body = std::nullopt) {
    CallResult r;
    JsonStream decoder(&r.reply);
    const auto start = Clock::now();
    r.err = brokerCall(BrokerRequest{method, url, token, std::move(body)},
                       &decoder, &r.status, &r.cause);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.state = decoder.state();
    return r;
  }

  testbroker::TestBroker broker_;
};

// The time-out covers the body: one that stalls after the headers, or
// trickles in a byte a second, leaves the decoder wanting more (the
// commands' invalid reply) once the time-out has run, and no later.
TEST_F(BrokerClientTest, BodyThatStallsOrTricklesEndsAtTheTimeOut) {
  Reply stalled{200, R"({"ok":true,"expires_at":4102444800})"};
  stalled.stallBody = true;
  Reply trickle{200, R"({"ok":true,"token":"t2","expires_at":4102444800})"};
  trickle.trickleBytesPerSecond = 1;
  struct Case {
    const char* what;
    std::string method;
    Reply reply;
    std::optional<std::string> body;
  };
  // clang-format off
  const Case cases[] = {
      // what          call    reply     request body
      {"stalled body", "GET", stalled, std::nullopt},
      {"trickle", "POST", trickle, kCredentials},
  };
  // clang-format on
  const double limit = std::chrono::duration<double>(kShortTimeout).count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.reply(c.method, "/v1/session", c.reply);
    const std::string token =
        c.method == "GET" ? broker_.issueToken("alice") : "";
    CallResult r = call(c.method, broker_.url() + "/v1/session", token, c.body);
    ASSERT_FALSE(r.err) << message(*r.err);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.state, JsonStream::State::more);
    EXPECT_EQ(causeText(r), "read body: timed out");
    EXPECT_GE(r.seconds, limit - 0.05);
    EXPECT_LT(r.seconds, limit + 2) << "not stopped by the time-out";
  }
}

// Reading stops at the end of the value: a body that streams on after it
// does not hold the call until the time-out.
TEST_F(BrokerClientTest, BodyThatStreamsOnAfterItsValueDoesNotHold) {
  initBrokerClient(Environment{}, std::chrono::milliseconds(10000));
  Reply endless{200, R"({"ok":true,"expires_at":4102444800})"};
  endless.endless = true;
  broker_.reply("GET", "/v1/session", endless);
  CallResult r =
      call("GET", broker_.url() + "/v1/session", broker_.issueToken("alice"));
  ASSERT_FALSE(r.err) << message(*r.err);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.state, JsonStream::State::done);
  EXPECT_EQ(causeText(r), "");
  EXPECT_LT(r.seconds, 5) << "held until the time-out";
}

// HTTPS_PROXY takes a named broker through the proxy's CONNECT; NO_PROXY
// naming the host sends it direct, where the made-up name does not resolve.
TEST_F(BrokerClientTest, ProxyIsUsedForNamedBrokersUnlessNoProxySaysOtherwise) {
  test::TempDir certs;
  auto files = testbroker::makeTestCertificates(certs.path, "broker.test");
  testbroker::TestBroker named(testbroker::tlsOptions(files));
  named.addAccount("alice", "secret");
  testbroker::ConnectProxy proxy;
  const std::string url =
      "https://broker.test:" + std::to_string(named.port()) + "/v1/session";

  Environment env;
  env.sslCertFile = files.caCert;
  env.httpsProxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  initBrokerClient(env, std::chrono::milliseconds(5000));
  CallResult r = call("POST", url, "", kCredentials);
  ASSERT_FALSE(r.err) << message(*r.err);
  EXPECT_EQ(r.status, 200) << causeText(r);
  EXPECT_TRUE(r.reply.OK);
  EXPECT_FALSE(r.reply.Token.empty());
  auto via = proxy.connectTargets();
  ASSERT_EQ(via.size(), 1u);
  EXPECT_EQ(via[0], "broker.test:" + std::to_string(named.port()));

  env.noProxy = "broker.test";
  initBrokerClient(env, std::chrono::milliseconds(5000));
  r = call("POST", url, "", kCredentials);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(message(*r.err), "could not reach the Kestrova Connect broker");
  EXPECT_EQ(causeText(r).rfind("resolve broker.test: ", 0), 0u) << causeText(r);
  EXPECT_EQ(proxy.connectTargets().size(), 1u);
}

// The user sees one fixed message however a call fails; the reason stays
// readable for tests and debugging.
TEST_F(BrokerClientTest, FixedMessageKeepsItsCause) {
  testbroker::TestBroker other;
  const std::string otherAddr = "127.0.0.1:" + std::to_string(other.port());
  Reply loop{302, ""};
  loop.headers = {{"Location", "/v1/session"}};
  Reply away{307, ""};
  away.headers = {{"Location", "http://" + otherAddr + "/moved"}};
  Reply badLocation{302, ""};
  badLocation.headers = {{"Location", "http://b example/"}};
  struct Case {
    const char* what;
    std::string method, path;
    Reply reply;
    std::string cause;
  };
  // clang-format off
  const Case cases[] = {
      // what                  call                     reply   cause
      {"redirect loop", "GET", "/v1/session", loop,
       "stopped after 10 redirects"},
      {"POST elsewhere", "POST", "/v1/session/revoke", away,
       "redirect to " + otherAddr + " over http not followed"},
      {"unparsable location", "GET", "/v1/labs/x", badLocation,
       R"(redirect: parse "http://b example/": invalid character " " in host name)"},
  };
  const std::string token = broker_.issueToken("alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.reply(c.method, c.path, c.reply);
    CallResult r = call(c.method, broker_.url() + c.path, token);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(message(*r.err), "could not reach the Kestrova Connect broker");
    EXPECT_EQ(causeText(r), c.cause);
  }
  EXPECT_TRUE(other.requests().empty());

  // A whole reply leaves no cause behind.
  CallResult r = call("GET", broker_.url() + "/v1/labs/none", token);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(causeText(r), "");
}
// clang-format on

}  // namespace
}  // namespace kst
