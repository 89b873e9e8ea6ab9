/*
 * Copies the process's variables into one Environment record, trying the upper-case name before
 * the lower-case one where a pair is given.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace kst {

namespace {

std::string getenvAny(const char* upper, const char* lower = nullptr) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    // An empty value is passed over like a missing one: with HTTP_PROXY empty and http_proxy=a,
    // the result is "a".
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

Environment readEnvironment() {
  Environment env;
  env.home = getenvAny("HOME");
  env.configHome = getenvAny("XDG_CONFIG_HOME");
  env.tmpdir = getenvAny("TMPDIR");
  env.httpProxy = getenvAny("HTTP_PROXY", "http_proxy");
  env.httpsProxy = getenvAny("HTTPS_PROXY", "https_proxy");
  env.noProxy = getenvAny("NO_PROXY", "no_proxy");
  env.sslCertFile = getenvAny("SSL_CERT_FILE");
  env.sslCertDir = getenvAny("SSL_CERT_DIR");
  env.term = getenvAny("TERM");
  env.testRefreshMs = getenvAny("KST_TEST_REFRESH_MS");
  env.testKeepaliveMs = getenvAny("KST_TEST_KEEPALIVE_MS");
  return env;
}

}  // namespace kst
