// The relay between a local end and one tunnel: the two pumps, the first
// report that wins, and closing both ends once. The loopback relay and the
// standard-stream relay are this one routine with different local ends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "session/records.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/tunnel_dial.h"

namespace kst {

// Where relayed bytes come from and go to on the local side.
struct LocalEnd {
  // Reads up to cap bytes into p; *n bytes arrived, possibly together with
  // an error (endOfInput at the end of the stream).
  std::function<net::awaitable<Status>(char* p, std::size_t cap,
                                       std::size_t* n)>
      read;
  // Writes all n bytes, or fails.
  std::function<net::awaitable<Status>(const char* p, std::size_t n)> write;
  // Releases a pump blocked on this end; harmless when called again.
  std::function<void()> close;
};

// What a relay waits for once the first pump has reported and both ends
// are closed.
enum class RelayEnding {
  // The other pump too: it uses an end that the caller owns and frees as
  // soon as the relay returns.
  bothPumps,
  // Nothing more: the other pump may be blocked where no close reaches it
  // (a thread reading a terminal); it holds what it uses.
  firstReport,
};

// Opens a tunnel for targetID and relays between it and local until either
// side ends: the local-to-tunnel pump sends each read as one binary
// message, the tunnel-to-local pump writes binary payloads as they arrive
// and skips text. Returns the first report (local's own errors, the
// tunnel's "websocket: close ..." errors, or a write error) or
// openWebSocket's error, in which case local was never used.
net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending);
// The same over dial's connection, with its step before the open message.
net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         TunnelDial dial,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending);

// What a relay that lives for hours adds: a keepalive on the tunnel, a way
// to end it from outside with a close frame, and the bytes it carried.
// Used from the relay's own thread only.
class RelayWatch {
 public:
  // A tunnel on which nothing has arrived for this long gets a ping; when
  // nothing arrives within the same time again the relay ends with
  // kBrokerStoppedAnswering. Zero: no pings.
  std::chrono::milliseconds keepalive{0};
  // How long stop() waits for the broker's answering close frame.
  std::chrono::milliseconds closeWait{2000};

  // Bytes from the tunnel to the local end, and from the local end on.
  std::uint64_t bytesIn() const { return in_; }
  std::uint64_t bytesOut() const { return out_; }
  bool stopRequested() const { return stop_; }

  // Ends the relay: a close frame (1001, going away) goes to the broker,
  // then both ends are closed. Harmless before the tunnel is open (the
  // relay then ends as soon as it is) and after the relay has ended.
  void stop();

 private:
  friend struct RelayWatchAccess;
  std::uint64_t in_ = 0;
  std::uint64_t out_ = 0;
  bool stop_ = false;
  std::function<void()> wake_;  // set while a relay watches
};

inline constexpr const char* kBrokerStoppedAnswering =
    "the broker stopped answering";

// relayThroughTunnel with the watch's keepalive, stop and counts.
net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending,
                                         std::shared_ptr<RelayWatch> watch);
// Both: over dial's connection, with the watch.
net::awaitable<Error> relayThroughTunnel(std::string targetID, Session session,
                                         TunnelDial dial,
                                         std::shared_ptr<LocalEnd> local,
                                         RelayEnding ending,
                                         std::shared_ptr<RelayWatch> watch);

// Relays one accepted local connection through a new tunnel until either
// side ends, then closes both. Returns the first report: the local end's
// endOfInput, the tunnel's own error, a write error, or openWebSocket's
// error (the local connection then stays open). The caller still owns and
// closes local.
net::awaitable<Error> relayConnection(net::ip::tcp::socket& local,
                                      std::string targetID, Session session);
// The same under a watch (see RelayWatch).
net::awaitable<Error> relayConnection(net::ip::tcp::socket& local,
                                      std::string targetID, Session session,
                                      std::shared_ptr<RelayWatch> watch);
// The same over dial's connection (made during the refresh, say).
net::awaitable<Error> relayConnection(net::ip::tcp::socket& local,
                                      std::string targetID, Session session,
                                      TunnelDial dial);
// Both: over dial's connection, with the watch.
net::awaitable<Error> relayConnection(net::ip::tcp::socket& local,
                                      std::string targetID, Session session,
                                      TunnelDial dial,
                                      std::shared_ptr<RelayWatch> watch);

}  // namespace kst
