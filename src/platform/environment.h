// The environment variables the client obeys, read once at start and handed
// to the parts that need them, so that nothing reads the environment behind
// a caller's back and tests can pass their own record.
#pragma once

#include <string>

namespace kst {

struct Environment {
  std::string home;         // HOME: where the session file lives
  std::string configHome;   // XDG_CONFIG_HOME: its place on Linux
  std::string tmpdir;       // TMPDIR: its place when HOME is unset
  std::string httpProxy;    // HTTP_PROXY, else http_proxy
  std::string httpsProxy;   // HTTPS_PROXY, else https_proxy
  std::string noProxy;      // NO_PROXY, else no_proxy
  std::string sslCertFile;  // SSL_CERT_FILE: trust roots, not the system's
  std::string sslCertDir;   // SSL_CERT_DIR: the same as a hashed directory
  std::string term;         // TERM: the terminal type a console reports
  // Test seams for forward's clocks, in milliseconds: KST_TEST_REFRESH_MS
  // replaces the 5-minute refresh interval (0: before every tunnel),
  // KST_TEST_KEEPALIVE_MS the keepalive's --keepalive seconds.
  std::string testRefreshMs;
  std::string testKeepaliveMs;
};

// The process environment as it is now; unset and empty are the same.
Environment readEnvironment();

}  // namespace kst
