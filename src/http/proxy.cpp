/*
 * Decides which proxy, if any, a request URL goes through, an empty string meaning a direct
 * connection. proxyFor picks the setting for the URL's scheme, rules out loopback hosts and those
 * the no-proxy list names, and passes what is left to proxyURL, which puts it in the form the HTTP
 * client expects. Addresses are compared in a 16-byte form, so IPv4 and IPv6 share the same code.
 * Nothing is kept between calls.
 */
#include "http/proxy.h"

#include <cstdlib>

#include "base/text.h"
#include "base/url.h"

namespace kst {

namespace {

bool isLoopback(const IPAddress& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  static const IPAddress kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kOne;
}

bool inCIDR(const IPAddress& ip, const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  const bool v4 = cidr.find(':') == std::string::npos;
  if (v4) {
    if (!isMappedV4(ip)) return false;
    bits += 96;
  }
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The last byte may count in part. A /12 on IPv4 gives 108 bits: 13 full bytes, then 4 bits
    // left and a mask of 0xf0.
    const unsigned char mask =
        bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() ||
        s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  const std::size_t colon = s.rfind(':');
  // More than one colon means a bare IPv6 address, which has no port to split off. The outputs are
  // untouched on failure.
  if (colon == std::string::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// Expects host in lower case, as proxyFor passes it; only the entries are lowered here.
bool noProxyMatches(const std::string& noProxy, const std::string& host,
                    const std::string& port) {
  const auto ip = parseIP(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    const std::string entry =
        toLower(trimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, entry)) return true;
      continue;
    }
    std::string phost = entry, pport;
    if (splitHostPort(entry, &phost, &pport)) {
      if (phost.empty()) continue;
    } else {
      phost = entry;
      pport.clear();
    }
    if (auto pip = parseIP(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      // An address entry matches by equality alone and never as a name suffix.
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only. A plain "example.com"
    // matches itself as well, and the dot put in front keeps "notexample.com" from matching.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    const bool suffix =
        host.size() >= phost.size() &&
        host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) &&
        (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

std::string proxyURL(const std::string& value) {
  if (value.empty()) return "";
  ParsedURL u;
  // A value such as "proxy.example:3128" lacks a usable scheme and is taken as an HTTP proxy if it
  // parses that way.
  if (parseURL(value, &u) || u.scheme.empty() || u.host.empty()) {
    ParsedURL withScheme;
    if (!parseURL("http://" + value, &withScheme)) return "http://" + value;
  }
  // The common rule resolves names through a SOCKS5 proxy, not locally.
  if (u.scheme == "socks5") return "socks5h" + value.substr(6);
  return value;
}

}  // namespace

std::string proxyFor(const std::string& url, const ProxyEnv& env) {
  ParsedURL u;
  if (parseURL(url, &u)) return "";
  const std::string& value = u.scheme == "https"  ? env.httpsProxy
                             : u.scheme == "http" ? env.httpProxy
                                                  : std::string();
  if (value.empty()) return "";
  const std::string host = toLower(trimSpace(u.hostname()));
  // With the default port filled in, an entry "example.com:443" also matches an https URL that
  // names no port.
  const std::string port = u.portOrDefault();
  if (host == "localhost") return "";
  if (auto ip = parseIP(host); ip && isLoopback(*ip)) return "";
  if (noProxyMatches(env.noProxy, host, port)) return "";
  return proxyURL(value);
}

}  // namespace kst
