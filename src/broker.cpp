#include "broker.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http_client.h"
#include "secret.h"
#include "text.h"
#include "url.h"

namespace kst {

namespace {

constexpr int kMaxRedirects = 10;

std::chrono::milliseconds gTimeout = kBrokerTimeout;

std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> parseIP(const std::string& s) {
  std::array<unsigned char, 16> ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<unsigned char, 16>& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), one, 16) == 0;
}

bool inCIDR(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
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
    const unsigned char mask =
        bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(const std::string& s, std::string* host,
                   std::string* port) {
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
  if (colon == std::string::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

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
      continue;
    }
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    const bool suffix = host.size() >= phost.size() &&
                        host.compare(host.size() - phost.size(), phost.size(),
                                     phost) == 0;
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
  if (parseURL(value, &u) || u.scheme.empty() || u.host.empty()) {
    ParsedURL withScheme;
    if (!parseURL("http://" + value, &withScheme)) return "http://" + value;
  }
  // The common rule resolves names through a SOCKS5 proxy, not locally.
  if (u.scheme == "socks5") return "socks5h" + value.substr(6);
  return value;
}

// "host:port" with the port the scheme implies when none is written, so
// that a change of port, or of scheme through its default port, counts as
// another place.
std::string canonicalAddr(const ParsedURL& u) {
  const std::string host = toLower(u.hostname());
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && canonicalAddr(a) == canonicalAddr(b);
}

// The bearer token travels to the first request's host:port and to its
// subdomains on that same port, nowhere else.
bool mayCarryToken(const ParsedURL& dest, const ParsedURL& first) {
  const std::string d = canonicalAddr(dest), f = canonicalAddr(first);
  if (d == f) return true;
  // An IPv6 address (or its zone) is never anyone's subdomain.
  if (dest.hostname().find_first_of(":%") != std::string::npos) return false;
  return d.size() > f.size() &&
         d.compare(d.size() - f.size(), f.size(), f) == 0 &&
         d[d.size() - f.size() - 1] == '.';
}

// Whether a redirect from `from` to `to` may be followed. Credentials and
// bodies never travel in clear text after https, a body is re-sent only to
// the broker's own origin, and a call that changes state at the broker
// (POST, DELETE) is never answered from anywhere else: a success from
// another origin would report a change the broker never made.
bool mayFollow(const BrokerRequest& req, const ParsedURL& first,
               const ParsedURL& from, const ParsedURL& to, bool resendsBody) {
  if (from.scheme == "https" && to.scheme == "http") return false;
  if (sameOrigin(to, first)) return true;
  if (resendsBody) return false;
  return req.method != "POST" && req.method != "DELETE";
}

}  // namespace

void initBrokerClient(const Environment& env,
                      std::chrono::milliseconds timeout) {
  (void)env;  // still read where used; wired through next
  initBrokerClient(timeout);
}

void initBrokerClient(std::chrono::milliseconds timeout) { gTimeout = timeout; }

ProxyEnv proxyEnvFromEnvironment() {
  return ProxyEnv{getenvAny("HTTP_PROXY", "http_proxy"),
                  getenvAny("HTTPS_PROXY", "https_proxy"),
                  getenvAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const std::string& url, const ProxyEnv& env) {
  ParsedURL u;
  if (parseURL(url, &u)) return "";
  const std::string& value = u.scheme == "https"  ? env.httpsProxy
                             : u.scheme == "http" ? env.httpProxy
                                                  : std::string();
  if (value.empty()) return "";
  const std::string host = toLower(trimSpace(u.hostname()));
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  if (host == "localhost") return "";
  if (auto ip = parseIP(host); ip && isLoopback(*ip)) return "";
  if (noProxyMatches(env.noProxy, host, port)) return "";
  return proxyURL(value);
}

Status brokerCall(const BrokerRequest& req, JsonStream* decoder, int* status) {
  ParsedURL first;
  if (auto err = parseURL(req.url, &first)) return err;
  const ProxyEnv proxies = proxyEnvFromEnvironment();

  HttpRequest hop;
  hop.method = req.method;
  hop.url = req.url;
  hop.body = req.body;
  const WipeOnExit wipeBody(&hop.body);  // a login body holds the password
  hop.deadline = std::chrono::steady_clock::now() + gTimeout;
  BodySink sink;
  std::size_t bodyBytes = 0;
  if (decoder != nullptr) {
    sink = [decoder, &bodyBytes](std::string_view chunk) {
      // A body past the ceiling is not read further; the decoder, still
      // wanting more, then reports an invalid reply. The bytes up to the
      // ceiling are decoded wherever the pieces happen to end.
      const std::string_view within =
          chunk.substr(0, kBrokerReplyCeiling - bodyBytes);
      bodyBytes += within.size();
      return decoder->feed(within) == JsonStream::State::more &&
             within.size() == chunk.size();
    };
  }
  for (int hops = 0;; ++hops) {
    ParsedURL u;
    if (parseURL(hop.url, &u) || (u.scheme != "http" && u.scheme != "https")) {
      return makeError(kBrokerUnreachable);
    }
    hop.proxy = proxyFor(hop.url, proxies);
    hop.headers.clear();
    if (!req.token.empty() && mayCarryToken(u, first)) {
      hop.headers.emplace_back("Authorization", "Bearer " + req.token);
    }
    if (hop.body) hop.headers.emplace_back("Content-Type", "application/json");

    HttpReply reply;
    httpExchange(hop, sink, &reply);
    if (!reply.gotHeaders) return makeError(kBrokerUnreachable);
    if (isRedirectStatus(reply.status) && reply.location) {
      std::string next;
      ParsedURL to;
      if (hops + 1 >= kMaxRedirects ||
          resolveReference(hop.url, *reply.location, &next) ||
          parseURL(next, &to)) {
        return makeError(kBrokerUnreachable);
      }
      const bool keepsMethod = reply.status == 307 || reply.status == 308;
      if (!mayFollow(req, first, u, to, keepsMethod && hop.body.has_value())) {
        return makeError(kBrokerUnreachable);
      }
      hop.url = next;
      if (!keepsMethod) {
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        if (hop.body) wipeSecret(&*hop.body);
        hop.body.reset();
      }
      continue;
    }
    *status = reply.status;
    // A body cut short (time-out, dropped connection) leaves the decoder
    // wanting more, which callers treat as an invalid reply.
    if (decoder != nullptr && reply.bodyEnded) decoder->finish();
    return std::nullopt;
  }
}

Status sessionCall(const Session& session, const std::string& method,
                   const std::string& path,
                   const std::optional<std::string>& body, JsonStream* decoder,
                   int* status, const char* invalidReply) {
  BrokerRequest req{method, joinURL(session.Server, path), session.Token, body};
  if (auto err = brokerCall(req, decoder, status)) return err;
  if (decoder != nullptr && decoder->state() != JsonStream::State::done) {
    return makeError(invalidReply);
  }
  return std::nullopt;
}

}  // namespace kst
