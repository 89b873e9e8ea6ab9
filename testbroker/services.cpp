/*
 * Provides four loopback servers for tests: one echoes, one answers HTTP with a fixed body, one
 * counts and hashes what it receives, and one sends fixed data. Each is a coroutine per connection
 * that works on a ServiceState, which the service owns and the server's thread shares with the
 * test's. The coroutines update counters under the mutex and signal a condition variable, and the
 * waitFor methods sleep on that until a count is reached or time runs out.
 */
#include "services.h"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "server_thread.h"

namespace kst::testbroker {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestPtr newDigest() {
  DigestPtr d(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

// Finalizing ends the context: no more data can be added, so a digest still in use must be copied
// first.
std::string finishHex(EVP_MD_CTX* d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(d, md, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) appendHex(&out, md[i], 2);
  return out;
}

// Turns fractional seconds into the clock's whole ticks, so 1.5 waits 1500 milliseconds.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

// The mutex guards the counters, bytes and digest. data is set before the server starts and not
// changed afterwards, so the coroutines read it without the lock.
struct ServiceState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Counts connections ever accepted and never goes down; those still open are connections minus
  // closed.
  int connections = 0;
  int closed = 0;
  int requests = 0;
  std::uint64_t bytes = 0;
  DigestPtr digest = newDigest();
  std::string data;  // the HTTP body, or what a source sends

  // Last, so it is stopped before anything its coroutines use goes away.
  ServerThread server;
};

namespace {

// Counts a connection from accept until its coroutine ends.
class ConnectionCount {
 public:
  explicit ConnectionCount(ServiceState* s) : s_(s) {
    std::lock_guard lock(s_->mutex);
    ++s_->connections;
  }
  // Also runs when stop() destroys a suspended coroutine, so the state has to exist until the
  // server has stopped.
  ~ConnectionCount() {
    std::lock_guard lock(s_->mutex);
    ++s_->closed;
    s_->changed.notify_all();
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  ServiceState* s_;
};

net::awaitable<void> echo(ServiceState* s, tcp::socket socket) {
  ConnectionCount count(s);
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] =
        co_await net::async_write(socket, net::buffer(buf, n), kTuple);
    if (wec) co_return;
  }
}

net::awaitable<void> answerHttp(ServiceState* s, tcp::socket socket) {
  ConnectionCount count(s);
  // Lives outside the loop because a read may already hold the start of the client's next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(s->mutex);
      ++s->requests;
    }
    // Kept in a local until the write is done, since net::buffer only refers to its bytes.
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(s->data.size()) + "\r\n\r\n" + s->data;
    auto [wec, w] =
        co_await net::async_write(socket, net::buffer(reply), kTuple);
    if (wec || !parser.get().keep_alive()) co_return;
  }
}

net::awaitable<void> sink(ServiceState* s, tcp::socket socket) {
  ConnectionCount count(s);
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTuple);
    // Bytes are counted before the error is looked at, so data that came with it is not lost.
    // Count and digest change under one lock, so a reader finds them in step.
    if (n > 0) {
      std::lock_guard lock(s->mutex);
      s->bytes += n;
      EVP_DigestUpdate(s->digest.get(), buf.data(), n);
      s->changed.notify_all();
    }
    if (ec) co_return;
  }
}

net::awaitable<void> source(ServiceState* s, tcp::socket socket) {
  ConnectionCount count(s);
  auto [ec, n] =
      co_await net::async_write(socket, net::buffer(s->data), kTuple);
  if (ec) co_return;
  // Half-close and drain: closing with unread input would reset the
  // connection and could cut off the data still on its way.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> buf;
  // Ends when the client closes or the connection fails, so this connection counts as closed only
  // then and not once the data is sent.
  for (;;) {
    auto [rec, r] = co_await socket.async_read_some(net::buffer(buf), kTuple);
    if (rec) co_return;
  }
}

}  // namespace

CountingService::CountingService() : state_(std::make_unique<ServiceState>()) {}

// Stops the thread while the state is whole; the coroutines hold a plain pointer to it.
CountingService::~CountingService() { state_->server.stop(); }

int CountingService::port() const { return state_->server.port(); }

int CountingService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int CountingService::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// True once n connections have ended since the start, false on timeout. The condition is checked
// before sleeping, so connections that ended earlier count.
bool CountingService::waitForClosed(int n, double timeoutSeconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, seconds(timeoutSeconds),
                                  [&] { return state_->closed >= n; });
}

EchoServer::EchoServer() {
  // The coroutines get the state's address rather than this, so they depend on nothing but the
  // heap object.
  ServiceState* s = state_.get();
  s->server.start(
      [s](tcp::socket socket) { return echo(s, std::move(socket)); });
}

HttpServer::HttpServer(std::string body) {
  ServiceState* s = state_.get();
  // Must come before start(): the new thread then sees the finished string and needs no lock.
  s->data = std::move(body);
  s->server.start(
      [s](tcp::socket socket) { return answerHttp(s, std::move(socket)); });
}

int HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

SinkServer::SinkServer() {
  ServiceState* s = state_.get();
  s->server.start(
      [s](tcp::socket socket) { return sink(s, std::move(socket)); });
}

std::uint64_t SinkServer::bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::string SinkServer::sha256() const {
  // Works on a copy, so the running digest can take more data and this can be called again. The
  // result covers the bytes received so far; wait for the expected count first.
  DigestPtr copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::lock_guard lock(state_->mutex);
  EVP_MD_CTX_copy_ex(copy.get(), state_->digest.get());
  return finishHex(copy.get());
}

// Waits for at least n bytes, summed over all connections.
bool SinkServer::waitForBytes(std::uint64_t n, double timeoutSeconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, seconds(timeoutSeconds),
                                  [&] { return state_->bytes >= n; });
}

SourceServer::SourceServer(std::string data) {
  ServiceState* s = state_.get();
  s->data = std::move(data);
  s->server.start(
      [s](tcp::socket socket) { return source(s, std::move(socket)); });
}

// Uses the same helpers as SinkServer::sha256(), so a test can compare the two strings directly.
std::string sha256Hex(std::string_view data) {
  DigestPtr d = newDigest();
  EVP_DigestUpdate(d.get(), data.data(), data.size());
  return finishHex(d.get());
}

}  // namespace kst::testbroker
