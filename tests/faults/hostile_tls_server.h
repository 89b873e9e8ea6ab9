// A TLS server for the tests that does what a well-behaved peer never
// would, at the moment the test chooses: key updates that ask for an
// answer, a TLS 1.2 HelloRequest, a broken record straight after data, a
// ticket or key update tucked behind a full fragment. Records are made
// into memory and go out together with one send, so the client meets them
// in one socket read. Blocking, for one connection, driven from a thread
// of the test. It also speaks just enough of the broker's protocol (the
// session refresh, the tunnel's upgrade and ready message) for the real
// program to reach its relay before the misbehaviour starts.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kst::test {

class HostileTlsServer {
 public:
  struct Options {
    // TLS1_2_VERSION or TLS1_3_VERSION.
    int version = TLS1_3_VERSION;
    // Socket buffers of the accepted connection (0: the system's), small
    // for a peer whose sends should stall soon.
    int socketBuffer = 0;
    // How long one send may stall before the server gives up on it.
    int sendTimeoutMs = 0;
  };

  // Listens on 127.0.0.1 with the certificate and key files.
  HostileTlsServer(const std::string& certFile, const std::string& keyFile,
                   Options options);
  ~HostileTlsServer();
  HostileTlsServer(const HostileTlsServer&) = delete;
  HostileTlsServer& operator=(const HostileTlsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts one connection and completes the handshake.
  bool accept();

  // Each queues its records behind what is queued already.
  void data(const std::string& bytes);
  void keyUpdate(bool requested);
  void ticket();
  void helloRequest();
  void raw(const std::string& bytes);
  std::size_t queued() const { return queued_.size(); }

  // Sends what is queued with one send: false when the connection failed
  // or a send stalled past the send timeout.
  bool flush();

  // Plaintext from the client until n bytes or the end of the connection;
  // what comes past n is kept for the next read.
  std::string read(std::size_t n);

  // Serves a client's dial up to its relay: one connection answering
  // GET /v1/session with sessionReply, then one that upgrades to the
  // tunnel, takes the open message and answers ready, with afterReady in
  // the same record. The tunnel's connection stays open for the test.
  bool serveUntilReady(const std::string& sessionReply,
                       const std::string& afterReady = "");

  // The header of a frame as the broker sends it (unmasked), announcing
  // payloadLength bytes; not final when more frames of its message follow.
  static std::string frameHeader(int opcode, std::size_t payloadLength,
                                 bool final = true);

  // Closes the connection (with a reset when unread bytes remain).
  void close();

 private:
  // Moves what OpenSSL wrote into the queue.
  void collect();
  bool receive();
  // One decryption into pending_: false at the end of the connection.
  bool pull();
  // The request head up to its blank line; "" when the connection ended.
  std::string readHead();
  // The payload of the client's next frame, unmasked.
  std::string readFrame();

  // The connection being served, to be set aside while another is.
  struct Connection {
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    int fd = -1;
    std::string queued;
    std::string pending;
  };
  Connection setAside();
  void takeBack(Connection c);
  // Whether the connection being served has sent bytes within ms.
  bool sendsWithin(int ms);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int listener_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  Options options_;
  std::string queued_;
  std::string pending_;  // plaintext received, not yet read
};

}  // namespace kst::test
