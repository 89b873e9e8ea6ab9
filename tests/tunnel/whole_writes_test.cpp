// Writes on a plain tunnel's TCP stay whole when several are under way,
// as when a pong is sent while a data frame waits for the socket.
#include "tunnel/whole_writes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <thread>

namespace kst {
namespace {

using tcp = net::ip::tcp;

TEST(WholeWrites, AWriteWaitingForTheSocketIsNotInterleaved) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  WholeWrites stream(io.get_executor());
  stream.next_layer().socket().connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  // A small send buffer, so the large write goes out in many pieces while
  // the peer is not reading yet.
  stream.next_layer().socket().set_option(tcp::socket::send_buffer_size(4096));

  const std::string large(4 << 20, 'a');
  const std::string small = "pong";
  const std::string last(100000, 'c');
  std::string order;
  auto write = [&](const std::string& data) -> net::awaitable<void> {
    auto [ec, n] = co_await net::async_write(stream, net::buffer(data), kAwait);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, data.size());
    order += data[0];
  };
  net::co_spawn(io, write(large), net::detached);
  net::co_spawn(io, write(small), net::detached);
  net::co_spawn(io, write(last), net::detached);
  // Let the first write fill the socket and the others queue behind it.
  for (int i = 0; i < 20; ++i) io.poll();

  std::string got(large.size() + small.size() + last.size(), '\0');
  std::thread reader([&] { net::read(peer, net::buffer(got)); });
  io.run();
  reader.join();
  EXPECT_EQ(order, "apc");
  EXPECT_TRUE(got == large + small + last) << "writes interleaved";
}

}  // namespace
}  // namespace kst
