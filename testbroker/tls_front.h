// A TLS front for a plain broker, built on Asio's own TLS stream rather than
// the one the broker and the client share, so that the client's TLS also
// meets I/O around OpenSSL written by someone else: one record per send,
// 17 KiB reads, its own shutdown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testbroker.h"

namespace kst::testbroker {

class TlsFront {
 public:
  // How one client connection ended.
  struct Ending {
    std::string firstLine;  // of what the client sent, without CRLF
    // "close_notify" when the client closed TLS before TCP, "truncated"
    // when TCP ended without it, else the failure's message.
    std::string how;
  };

  // Listens on 127.0.0.1 with files' certificate and joins each connection
  // to 127.0.0.1:backendPort.
  TlsFront(const TlsFiles& files, int backendPort);
  // Closes every connection, then joins the thread.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const;
  std::vector<Ending> endings() const;
  // Wait until endings() has n entries; false when the time ran out first.
  bool waitForEndings(std::size_t n, double timeoutSeconds) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::testbroker
