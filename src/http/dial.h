// Dialling a host name, dual-stack: for the HTTP client and the tunnel, the
// only files that see Asio's types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "base/error.h"
#include "base/url.h"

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

// Resolves host and connects stream to it by end, dual-stack as above,
// with Nagle's delay off. Fails naming the step ("resolve HOST",
// "connect HOST:PORT") and its cause.
boost::asio::awaitable<Status> connectHost(
    boost::beast::tcp_stream& stream, const std::string& host,
    const std::string& port, std::chrono::steady_clock::time_point end);

}  // namespace kst
