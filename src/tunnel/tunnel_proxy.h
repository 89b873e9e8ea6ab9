// The tunnel's TCP connection: straight to the broker, or through the proxy
// KST_TUNNEL_PROXY asks for. Internal to the tunnel's files, which alone
// see Asio's types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "base/error.h"
#include "base/url.h"

namespace kst {

// The proxy URL the tunnel to wsURL goes through, "" for none: what
// initTunnelProxy fixed, "env" resolved as the broker client resolves it.
// *why names the rule that chose.
std::string tunnelProxyFor(const std::string& wsURL, std::string* why);

// Connects stream to target's host and port (ws and wss URLs) directly
// when proxy is empty, else through it (http or socks5), all by
// deadline. Fails naming the step and its cause; stream is then closed.
boost::asio::awaitable<Status> dialTunnel(
    boost::beast::tcp_stream& stream, const ParsedURL& target,
    const std::string& proxy, std::chrono::steady_clock::time_point deadline);

}  // namespace kst
