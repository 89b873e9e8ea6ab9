// The TLS stream as a client of a broker that misbehaves at the record
// level: each case is one fault a hostile peer can cause and what the
// client must do instead.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hostile_tls_server.h"
#include "support.h"
#include "testbroker.h"
#include "tls/tls_stream.h"

namespace kst {
namespace {

using tcp = net::ip::tcp;
using test::HostileTlsServer;

class HostileTlsTest : public ::testing::Test {
 protected:
  HostileTlsTest() : clientTls_(net::ssl::context::tls_client) {
    clientTls_.load_verify_file(files.caCert);
    clientTls_.set_verify_mode(net::ssl::verify_peer);
  }

  // Connects a client stream to server and runs both handshakes; the
  // server's side runs on a thread of its own for as long as script runs.
  void connect(HostileTlsServer& server, int socketBuffer = 0) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    if (socketBuffer > 0) {
      socket.set_option(tcp::socket::receive_buffer_size(socketBuffer));
      socket.set_option(tcp::socket::send_buffer_size(socketBuffer));
    }
    socket.connect({net::ip::address_v4::loopback(), server.port()});
    client = std::make_unique<TlsStream>(
        boost::beast::tcp_stream(std::move(socket)), clientTls_);
    std::atomic<bool> accepted{false};
    std::thread t([&] { accepted = server.accept(); });
    boost::system::error_code result = net::error::would_block;
    net::co_spawn(
        io, client->handshake(),
        [&](std::exception_ptr, boost::system::error_code ec) { result = ec; });
    while (result == net::error::would_block && io.run_one() > 0) {
    }
    io.restart();
    t.join();
    ASSERT_TRUE(accepted);
    ASSERT_FALSE(result) << result.message();
  }

  // One read of up to size bytes, run to its completion.
  std::pair<boost::system::error_code, std::string> readOnce(std::size_t size) {
    std::vector<char> buffer(size);
    std::pair<boost::system::error_code, std::string> out;
    bool done = false;
    client->async_read_some(net::buffer(buffer),
                            [&](boost::system::error_code ec, std::size_t n) {
                              out = {ec, std::string(buffer.data(), n)};
                              done = true;
                            });
    while (!done && io.run_one() > 0) {
    }
    io.restart();
    return out;
  }

  std::pair<boost::system::error_code, std::size_t> writeOnce(
      const std::string& data) {
    std::pair<boost::system::error_code, std::size_t> out;
    bool done = false;
    client->async_write_some(net::buffer(data),
                             [&](boost::system::error_code ec, std::size_t n) {
                               out = {ec, n};
                               done = true;
                             });
    while (!done && io.run_one() > 0) {
    }
    io.restart();
    return out;
  }

  test::TempDir dir;
  testbroker::TlsFiles files = testbroker::makeTestCertificates(dir.path);
  net::io_context io;
  std::unique_ptr<TlsStream> client;

 private:
  net::ssl::context clientTls_;
};

// A peer that asks for a key update again and again while it reads
// nothing: the answers cannot go, and the client stops reading rather than
// queue them, so the peer's own sends stall.
TEST_F(HostileTlsTest, KeyUpdateAnswersStayBoundedWhenThePeerStopsReading) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 4096, 1500});
  connect(server, 4096);
  constexpr int kUpdates = 40000;
  std::atomic<int> sent{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> over{false};
  std::thread peer([&] {
    for (int i = 0; i < kUpdates && !stalled; ++i) {
      server.keyUpdate(true);
      // OpenSSL allows only so many key updates in a row without data.
      if (i % 8 == 7) server.data("x");
      if (server.queued() > 4096 || i + 1 == kUpdates) {
        if (!server.flush()) stalled = true;
      }
      sent = i + 1;
    }
    over = true;
    net::post(io, [] {});
  });
  // The client's own write stalls, as the user's typing does once the
  // broker stops reading; the client reads on and on, as the relay does.
  const std::string upload(256 << 10, 'u');
  bool uploadDone = false;
  client->async_write_some(
      net::buffer(upload),
      [&](boost::system::error_code, std::size_t) { uploadDone = true; });
  std::vector<char> buffer(65536);
  std::size_t peak = 0;
  std::function<void()> readMore = [&] {
    client->async_read_some(net::buffer(buffer),
                            [&](boost::system::error_code ec, std::size_t) {
                              if (!ec) readMore();
                            });
  };
  readMore();
  while (!over) {
    io.run_one();
    peak = std::max(peak, client->queuedBytes());
  }
  peer.join();
  EXPECT_TRUE(stalled) << "the client read all " << sent << " key updates";
  // The upload's own records (its plaintext and 22 bytes a record), and
  // the answers' bound with room to spare.
  EXPECT_LE(peak, upload.size() + 16 * 22 + 64 * 1024)
      << "bytes queued to send";
  // The upload fails once the peer is gone; the relay then closes the
  // tunnel, which ends the read waiting on its answers.
  server.close();
  while (!uploadDone && io.run_one() > 0) {
  }
  client->next_layer().socket().close();
  io.run();
  EXPECT_TRUE(uploadDone);
}

// A TLS 1.2 broker asking to renegotiate: the data before the request is
// delivered, then reads and writes fail with the refusal, never with a
// stream that looks cut.
TEST_F(HostileTlsTest, RenegotiationIsRefusedWithThatReason) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_2_VERSION, 0, 0});
  connect(server);
  server.data("before");
  server.helloRequest();
  ASSERT_TRUE(server.flush());
  auto [ec, got] = readOnce(1024);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "before");
  std::tie(ec, got) = readOnce(1024);
  EXPECT_NE(ec, net::ssl::error::stream_truncated);
  EXPECT_NE(ec.message().find("no renegotiation"), std::string::npos)
      << ec.message();
  auto [wec, n] = writeOnce(std::string(32768, 'u'));
  EXPECT_EQ(wec, ec) << wec.message();
  EXPECT_EQ(n, 0u);
}

// Data and a broken record in one socket read: the data is delivered and
// the next read fails with OpenSSL's own reason.
TEST_F(HostileTlsTest, AFatalRecordAfterDataKeepsOpenSSLsReason) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 0, 0});
  connect(server);
  server.data(std::string(3000, 'd'));
  // An application-data header announcing more than a record may hold.
  server.raw(std::string("\x17\x03\x03\x48\x00", 5) + std::string(64, '\0'));
  ASSERT_TRUE(server.flush());
  std::string got;
  boost::system::error_code ec;
  while (!ec) {
    auto [e, part] = readOnce(65536);
    ec = e;
    got += part;
  }
  EXPECT_EQ(got, std::string(3000, 'd'));
  EXPECT_EQ(&ec.category(), &net::error::get_ssl_category()) << ec.message();
  EXPECT_NE(ec.message().find("length too long"), std::string::npos)
      << ec.message();
}

// A full fragment followed by records with no data (a ticket, a key
// update): once the fragment is taken, nothing more counts as readable, so
// the relay writes out what it holds instead of waiting on the network.
TEST_F(HostileTlsTest, RecordsWithoutDataAfterAFragmentAreNotReadable) {
  struct Case {
    const char* name;
    bool ticket;
    bool keyUpdate;
  };
  const Case cases[] = {{"ticket", true, false},
                        {"key update", false, true},
                        {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTlsServer server(files.serverCert, files.serverKey,
                            {TLS1_3_VERSION, 0, 0});
    connect(server);
    server.data(std::string(16000, 'f'));
    if (c.ticket) server.ticket();
    if (c.keyUpdate) server.keyUpdate(false);
    ASSERT_TRUE(server.flush());
    // Reads of exactly a quarter of the fragment, as the WebSocket layer
    // takes a frame a piece at a time: the last one ends at its end.
    std::string got;
    auto [ec, part] = readOnce(4000);
    got += part;
    while (!ec && client->readable()) {
      std::tie(ec, part) = readOnce(4000);
      got += part;
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.size(), 16000u);
    EXPECT_FALSE(client->readable());
    client.reset();
    io.restart();
  }
}

// A write whose records cannot be sent reports the plaintext it took.
TEST_F(HostileTlsTest, AFailedWriteCountsThePlaintextItTook) {
  HostileTlsServer server(files.serverCert, files.serverKey,
                          {TLS1_3_VERSION, 0, 0});
  connect(server);
  server.close();
  const std::string message(32768, 'w');
  boost::system::error_code ec;
  std::size_t n = 0;
  for (int i = 0; i < 100 && !ec; ++i) std::tie(ec, n) = writeOnce(message);
  ASSERT_TRUE(ec);
  EXPECT_EQ(n, message.size()) << ec.message();
}

}  // namespace
}  // namespace kst
