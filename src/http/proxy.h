// Which proxy a request takes, by the common rules of the proxy variables:
// a pure choice over the settings read once at start, so that the whole
// rule set is tested by one table.
#pragma once

#include <string>

namespace kst {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// The proxy URL for a request URL ("" for a direct connection): by scheme,
// never for localhost or loopback addresses, and not for hosts NO_PROXY
// names ("*", IPs, CIDR ranges, domains with their subdomains, ":port").
// A proxy written without a scheme is an HTTP proxy; socks5 becomes
// socks5h, the proxy resolving the name.
std::string proxyFor(const std::string& url, const ProxyEnv& env);

}  // namespace kst
