/*
 * Tests the in-process broker from outside, over real loopback connections. Plain sockets and
 * libcurl drive its HTTP side, covering scripted replies, login and revocation, TLS and access
 * through a proxy. Beast WebSocket clients drive its tunnels, which lead to local echo and sink
 * services. The clients block while the broker answers, so a test sets up accounts, targets and
 * behaviour before it connects, and waits for the tunnel count or byte count before it checks what
 * the broker or service recorded.
 */
#include "testbroker.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <string>
#include <vector>

#include "services.h"
#include "session/records.h"

namespace kst::testbroker {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr double kWait = 10;  // seconds; only reached when something broke

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
std::string rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connect or a short write yields an empty string. The read loop ends only at end of
  // stream or on an error, so the request has to make the server close, here with "Connection:
  // close".
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  }
  close(fd);
  return out;
}

struct HttpResult {
  // A transport failure shows in code; status stays 0 when no response arrived at all.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl calls this once per chunk, so the body is built by appending. Returning anything but
// size * count would make it abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with libcurl; setUp adds options (CA file, proxy, ...).
HttpResult curlCall(const std::string& method, const std::string& url,
                    const std::string& token = "", const std::string& body = "",
                    std::function<void(CURL*)> setUp = {}) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!token.empty()) {
    headers =
        curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps the pointer without copying the data, so body must live until the transfer is
  // over. No size is set, so the length is taken up to the first NUL.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Setting both to empty strings overrides proxy variables in the environment: no host is exempt
  // from a proxy, and none is used unless setUp names one.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // Runs after the defaults so that its options win, as the proxy test needs for CURLOPT_PROXY.
  if (setUp) setUp(curl);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

TEST(TestBrokerHttp, ScriptedReplyIsSentExactlyAndRequestRecorded) {
  TestBroker broker;
  Reply reply;
  reply.status = 503;
  reply.body = "<b>down</b>";
  reply.contentType = "text/html";
  reply.headers = {{"Retry-After", "1"}};
  // The path is registered without a query and with its escape intact. The request below adds
  // "?x=1" and must still match, while the recorded target keeps both the query and the "%2F".
  broker.reply("POST", "/v1/labs/a%2Fb", reply);

  std::string answer = rawExchange(
      broker.port(),
      "POST /v1/labs/a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\nX-Kind: Two Words\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\nabc");

  // The whole answer is compared, so header order counts too: the scripted header comes between
  // Content-Type and Content-Length, which is 11 for this body.
  EXPECT_EQ(answer,
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: text/html\r\nRetry-After: 1\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\n<b>down</b>");
  std::vector<Request> got = broker.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/labs/a%2Fb?x=1");
  EXPECT_EQ(got[0].body, "abc");
  // Header names are recorded in lower case, with values unchanged and in the order sent.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"host", "h"},
      {"x-kind", "Two Words"},
      {"content-length", "3"},
      {"connection", "close"}};
  EXPECT_EQ(got[0].headers, headers);
  EXPECT_EQ(got[0].header("x-kind"), "Two Words");
}

TEST(TestBrokerHttp, LoginSessionRevokeRoundTrip) {
  TestBroker broker;
  broker.addAccount("ada", "secret");
  broker.addTarget(R"({"id":"t1","name":"r1","kind":"guest-ssh"})", 0);
  broker.addLab(R"({"id":"lab/1","name":"L"})",
                R"({"id":"lab/1","name":"L","nodes":[]})");
  std::string session = broker.url() + "/v1/session";

  // A wrong password and an unknown user must get the same answer; a body that is not JSON gets
  // 400 instead.
  struct Case {
    std::string body;
    long status;
    std::string reply;
  };
  // clang-format off
  const Case refusals[] = {
      // body                                      status  reply
      {R"({"username":"ada","password":"wrong"})", 401,
       R"({"ok":false,"error":"invalid_account"})"},
      {R"({"username":"bob","password":"secret"})", 401,
       R"({"ok":false,"error":"invalid_account"})"},
      {"not json", 400, R"({"ok":false,"error":"bad_request"})"},
  };
  // clang-format on
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    HttpResult r = curlCall("POST", session, "", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }

  // The keys come in the opposite order to the refused bodies, so the login must not depend on
  // their order.
  HttpResult login = curlCall("POST", session, "",
                              R"({"password":"secret","username":"ada"})");
  sessionResponse created;
  ASSERT_EQ(login.status, 200);
  ASSERT_TRUE(decodeJSON(login.body, &created)) << login.body;
  EXPECT_TRUE(created.OK);
  EXPECT_FALSE(created.Token.empty());
  // An ASSERT, because the next line dereferences Targets and reads its first element.
  ASSERT_TRUE(created.Targets && created.Targets->size() == 1);
  EXPECT_EQ((*created.Targets)[0].ID, "t1");

  HttpResult refreshed = curlCall("GET", session, created.Token);
  sessionResponse current;
  EXPECT_EQ(refreshed.status, 200);
  ASSERT_TRUE(decodeJSON(refreshed.body, &current)) << refreshed.body;
  EXPECT_EQ(current.Username, "ada");
  // Asking for the session again must report the same expiry, not a later one.
  EXPECT_EQ(current.ExpiresAt, created.ExpiresAt);
  // The slash in the id "lab/1" travels as %2F, so that it does not count as a path separator.
  HttpResult lab =
      curlCall("GET", broker.url() + "/v1/labs/lab%2F1", created.Token);
  EXPECT_EQ(lab.body,
            R"({"ok":true,"lab":{"id":"lab/1","name":"L","nodes":[]}})");

  // The same token worked just above, so the 401 that follows is due to the revocation.
  EXPECT_EQ(curlCall("POST", session + "/revoke", created.Token).status, 200);
  HttpResult after = curlCall("GET", session, created.Token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"ok":false,"error":"session_expired"})");
}

TEST(TestBrokerHttp, HttpsWithTheGeneratedCA) {
  Options options;
  options.tls = true;
  TestBroker broker(options);
  ASSERT_EQ(broker.url().rfind("https://localhost:", 0), 0u);

  HttpResult r =
      curlCall("GET", broker.url() + "/v1/nowhere", "", "", [&](CURL* curl) {
        // libcurl verifies the certificate and host name by default, so CURLE_OK means that the
        // chain leads to this CA and the certificate fits "localhost". The 404 then shows that the
        // request got through to the broker.
        curl_easy_setopt(curl, CURLOPT_CAINFO, broker.caFile().c_str());
      });
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"not_found"})");
}

TEST(TestBrokerHttp, ProxyReachesTheBrokerUnderAnyHostName) {
  TestBroker broker;
  ConnectProxy proxy;
  // Names under .test are reserved and not expected to resolve, so the request depends on the
  // proxy to find the broker.
  std::string authority = "broker.test:" + std::to_string(broker.port());
  std::string url = "http://" + authority + "/v1/session";
  struct Case {
    bool connect;
    std::string seen;
  };
  // clang-format off
  const Case cases[] = {
      // connect  what the proxy was asked for
      {true, authority},
      {false, url},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    // Both cases share one proxy and its list grows, so each case checks for exactly one new
    // entry.
    size_t before = proxy.connectTargets().size();
    HttpResult r = curlCall("GET", url, "", "", [&](CURL* curl) {
      curl_easy_setopt(
          curl, CURLOPT_PROXY,
          ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
      // With tunnelling, libcurl sends CONNECT with host and port; without it, a GET with the full
      // URL. The proxy records either form.
      curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, c.connect ? 1L : 0L);
    });
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"session_expired"})");
    std::vector<std::string> seen = proxy.connectTargets();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.seen);
    // Whichever way the request came, the broker must see the plain path and not the full URL.
    EXPECT_EQ(broker.requests().back().target, "/v1/session");
  }
}

//----------------------------------------------------------------------------

class BrokerTunnelTest : public ::testing::Test {
 protected:
  BrokerTunnelTest() {
    // The services are declared before the broker, so they already have their ports here and
    // outlive it on teardown.
    broker.addTarget(R"({"id":"echo"})", echo.port());
    broker.addTarget(R"({"id":"sink"})", sink.port());
    token = broker.issueToken("ada");
  }

  // A tunnel with its open message sent.
  std::unique_ptr<websocket::stream<tcp::socket>> open(
      const std::string& target) {
    // All calls on the stream are the blocking kind, so ioc is never run.
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(
        tcp::endpoint(net::ip::address_v4::loopback(),
                      static_cast<unsigned short>(broker.port())));
    ws->handshake("127.0.0.1", "/v1/tunnel");
    ws->text(true);
    // Kept in a member because a test compares it with what the broker recorded, including the
    // final newline.
    openMessage = R"({"target":")" + target + R"(","token":")" + token +
                  R"(","type":"open"})" + "\n";
    ws->write(net::buffer(openMessage));
    return ws;
  }

  // The next message, and whether it was text.
  static std::string next(websocket::stream<tcp::socket>& ws,
                          bool* text = nullptr) {
    // The read blocks until a whole message is in, joining its fragments and answering pings on
    // the way. It throws on a close or a lost connection, so tests that expect one call read with
    // an error code instead.
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (text) *text = ws.got_text();
    return beast::buffers_to_string(buffer.data());
  }

  static void sendBinary(websocket::stream<tcp::socket>& ws,
                         const std::string& data) {
    // The mode stays set on the stream, so later writes are binary as well.
    ws.binary(true);
    ws.write(net::buffer(data));
  }

  EchoServer echo;
  SinkServer sink;
  TestBroker broker;
  std::string token;
  std::string openMessage;
  net::io_context ioc;
};

TEST_F(BrokerTunnelTest, OpenReadyEchoAndClose) {
  auto ws = open("echo");
  bool text = false;
  std::string ready = next(*ws, &text);
  EXPECT_TRUE(text);
  // Only the beginning is compared, since the expiry value differs from run to run.
  EXPECT_EQ(ready.rfind(R"({"type":"ready","expires_at":)", 0), 0u) << ready;

  sendBinary(*ws, "hello");
  EXPECT_EQ(next(*ws, &text), "hello");
  EXPECT_FALSE(text);

  ws->close({websocket::close_code::normal, "done"});
  // The broker handles the close on its own side, so its records are checked only after the tunnel
  // count has dropped to 0.
  ASSERT_TRUE(broker.waitForOpenTunnels(0, kWait));
  EXPECT_TRUE(echo.waitForClosed(1, kWait));
  EXPECT_EQ(broker.tunnelsTotal(), 1);
  // A reason is recorded as the close code, a space and the text.
  EXPECT_EQ(broker.closeReasons(), std::vector<std::string>{"1000 done"});
  EXPECT_EQ(broker.openMessages(), std::vector<std::string>{openMessage});
  EXPECT_EQ(broker.requests().back().target, "/v1/tunnel");
}

TEST_F(BrokerTunnelTest, RefusesUnknownTargetsAndTokens) {
  auto ws = open("nowhere");
  EXPECT_EQ(next(*ws), R"({"type":"error","code":"target_unavailable"})");
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws->read(buffer, ec);
  // error::closed means that a close frame arrived, so a refusal ends the WebSocket properly
  // instead of just dropping the connection.
  EXPECT_EQ(ec, websocket::error::closed);

  // The target exists this time, so the refusal comes from the expired token, yet the code is the
  // same as for an unknown target.
  broker.expireTokens();
  ws = open("echo");
  EXPECT_EQ(next(*ws), R"({"type":"error","code":"target_unavailable"})");
}

TEST_F(BrokerTunnelTest, FirstReplyBehaviours) {
  struct Case {
    const char* name;
    std::function<void(TunnelBehaviour*)> set;
    std::string payload;  // prefix of the first message
    bool text;
    bool thenDropped;  // the connection ends without a close frame
  };
  // clang-format off
  const Case cases[] = {
      // name      switch                                payload        text
      {"binary", [](auto* b) { b->readyAsBinary = true; }, R"({"type":"ready")",
       false, false},
      {"custom", [](auto* b) { b->readyPayload = R"({"type":"READY"})"; },
       R"({"type":"READY"})", true, false},
      {"dropped", [](auto* b) { b->closeAfterReady = true; },
       R"({"type":"ready")", true, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value for each case keeps one case's switch from leaking into the next. It is handed
    // over before open(), so the new tunnel runs with it.
    TunnelBehaviour b;
    c.set(&b);
    broker.tunnelBehaviour(b);
    auto ws = open("echo");
    bool text = false;
    EXPECT_EQ(next(*ws, &text).rfind(c.payload, 0), 0u);
    EXPECT_EQ(text, c.text);
    if (c.thenDropped) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws->read(buffer, ec);
      // An error is required, but not error::closed, which would mean that the broker had sent a
      // close frame.
      EXPECT_TRUE(ec && ec != websocket::error::closed) << ec.message();
    }
  }
}

TEST_F(BrokerTunnelTest, MidRelayNoiseStillDeliversTheBytesInOrder) {
  TunnelBehaviour b;
  b.textMessagesMidRelay = true;
  b.pingMidRelay = true;
  b.fragmentSize = 3;
  broker.tunnelBehaviour(b);
  auto ws = open("echo");
  next(*ws);

  std::string want = "0123456789abcdef";
  sendBinary(*ws, want);
  std::string got;
  int texts = 0;
  // The echo may come back in several messages with text ones in between, so it reads until all 16
  // bytes are there. Pings do not show up here because the read answers them itself.
  while (got.size() < want.size()) {
    bool text = false;
    std::string message = next(*ws, &text);
    if (text) {
      ++texts;
    } else {
      got += message;
    }
  }
  EXPECT_EQ(got, want);
  // Without this the test would also pass if no text message had been mixed in.
  EXPECT_GE(texts, 1);
}

TEST_F(BrokerTunnelTest, StreamsOneHugeMessageToTheService) {
  auto ws = open("sink");
  next(*ws);
  // 64 << 20 is 67108864 bytes, written with a single call as one message.
  std::string data(64 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

  sendBinary(*ws, data);

  // The count and digest are meaningful only once everything has arrived, hence the wait, with 60
  // seconds allowed for the volume instead of kWait.
  ASSERT_TRUE(sink.waitForBytes(data.size(), 60));
  EXPECT_EQ(sink.bytes(), data.size());
  EXPECT_EQ(sink.sha256(), sha256Hex(data));
}

TEST(BrokerTunnelTlsTest, EchoesOverWssWithTheGeneratedCA) {
  Options options;
  options.tls = true;
  TestBroker broker(options);
  EchoServer echo;
  broker.addTarget(R"({"id":"echo"})", echo.port());
  std::string token = broker.issueToken("ada");

  net::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(broker.caFile());
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, tls);
  // verify_peer alone checks only the chain; this callback also demands that the certificate is
  // for "localhost". It has to be set before the TLS handshake.
  ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  // The layers come up from the bottom: TCP, then TLS, then the WebSocket upgrade, each running
  // over the one before.
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(net::ip::address_v4::loopback(),
                    static_cast<unsigned short>(broker.port())));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost", "/v1/tunnel");
  ws.text(true);
  // The buffer points into a temporary string, which is enough because the blocking write finishes
  // before the statement ends.
  ws.write(net::buffer(R"({"target":"echo","token":")" + token +
                       R"(","type":"open"})" + "\n"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(
      beast::buffers_to_string(buffer.data()).rfind(R"({"type":"ready")", 0),
      0u);
  // A read appends to the buffer, so without this the ready message would still stand in front of
  // "over tls".
  buffer.clear();
  ws.binary(true);
  ws.write(net::buffer(std::string("over tls")));
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "over tls");
  ws.close(websocket::close_code::normal);
  EXPECT_TRUE(broker.waitForOpenTunnels(0, kWait));
}

}  // namespace
}  // namespace kst::testbroker
