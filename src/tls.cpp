#include "tls.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

namespace kst {

namespace ssl = boost::asio::ssl;

ssl::context& clientTlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_verify_mode(ssl::verify_peer);
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    const bool haveFile = file != nullptr && *file != '\0';
    const bool haveDir = dir != nullptr && *dir != '\0';
    boost::system::error_code ec;
    if (haveFile || haveDir) {
      if (haveFile) c->load_verify_file(file, ec);
      if (haveDir) c->add_verify_path(dir, ec);
    } else if (::access("/etc/ssl/certs", R_OK) == 0) {
      // The hashed directory loads only the certificate a handshake needs;
      // the whole bundle would cost most of a short command's run time.
      c->add_verify_path("/etc/ssl/certs", ec);
    } else {
      c->set_default_verify_paths(ec);
    }
    return c;
  }();
  return *ctx;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

void expectPeer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

}  // namespace kst
