// The client side of TLS, shared by the broker client and the tunnel: one
// context per set of trust roots, whose roots are loaded once per process.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace kst {

// Where peers' certificates are checked against: SSL_CERT_FILE and
// SSL_CERT_DIR as read at start; with both empty, the system's roots.
struct TrustRoots {
  std::string file;
  std::string dir;
};

// Sets the roots that clientTlsContext uses from now on. The broker
// client's set-up calls it with the environment read at start.
void setTrustRoots(const TrustRoots& roots);

// A client context verifying peers against the roots last set (the
// system's when none were). Built on first use for those roots and kept
// for the life of the process, so a handshake never pays for loading them
// twice.
// Safe from any thread; one that finds the context being built waits.
// Callers post it to their loop before they connect, so that it is built
// while the connect is in flight.
boost::asio::ssl::context& clientTlsContext();

// Sends host as the server name (names only, never addresses) and requires
// the peer's certificate to carry that name or address.
void expectPeer(SSL* ssl, const std::string& host);

// Why a client handshake on ssl failed with ec: the library's words, and
// when the peer's certificate was refused, the check that refused it
// ("certificate verify failed: unable to get local issuer certificate").
std::string tlsFailure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kst
