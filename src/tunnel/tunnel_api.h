// Internal: the Asio-typed tunnel pieces that the open command, the probe
// and the relay share. The tunnel itself is opaque here, so Beast and TLS
// stay in the tunnel and relay files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/coroutine.h"
#include "base/error.h"
#include "session/records.h"

namespace kst {

inline constexpr std::size_t kRelayBufferSize = 32768;

struct Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

// Dials the session's tunnel URL, sends the open message for targetID and
// waits for the ready message. On success *out is the open tunnel with no
// deadline left on it. Errors: the URL's, "could not open the secure relay"
// (relayUnavailable), the open message's write error, "relay handshake
// failed" (relayHandshakeFailed) and "relay target was not ready"
// (relayNotReady); nothing stays open after an error.
net::awaitable<Status> openWebSocket(std::string targetID, Session session,
                                     TunnelPtr* out);

// Closes the tunnel's network connection without a close frame and without
// waiting on TLS; harmless on a closed tunnel.
void closeTunnel(Tunnel& tunnel);

// Writes one close frame (code, reason) under a deadline; the outcome is
// ignored.
net::awaitable<void> sendCloseFrame(Tunnel& tunnel, std::uint16_t code,
                                    std::string reason,
                                    std::chrono::milliseconds deadline);

// A local socket's error: end of stream becomes endOfInput, an operation on
// a socket we closed becomes connectionClosed.
Error fromNet(const boost::system::error_code& ec);

// Accept failures that say the system is short of something for now (a
// full descriptor table, no buffers) or that one peer gave up; another
// accept can succeed once relays end and give their descriptors back.
bool acceptFailureIsTemporary(const boost::system::error_code& ec);

}  // namespace kst
