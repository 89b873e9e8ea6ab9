/*
 * Accepts loopback connections and runs a session coroutine for each on a single background
 * thread. The constructor already binds, so port() is valid before start(), which may be called
 * once because it gives the acceptor away. With one thread running the loop, sessions never run in
 * parallel with each other, only with the owner's threads.
 */
#include "server_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace kst::testbroker {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

net::awaitable<void> acceptLoop(tcp::acceptor acceptor,
                                ServerThread::Session session) {
  auto executor = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // Running out of descriptors is worth riding out; anything else means
    // the listener is gone.
    if (ec == net::error::no_descriptors) continue;
    if (ec) co_return;
    // Relays write many small messages; waiting to coalesce them only
    // slows the tests down.
    socket.set_option(tcp::no_delay(true), ec);
    net::co_spawn(executor, session(std::move(socket)), net::detached);
  }
}

}  // namespace

ServerThread::ServerThread() : ioc_(std::in_place, 1) {
  boost::system::error_code ec;
  acceptor_.emplace(*ioc_);
  // Port 0 lets the system choose a free one; local_endpoint() below reads it back.
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_->local_endpoint(ec).port();
  if (ec) throw std::runtime_error("listen on 127.0.0.1: " + ec.message());
}

ServerThread::~ServerThread() { stop(); }

void ServerThread::start(Session session) {
  // The acceptor moves into the coroutine, so destroying that closes the listener.
  net::co_spawn(*ioc_, acceptLoop(std::move(*acceptor_), std::move(session)),
                net::detached);
  acceptor_.reset();
  thread_ = std::thread([this] { ioc_->run(); });
}

void ServerThread::stop() {
  if (!ioc_) return;
  // The order matters: run() must return before the join can, and the context is destroyed last,
  // when no thread can still be running its coroutines.
  ioc_->stop();
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
  ioc_.reset();
}

}  // namespace kst::testbroker
