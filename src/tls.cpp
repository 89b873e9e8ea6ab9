#include "tls.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform_io.h"
#include "url.h"

namespace kst {

namespace ssl = boost::asio::ssl;

namespace {

// Guards gRoots and the contexts; a context is built on a thread of its
// own while a first connect is in flight, and used from other threads.
std::mutex gContextsMutex;
TrustRoots gRoots;

struct ContextSlot {
  std::shared_future<ssl::context*> built;
  std::unique_ptr<ssl::context> context;
};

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

std::unique_ptr<ssl::context> newClientContext(const TrustRoots& roots) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_verify_mode(ssl::verify_peer);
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
ContextSlot& slotFor(const TrustRoots& roots) {
  static auto* slots =
      new std::map<std::pair<std::string, std::string>, ContextSlot>;
  return (*slots)[{roots.file, roots.dir}];
}

}  // namespace

void setTrustRoots(const TrustRoots& roots) {
  const std::lock_guard lock(gContextsMutex);
  gRoots = roots;
}

ssl::context& clientTlsContext() {
  std::shared_future<ssl::context*> built;
  {
    const std::lock_guard lock(gContextsMutex);
    ContextSlot& slot = slotFor(gRoots);
    if (!slot.built.valid()) {
      std::promise<ssl::context*> here;
      slot.built = here.get_future().share();
      slot.context = newClientContext(gRoots);
      here.set_value(slot.context.get());
    }
    built = slot.built;
  }
  // Built here, or being built by warmClientTlsContext's thread.
  return *built.get();
}

void warmClientTlsContext() {
  // The library's own exit handler is registered before the thread's
  // joiner, so it runs after the join: a thread still building at exit
  // never meets a library being torn down.
  OPENSSL_init_ssl(0, nullptr);
  const std::lock_guard lock(gContextsMutex);
  ContextSlot& slot = slotFor(gRoots);
  if (slot.built.valid()) return;
  auto building = std::make_shared<std::promise<ssl::context*>>();
  slot.built = building->get_future().share();
  const TrustRoots roots = gRoots;
  // Joined at exit; a command warms one set of roots, tests a few.
  static std::vector<std::jthread> builders;
  try {
    builders.emplace_back([building, roots, &slot] {
      auto made = newClientContext(roots);
      ssl::context* ready = made.get();
      {
        const std::lock_guard held(gContextsMutex);
        slot.context = std::move(made);
      }
      building->set_value(ready);
    });
  } catch (const std::system_error&) {
    // No thread to spare: built here, as a first use would.
    slot.context = newClientContext(roots);
    building->set_value(slot.context.get());
  }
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

}  // namespace kst
