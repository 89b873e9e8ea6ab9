// What the pieces of one HTTP exchange share: the exchange's state and the
// stream types. Private to the HTTP client's files (http_client.cpp,
// http2_exchange.cpp, proxy_dial.cpp); nothing else includes it, so Beast
// stays out of every other file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/url.h"
#include "http/http_client.h"
#include "tls/tls_stream.h"

namespace kst {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

inline constexpr std::size_t kHttpReadChunk = 16384;

// Lets a name lookup that outlives its exchange finish without touching the
// exchange's io_context, which is gone by then.
struct LookupGate {
  std::mutex mutex;
  // The exchange's executor; empty once the exchange is over.
  std::optional<net::any_io_executor> executor;
};

// State of one exchange, shared by the HTTP/1.1 and HTTP/2 paths.
struct Exchange {
  const HttpRequest& req;
  const BodySink& sink;
  HttpReply& reply;
  std::shared_ptr<LookupGate> gate;
  ParsedURL url;
  // The step under way, named in the error when the deadline ends it.
  std::string step = "connect";

  // True when the head is final; decides whether the body is wanted.
  bool takeHead(int status, std::optional<std::string> location) {
    reply.gotHeaders = true;
    reply.status = status;
    reply.location = std::move(location);
    return sink && !(isRedirectStatus(status) && reply.location);
  }
};

// "step: reason", the reason in the library's words with a lower-case
// first letter.
Error stepError(const std::string& step, const boost::system::error_code& ec);

// The port a URL names, else its scheme's (443, 1080 for SOCKS, else 80).
std::string defaultPort(const ParsedURL& u);

// Whether a request of this method carries a length even without a body.
bool needsContentLength(const std::string& method);

// Basic credentials from the proxy URL's user information, or "".
std::string proxyAuthorization(const ParsedURL& proxy);

// Asks an HTTP proxy on stream for a tunnel to target; fails unless it
// answers 200 and nothing more.
net::awaitable<Status> proxyConnect(beast::tcp_stream& stream,
                                    const ParsedURL& target,
                                    const std::string& auth);

// Asks a SOCKS5 proxy on stream for a connection to target, the proxy
// resolving the name; user and password from the proxy URL when it has
// them. Fails naming the stage the proxy refused or broke off.
net::awaitable<Status> socksConnect(beast::tcp_stream& stream,
                                    const ParsedURL& proxy,
                                    const ParsedURL& target);

// The request and its reply over HTTP/2 on a TLS stream that chose it.
// Fails when the session, the stream or the connection breaks before the
// reply has ended; nothing when it ended or the sink stopped the reading.
net::awaitable<Status> exchangeHttp2(TlsStream& stream, Exchange& x);

}  // namespace kst
