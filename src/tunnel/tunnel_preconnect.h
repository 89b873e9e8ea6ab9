// A tunnel connection made ahead of need: its TCP connect and TLS handshake
// run on a thread of their own while the caller refreshes the session, and
// the connection is handed over, unupgraded, once the refresh says the
// target may be opened.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/tunnel_dial.h"

namespace boost::asio {
class io_context;
}

namespace kst {

// A connection idle longer than this is not trusted to be open still: a
// broker may drop connections that send no request for a while.
inline constexpr std::chrono::seconds kPreconnectFresh{4};
// How long an unused connection may take to close after its handshake.
inline constexpr std::chrono::milliseconds kAbandonWait{1000};

class TunnelPreconnect {
 public:
  // Starts dialling server's tunnel on a loop of its own: its connect
  // goes out before this returns, and over TLS a thread runs the loop
  // until take or abandon.
  explicit TunnelPreconnect(const std::string& server);
  // Abandons the connection unless it was taken.
  ~TunnelPreconnect();
  TunnelPreconnect(const TunnelPreconnect&) = delete;
  TunnelPreconnect& operator=(const TunnelPreconnect&) = delete;

  // Waits for the dial (its budget bounds it) and returns the connection
  // for openWebSocket: empty when the dial failed or the connection went
  // stale or was closed by the broker meanwhile, so that it is dialled
  // again and reports its own errors. The loop then belongs to the caller,
  // stopped, for as long as the process lives; or, with loopEndsWithThis,
  // until this object goes, for a caller that leaves nothing on it.
  TunnelDial take(bool loopEndsWithThis = false);
  boost::asio::io_context& loop() { return *io_; }

  // Closes the connection unused, without an upgrade: over TLS after the
  // handshake has finished, with a close_notify. Waits at most kAbandonWait.
  void abandon();

  struct State;

 private:
  boost::asio::io_context* io_;
  std::shared_ptr<State> state_;
  std::thread runner_;
  std::future<void> ran_;
  bool settled_ = false;
  bool kept_ = false;
};

}  // namespace kst
