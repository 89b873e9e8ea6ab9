#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coroutine.h"
#include "support.h"
#include "testbroker.h"

namespace kst {
namespace {

using tcp = net::ip::tcp;

// Byte i of a test stream.
char patternAt(std::size_t i) { return static_cast<char>(i * 7 + i / 251); }

// One TLS connection over loopback, both ends driven by one io_context
// that the test turns by hand.
class TlsPair {
 public:
  explicit TlsPair(net::io_context& io, const testbroker::TlsFiles& files)
      : io_(io),
        serverTls_(net::ssl::context::tls_server),
        clientTls_(net::ssl::context::tls_client) {
    serverTls_.use_certificate_chain_file(files.serverCert);
    serverTls_.use_private_key_file(files.serverKey, net::ssl::context::pem);
    clientTls_.load_verify_file(files.caCert);
    clientTls_.set_verify_mode(net::ssl::verify_peer);
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    tcp::socket clientSocket(io);
    // Room for what a test sends before the client reads.
    clientSocket.open(tcp::v4());
    clientSocket.set_option(tcp::socket::receive_buffer_size(1 << 20));
    clientSocket.connect(acceptor.local_endpoint());
    tcp::socket serverSocket = acceptor.accept();
    // Each record reaches the client when it is sent.
    serverSocket.set_option(tcp::no_delay(true));
    server = std::make_unique<TlsStream>(
        boost::beast::tcp_stream(std::move(serverSocket)), serverTls_,
        TlsStream::Side::server);
    client = std::make_unique<TlsStream>(
        boost::beast::tcp_stream(std::move(clientSocket)), clientTls_);
    int done = 0;
    for (TlsStream* s : {server.get(), client.get()}) {
      net::co_spawn(io_, s->handshake(),
                    [&done](std::exception_ptr, boost::system::error_code ec) {
                      EXPECT_FALSE(ec) << ec.message();
                      ++done;
                    });
    }
    while (done < 2 && io_.run_one() > 0) {
    }
    io_.restart();
  }

  // Sends count records of size bytes each, continuing the pattern from
  // *sent, and returns once they are all in the socket.
  void sendRecords(int count, std::size_t size, std::size_t* sent) {
    for (int i = 0; i < count; ++i) {
      std::string data(size, '\0');
      for (std::size_t j = 0; j < size; ++j) data[j] = patternAt(*sent + j);
      bool done = false;
      server->async_write_some(
          net::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, size);
            done = true;
          });
      while (!done && io_.run_one() > 0) {
      }
      io_.restart();
      *sent += size;
    }
  }

  std::unique_ptr<TlsStream> server;
  std::unique_ptr<TlsStream> client;

 private:
  net::io_context& io_;
  net::ssl::context serverTls_;
  net::ssl::context clientTls_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  testbroker::TlsFiles files = testbroker::makeTestCertificates(dir.path);
  net::io_context io;
};

// A chain of reads, each started by the previous one's completion, as the
// WebSocket layer reads a frame's header and then its payload.
struct ReadChain {
  TlsStream& stream;
  std::size_t chunk;
  std::size_t want;
  std::string got;
  boost::system::error_code error;
  bool done = false;
  bool starting = false;
  int completedWhileStarting = 0;
  std::vector<char> buffer = std::vector<char>(chunk);
  std::function<void()> onRead;

  void start() {
    starting = true;
    stream.async_read_some(net::buffer(buffer),
                           [this](boost::system::error_code ec, std::size_t n) {
                             if (starting) ++completedWhileStarting;
                             got.append(buffer.data(), n);
                             if (onRead) onRead();
                             if (ec || got.size() >= want) {
                               error = ec;
                               done = true;
                               return;
                             }
                             start();
                           });
    starting = false;
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = patternAt(i);
  return s;
}

TEST_F(TlsStreamTest, RecordsAlreadyReceivedAreTakenInFewTurnsOfTheLoop) {
  TlsPair pair(io, files);
  // Forty records fit in one socket read; each read below takes part of
  // one, so eighty reads find their data already here.
  std::size_t sent = 0;
  pair.sendRecords(40, 1000, &sent);
  ReadChain chain{*pair.client, 500, sent};
  chain.start();
  int turns = 0;
  while (!chain.done && io.run_one() > 0) ++turns;
  ASSERT_TRUE(chain.done);
  EXPECT_FALSE(chain.error) << chain.error.message();
  EXPECT_EQ(chain.got, pattern(sent));
  // None completes inside the call that started it, and they do not each
  // take a turn of the loop (sixteen at most per turn).
  EXPECT_EQ(chain.completedWhileStarting, 0);
  EXPECT_LE(turns, 10) << "reads: 80";
}

TEST_F(TlsStreamTest, AReadWhoseCompletionThrowsLeavesTheOthersToComplete) {
  TlsPair a(io, files);
  TlsPair b(io, files);
  std::size_t sentA = 0;
  std::size_t sentB = 0;
  a.sendRecords(4, 1000, &sentA);
  b.sendRecords(4, 1000, &sentB);
  // b's first record is read, so the rest of its input is already here.
  ReadChain firstOfB{*b.client, 1000, 1000};
  firstOfB.start();
  while (!firstOfB.done && io.run_one() > 0) {
  }
  io.restart();
  // The first read of a needs the socket; its completion, run by the loop,
  // starts another read on a and one on b, both of which find their data
  // here and so wait on that completion. The one on a then throws.
  ReadChain restOfB{*b.client, 3000, 3000};
  std::vector<char> bufferA(1000);
  std::vector<char> bufferA2(1000);
  a.client->async_read_some(
      net::buffer(bufferA), [&](boost::system::error_code ec, std::size_t) {
        ASSERT_FALSE(ec);
        a.client->async_read_some(net::buffer(bufferA2),
                                  [](boost::system::error_code, std::size_t) {
                                    throw std::runtime_error("handler threw");
                                  });
        restOfB.start();
      });
  bool threwSeen = false;
  for (int guard = 0; guard < 100 && !restOfB.done; ++guard) {
    try {
      if (io.run_one() == 0) break;
    } catch (const std::runtime_error& e) {
      threwSeen = std::string(e.what()) == "handler threw";
      EXPECT_FALSE(restOfB.done) << "b completed before a's read";
    }
  }
  EXPECT_TRUE(threwSeen);
  ASSERT_TRUE(restOfB.done);
  EXPECT_FALSE(restOfB.error) << restOfB.error.message();
  EXPECT_EQ(firstOfB.got + restOfB.got, pattern(4000));
  EXPECT_EQ(restOfB.completedWhileStarting, 0);
}

// Sends records until the client's socket holds exactly 32 KiB, what the
// stream takes from the socket at a time, so its first read fills its
// input and the next takes from the socket without waiting.
void fillOneSocketRead(TlsPair& pair, std::size_t* sent) {
  constexpr std::size_t kInput = 32 * 1024;
  constexpr std::size_t kOverhead = 22;  // header, type, tag
  constexpr std::size_t kFull = 16384;
  auto& socket = pair.client->next_layer().socket();
  ASSERT_LT(socket.available(), kInput);
  while (kInput - socket.available() > 2 * (kFull + kOverhead))
    pair.sendRecords(1, kFull, sent);
  const std::size_t need = kInput - socket.available();
  pair.sendRecords(1, need / 2 - kOverhead, sent);
  pair.sendRecords(1, need - need / 2 - kOverhead, sent);
  ASSERT_EQ(socket.available(), kInput);
}

TEST_F(TlsStreamTest, TheEndMetWithoutWaitingAfterAFullRead) {
  struct Case {
    const char* name;
    bool closeNotify;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"close_notify", true, net::error::eof},
      {"bare TCP close", false, net::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair(io, files);
    std::size_t sent = 0;
    fillOneSocketRead(pair, &sent);
    // The close_notify goes out with the end of sending; the server then
    // waits for the client's end, which comes when the client closes.
    bool serverDone = !c.closeNotify;
    if (c.closeNotify) {
      async_teardown(boost::beast::role_type::server, *pair.server,
                     [&](boost::system::error_code) { serverDone = true; });
    } else {
      pair.server->next_layer().socket().close();
    }
    ReadChain chain{*pair.client, 65536, sent + 1};
    chain.start();
    while (!chain.done && io.run_one() > 0) {
    }
    ASSERT_TRUE(chain.done);
    EXPECT_EQ(chain.got, pattern(sent));
    EXPECT_EQ(chain.error, c.want) << chain.error.message();
    pair.client->next_layer().socket().close();
    while (!serverDone && io.run_one() > 0) {
    }
    io.restart();
  }
}

// The stream moves (as the test broker's does, into its WebSocket) while a
// read waits on the socket: the read completes on the moved stream's state,
// and the moved stream reads on.
TEST_F(TlsStreamTest, AMoveDuringAReadHandsTheReadOver) {
  TlsPair pair(io, files);
  std::vector<char> buffer(1000);
  std::string got;
  bool done = false;
  pair.client->async_read_some(
      net::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        got.append(buffer.data(), n);
        done = true;
      });
  auto moved = std::make_unique<TlsStream>(std::move(*pair.client));
  pair.client.reset();
  std::size_t sent = 0;
  pair.sendRecords(2, 1000, &sent);
  while (!done && io.run_one() > 0) {
  }
  io.restart();
  ASSERT_TRUE(done);
  ReadChain rest{*moved, 1000, sent - got.size()};
  if (got.size() < sent) rest.start();
  while (got.size() < sent && !rest.done && io.run_one() > 0) {
  }
  EXPECT_FALSE(rest.error) << rest.error.message();
  EXPECT_EQ(got + rest.got, pattern(sent));
}

}  // namespace
}  // namespace kst
