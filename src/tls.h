// The client side of TLS, shared by the broker client and the tunnel: one
// context whose trust roots are loaded once per process.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace kst {

// Verifies peers against SSL_CERT_FILE / SSL_CERT_DIR when either is set,
// else the system's roots. Built on first use.
boost::asio::ssl::context& clientTlsContext();

// Sends host as the server name (names only, never addresses) and requires
// the peer's certificate to carry that name or address.
void expectPeer(SSL* ssl, const std::string& host);

bool isIPLiteral(const std::string& host);

}  // namespace kst
