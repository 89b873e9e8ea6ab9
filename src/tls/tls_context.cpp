#include "tls/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "platform/platform_io.h"

namespace kst {

namespace ssl = boost::asio::ssl;

namespace {

// Guards gRoots and the contexts: the tunnel's early connection builds
// its context on a thread of its own while the refresh needs one too.
std::mutex gContextsMutex;
TrustRoots gRoots;

// TLS 1.3 suites: AES-128-GCM first, where the library's configuration
// allows it. It costs about a quarter less per byte than AES-256-GCM, the
// library's own first choice, and the relay's bulk data is nearly all of
// the work; the set offered stays the one the configuration gives.
void preferAes128(SSL_CTX* ctx) {
  constexpr std::string_view kFirst = "TLS_AES_128_GCM_SHA256";
  std::string suites;
  bool found = false;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") continue;
    const std::string_view name = SSL_CIPHER_get_name(c);
    if (name == kFirst) {
      found = true;
      continue;
    }
    suites += ":";
    suites += name;
  }
  if (found)
    SSL_CTX_set_ciphersuites(ctx, (std::string(kFirst) + suites).c_str());
}

// The library's hashed-directory look-up (OpenSSL 3.0, as Debian 12 has
// it) reads the store's certificates without its lock while another
// look-up adds to them, so two handshakes verifying at once, the tunnel's
// early connection on its thread beside the refresh, could read a
// certificate as it is written. Verifying takes well under a millisecond:
// one chain at a time, the check itself the library's own.
int verifyOneAtATime(X509_STORE_CTX* chain, void*) {
  static std::mutex verifying;
  std::lock_guard<std::mutex> lock(verifying);
  return X509_verify_cert(chain);
}

std::unique_ptr<ssl::context> newClientContext(const TrustRoots& roots) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(c->native_handle(), verifyOneAtATime,
                                   nullptr);
  preferAes128(c->native_handle());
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

// Tests switch roots within one process; a command sets them once. Never
// destroyed: the contexts serve until the process ends.
std::unique_ptr<ssl::context>& slotFor(const TrustRoots& roots) {
  static auto* slots = new std::map<std::pair<std::string, std::string>,
                                    std::unique_ptr<ssl::context>>;
  return (*slots)[{roots.file, roots.dir}];
}

}  // namespace

void setTrustRoots(const TrustRoots& roots) {
  const std::lock_guard lock(gContextsMutex);
  gRoots = roots;
}

ssl::context& clientTlsContext() {
  // Held while a context is built, so a second thread waits for that one.
  const std::lock_guard lock(gContextsMutex);
  auto& slot = slotFor(gRoots);
  if (!slot) slot = newClientContext(gRoots);
  return *slot;
}

void expectPeer(SSL* ssl, const std::string& host) {
  // No connection object (out of memory): its handshake reports that.
  if (ssl == nullptr) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (parseIP(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

std::string tlsFailure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return lowerFirst(ec.message());
}

}  // namespace kst
