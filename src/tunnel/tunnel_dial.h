// Internal: the tunnel's dial in two parts, so that its TCP connect and TLS
// handshake can run while the session is refreshed and only the upgrade
// waits for the refreshed list.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tunnel/tunnel_api.h"

namespace kst {

// Where openWebSocket's connection comes from, and what its open message
// waits for.
struct TunnelDial {
  // Connected, and over TLS past the handshake; null to dial afresh.
  TunnelPtr connected;
  // What making that connection took of the dial's budget.
  std::chrono::milliseconds spent{0};
  // Runs while the upgrade is in flight; its error fails the dial before
  // the open message is sent, ahead of any error of the upgrade's.
  std::function<Status()> beforeOpen;
};

// Resolves, connects and (for wss) completes TLS with the server's tunnel
// URL under the dial budget, without the upgrade. Errors: the URL's, or
// relayUnavailable; nothing stays open after an error.
net::awaitable<Status> connectTunnel(const std::string& server, TunnelPtr* out);

// openWebSocket over dial's connection, with dial's step before the open
// message; the same errors, then the step's.
net::awaitable<Status> openWebSocket(std::string targetID, Session session,
                                     TunnelDial dial, TunnelPtr* out);

// Closes a connected tunnel that was never upgraded: over TLS after a
// close_notify, waiting at most wait for it to go out.
net::awaitable<void> abandonTunnel(TunnelPtr tunnel,
                                   std::chrono::milliseconds wait);

}  // namespace kst
