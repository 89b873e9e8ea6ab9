// Inside the test broker: its state and the pieces its HTTP side and its
// tunnel side share. Only the broker's own files include this.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker_api.h"
#include "server_thread.h"
#include "testbroker.h"
#include "tls/tls_stream.h"

namespace kst::testbroker {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
inline constexpr std::size_t kRelayChunk = 65536;
inline constexpr std::string_view kTargetUnavailable =
    R"({"type":"error","code":"target_unavailable"})";

std::int64_t unixNow();
// Waits s seconds on the calling coroutine's executor.
net::awaitable<void> pause(double s);
// "CODE" or "CODE REASON", as the tests compare close frames.
std::string closeReasonText(const websocket::close_reason& reason);

struct TestBroker::Impl {
  explicit Impl(Options o);
  ~Impl();

  Options options;
  std::string certDir;  // made by us, removed with us
  std::string caFile;
  std::optional<ssl::context> tls;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;
  std::map<std::pair<std::string, std::string>, Reply> replies;
  AccountModel model;
  TunnelBehaviour behaviour;
  std::vector<std::string> openMessages;
  std::vector<std::string> closeReasons;
  int tunnelsOpen = 0;
  // 0: no limit. See TestBroker::dropIdleConnections.
  double idleLimitSeconds = 0;
  std::vector<std::string> unusedEnds;
  int handshakeFailures = 0;
  int connectionsAccepted = 0;
  int tunnelsTotal = 0;

  // Last, so it is stopped before anything its coroutines use goes away.
  ServerThread server;

  net::awaitable<void> serve(tcp::socket socket);
  template <class Stream>
  net::awaitable<void> serveHttp(Stream stream);
  template <class Stream>
  net::awaitable<void> runTunnel(websocket::stream<Stream> ws,
                                 http::request<http::string_body> req,
                                 TunnelBehaviour b);

  template <class Stream>
  void noteClose(const websocket::stream<Stream>& ws,
                 boost::system::error_code ec) {
    // A client may drop the connection right after its close frame, so the
    // read can fail on the answer even though the frame arrived.
    if (ec != websocket::error::closed &&
        ws.reason().code == websocket::close_code::none) {
      return;
    }
    std::lock_guard lock(mutex);
    closeReasons.push_back(closeReasonText(ws.reason()));
  }
};

// The tunnel side is compiled apart, for the two kinds of connection.
using PlainStream = beast::tcp_stream;
using TlsStream = kst::TlsStream;
extern template net::awaitable<void> TestBroker::Impl::runTunnel<PlainStream>(
    websocket::stream<PlainStream>, http::request<http::string_body>,
    TunnelBehaviour);
extern template net::awaitable<void> TestBroker::Impl::runTunnel<TlsStream>(
    websocket::stream<TlsStream>, http::request<http::string_body>,
    TunnelBehaviour);

}  // namespace kst::testbroker
