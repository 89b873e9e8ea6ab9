// The tunnel's TCP connection: straight to the broker, or through the proxy
// KST_TUNNEL_PROXY asks for. Internal to the tunnel and HTTP client files,
// the only ones that see Asio's types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "error.h"
#include "url.h"

namespace kst {

// Connects stream to the first of addresses that answers, by deadline, as
// dual-stack hosts are dialled (RFC 8305): the addresses of the first
// one's family in turn, and those of the other family in turn from 300 ms
// on, or at once when the first family has run out. The first connection
// made wins and the others are closed. The error of the last attempt to
// fail, or timed_out.
boost::asio::awaitable<boost::system::error_code> connectFastest(
    boost::beast::tcp_stream& stream,
    const boost::asio::ip::tcp::resolver::results_type& addresses,
    std::chrono::steady_clock::time_point deadline);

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
