// The shape every test server shares: one io_context run on a thread of its
// own, and a listener on 127.0.0.1 whose port the system picks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <thread>

namespace kst::testbroker {

class ServerThread {
 public:
  using Session =
      std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Binds the listener; nothing is accepted before start().
  ServerThread();
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Accepts connections until stopped, each served by a coroutine of its own.
  void start(Session session);
  // Stops the loop, joins the thread and destroys every coroutine still
  // pending, which closes their sockets. Owners call it before their own
  // state goes, since those coroutines refer to it. Harmless when repeated.
  void stop();

  int port() const { return port_; }
  boost::asio::io_context& context() { return *ioc_; }

 private:
  std::optional<boost::asio::io_context> ioc_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kst::testbroker
