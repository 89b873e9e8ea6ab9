// Local TCP services for a tunnel to relay to in tests and demos: each
// listens on 127.0.0.1 on a port of the system's choosing, serves any
// number of connections on a thread of its own, and stops (closing every
// connection) when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kst::testbroker {

struct ServiceState;

// Connection counts shared by the services below.
class CountingService {
 public:
  int port() const;
  int connections() const;  // accepted so far
  int closed() const;       // of those, ended so far
  // Wait until closed() >= n; false when the time ran out first.
  bool waitForClosed(int n, double timeoutSeconds) const;

 protected:
  CountingService();
  ~CountingService();
  std::unique_ptr<ServiceState> state_;
};

// Echoes every byte back on the connection it came from.
class EchoServer : public CountingService {
 public:
  EchoServer();
};

// Answers every request with 200 and body (text/html), keeping connections
// alive.
class HttpServer : public CountingService {
 public:
  explicit HttpServer(std::string body);
  int requests() const;
};

// Reads and counts everything it is sent, never writing back.
class SinkServer : public CountingService {
 public:
  SinkServer();
  std::uint64_t bytes() const;
  // Lower-case hex SHA-256 of all bytes received so far, connections taken
  // in the order their bytes arrived.
  std::string sha256() const;
  bool waitForBytes(std::uint64_t n, double timeoutSeconds) const;
};

// Sends data to each connection, then closes it.
class SourceServer : public CountingService {
 public:
  explicit SourceServer(std::string data);
};

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

}  // namespace kst::testbroker
