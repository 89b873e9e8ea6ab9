#include "tls.h"

#include <map>
#include <memory>
#include <utility>

#include "platform_io.h"
#include "url.h"

namespace kst {

namespace ssl = boost::asio::ssl;

namespace {

TrustRoots gRoots;

std::unique_ptr<ssl::context> newClientContext(const TrustRoots& roots) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (!roots.file.empty() || !roots.dir.empty()) {
    if (!roots.file.empty()) c->load_verify_file(roots.file, ec);
    if (!roots.dir.empty()) c->add_verify_path(roots.dir, ec);
    return c;
  }
  const std::string system = systemTrustDirectory();
  if (!system.empty()) {
    c->add_verify_path(system, ec);
  } else {
    c->set_default_verify_paths(ec);
  }
  return c;
}

}  // namespace

void setTrustRoots(const TrustRoots& roots) { gRoots = roots; }

ssl::context& clientTlsContext() {
  // Tests switch roots within one process; a command sets them once.
  static std::map<std::pair<std::string, std::string>,
                  std::unique_ptr<ssl::context>>
      contexts;
  auto& slot = contexts[{gRoots.file, gRoots.dir}];
  if (!slot) slot = newClientContext(gRoots);
  return *slot;
}

void expectPeer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parseIP(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

}  // namespace kst
