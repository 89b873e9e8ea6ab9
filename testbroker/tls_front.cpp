/*
 * Ends TLS for each client and passes the plain bytes to and from a backend port on the loopback
 * address, recording how the client's side ended. Each connection has two coroutines sharing one
 * Joined: serve carries client to backend, and toClient carries the replies. The recorded endings
 * are guarded by a mutex, so test threads can read them or wait for them while the server thread
 * adds more.
 */
#include "tls_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server_thread.h"

namespace kst::testbroker {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Both sockets of one connection; whichever pump stops first closes both.
struct Joined {
  // The parameter hides the member of the same name, hence this->tls. The member tls must be
  // declared before backend, which takes its executor from it.
  Joined(tcp::socket client, ssl::context& tls)
      : tls(std::move(client), tls), backend(this->tls.get_executor()) {}

  ssl::stream<tcp::socket> tls;
  tcp::socket backend;

  void closeBoth() {
    boost::system::error_code ignored;
    tls.next_layer().close(ignored);
    backend.close(ignored);
  }
};

}  // namespace

struct TlsFront::Impl {
  explicit Impl(int port) : backendPort(port) {}

  net::awaitable<void> serve(tcp::socket socket);
  net::awaitable<void> toClient(std::shared_ptr<Joined> j);
  void note(std::string firstLine, std::string how) {
    std::lock_guard lock(mutex);
    endings.push_back({std::move(firstLine), std::move(how)});
    changed.notify_all();
  }

  ssl::context tls{ssl::context::tls_server};
  int backendPort;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Ending> endings;
  // Declared last so that it is destroyed first, before the fields its coroutines use.
  ServerThread server;
};

net::awaitable<void> TlsFront::Impl::serve(tcp::socket socket) {
  auto j = std::make_shared<Joined>(std::move(socket), tls);
  if (auto [ec] =
          co_await j->tls.async_handshake(ssl::stream_base::server, kTuple);
      ec) {
    // A failed handshake leaves no ending behind; neither does a backend that cannot be reached.
    co_return;
  }
  auto [cec] = co_await j->backend.async_connect(
      {net::ip::address_v4::loopback(),
       static_cast<unsigned short>(backendPort)},
      kTuple);
  if (cec) {
    j->closeBoth();
    co_return;
  }
  // Runs beside the loop below, so both directions move independently. It holds its own reference
  // to j, which keeps the sockets alive until both coroutines are done.
  net::co_spawn(server.context(), toClient(j), net::detached);
  std::string firstLine;
  bool lineDone = false;
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await j->tls.async_read_some(net::buffer(buf), kTuple);
    if (ec) {
      // Asio reports eof here only after the peer's close_notify; a TCP end without one comes as
      // stream_truncated.
      std::string how = ec == net::error::eof                ? "close_notify"
                        : ec == ssl::error::stream_truncated ? "truncated"
                                                             : ec.message();
      note(firstLine, how);
      break;
    }
    // Collects up to the first CR or LF, even when the line is split over several reads: "GET /
    // HTTP/1.1\r\nHost" records "GET / HTTP/1.1". Forwarding below is unaffected.
    for (std::size_t i = 0; i < n && !lineDone; ++i) {
      if (buf[i] == '\r' || buf[i] == '\n') {
        lineDone = true;
      } else {
        firstLine.push_back(buf[i]);
      }
    }
    auto [wec, w] = co_await net::async_write(
        j->backend, net::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  // Closing the backend also ends the pending read in toClient, so that coroutine finishes too.
  j->closeBoth();
}

// The backend's end is passed on as the end of TCP: the client's close
// (its close_notify, then TCP) is what the other pump waits for.
net::awaitable<void> TlsFront::Impl::toClient(std::shared_ptr<Joined> j) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] =
        co_await j->backend.async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, w] =
        co_await net::async_write(j->tls, net::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Shuts only the sending side of the raw socket, with no close_notify. The receiving side stays
  // open so that serve can still see how the client closes.
  j->tls.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

TlsFront::TlsFront(const TlsFiles& files, int backendPort)
    : impl_(std::make_unique<Impl>(backendPort)) {
  // The certificate and key are loaded before the server starts, as handshakes need them; these
  // overloads throw on failure.
  impl_->tls.use_certificate_chain_file(files.serverCert);
  impl_->tls.use_private_key_file(files.serverKey, ssl::context::pem);
  impl_->server.start(
      [this](tcp::socket s) { return impl_->serve(std::move(s)); });
}

// Stops the server while impl_ is still valid, since the handler reaches it through this.
TlsFront::~TlsFront() { impl_->server.stop(); }

int TlsFront::port() const { return impl_->server.port(); }

std::vector<TlsFront::Ending> TlsFront::endings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->endings;
}

// Returns at once when n endings are already there, and false if the time runs out first; note
// wakes it after each new one.
bool TlsFront::waitForEndings(std::size_t n, double timeoutSeconds) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock,
                                 std::chrono::duration<double>(timeoutSeconds),
                                 [&] { return impl_->endings.size() >= n; });
}

}  // namespace kst::testbroker
