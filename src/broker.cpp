#include "broker.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform.h"
#include "url.h"

namespace kst {

namespace {

constexpr int kMaxRedirects = 10;

std::chrono::milliseconds gTimeout = kBrokerTimeout;

// The few library functions we call, resolved when the library is loaded.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*setopt)(CURL*, CURLoption, ...);
  CURLcode (*perform)(CURL*);
  CURLcode (*getinfo)(CURL*, CURLINFO, ...);
  void (*reset)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

template <class F>
bool resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// Null when the library cannot be loaded.
const CurlApi* curlApi() {
  static const CurlApi* api = []() -> const CurlApi* {
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static CurlApi a;
    const bool ok = resolve(lib, "curl_global_init", &a.globalInit) &&
                    resolve(lib, "curl_easy_init", &a.easyInit) &&
                    resolve(lib, "curl_easy_setopt", &a.setopt) &&
                    resolve(lib, "curl_easy_perform", &a.perform) &&
                    resolve(lib, "curl_easy_getinfo", &a.getinfo) &&
                    resolve(lib, "curl_easy_reset", &a.reset) &&
                    resolve(lib, "curl_slist_append", &a.slistAppend) &&
                    resolve(lib, "curl_slist_free_all", &a.slistFreeAll);
    if (!ok || a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &a;
  }();
  return api;
}

// One handle for the process, so a second call reuses the connection.
CURL* handle() {
  static CURL* curl = curlApi() ? curlApi()->easyInit() : nullptr;
  return curl;
}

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

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// Per-transfer state the callbacks share.
struct Transfer {
  JsonStream* decoder = nullptr;
  long status = 0;
  bool headersDone = false;
  bool hasLocation = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->hasLocation = false;
    t->headersDone = false;
  } else if (line.size() > 9 &&
             toLower(line.substr(0, 9)) == "location:") {
    t->hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curlApi()->getinfo(handle(), CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx replies are followed by the real one.
    if (code >= 200) {
      t->status = code;
      t->headersDone = true;
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Stopping the transfer is how an unread or fully decoded body is closed.
  if (t->decoder == nullptr || (isRedirect(t->status) && t->hasLocation)) {
    return 0;
  }
  if (t->decoder->feed(std::string_view(data, size * n)) !=
      JsonStream::State::more) {
    return 0;
  }
  return size * n;
}

void setTrustRoots(const CurlApi& api, CURL* curl) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const bool haveFile = file != nullptr && *file != '\0';
  const bool haveDir = dir != nullptr && *dir != '\0';
  if (haveFile || haveDir) {
    api.setopt(curl, CURLOPT_CAINFO, haveFile ? file : nullptr);
    api.setopt(curl, CURLOPT_CAPATH, haveDir ? dir : nullptr);
    return;
  }
  // The hashed directory loads only the certificate a handshake needs; the
  // whole bundle would cost most of a command's run time.
  static const bool hashedDir = [] {
    struct stat st;
    return ::stat("/etc/ssl/certs", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  if (hashedDir) {
    api.setopt(curl, CURLOPT_CAINFO, nullptr);
    api.setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
}

// The Authorization header travels to the original host and its subdomains
// only.
bool sameOrSubdomain(const std::string& dest, const std::string& initial) {
  if (dest == initial) return true;
  return dest.size() > initial.size() &&
         dest.compare(dest.size() - initial.size(), initial.size(), initial) ==
             0 &&
         dest[dest.size() - initial.size() - 1] == '.';
}

}  // namespace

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
  const std::string initialHost = toLower(first.hostname());
  const ProxyEnv proxies = proxyEnvFromEnvironment();
  const auto deadline = std::chrono::steady_clock::now() + gTimeout;

  CURL* curl = handle();
  if (curl == nullptr) return makeError(kBrokerUnreachable);
  const CurlApi& api = *curlApi();

  std::string method = req.method;
  std::optional<std::string> body = req.body;
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    ParsedURL u;
    if (auto err = parseURL(url, &u)) return makeError(kBrokerUnreachable);
    if (u.scheme != "http" && u.scheme != "https") {
      return makeError(kBrokerUnreachable);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return makeError(kBrokerUnreachable);

    api.reset(curl);
    api.setopt(curl, CURLOPT_URL, url.c_str());
    api.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    api.setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    api.setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    setTrustRoots(api, curl);
    const std::string proxy = proxyFor(url, proxies);
    // An empty proxy also stops the library from reading its own variables.
    api.setopt(curl, CURLOPT_PROXY, proxy.c_str());

    curl_slist* headers = nullptr;
    // Drop the library's default headers; we send only our own.
    headers = api.slistAppend(headers, "Accept:");
    headers = api.slistAppend(headers, "Expect:");
    std::string auth;
    if (!req.token.empty() &&
        sameOrSubdomain(toLower(u.hostname()), initialHost)) {
      auth = "Authorization: Bearer " + req.token;
      headers = api.slistAppend(headers, auth.c_str());
    }
    if (body) {
      headers = api.slistAppend(headers, "Content-Type: application/json");
    } else {
      headers = api.slistAppend(headers, "Content-Type:");
    }
    api.setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "GET") {
      api.setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      api.setopt(curl, CURLOPT_POST, 1L);
      api.setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
      api.setopt(curl, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(body ? body->size() : 0));
    } else {
      api.setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        api.setopt(curl, CURLOPT_POSTFIELDS, body->data());
        api.setopt(curl, CURLOPT_POSTFIELDSIZE,
                         static_cast<long>(body->size()));
      }
    }

    Transfer t;
    t.decoder = decoder;
    api.setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    api.setopt(curl, CURLOPT_HEADERDATA, &t);
    api.setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    api.setopt(curl, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = api.perform(curl);
    api.slistFreeAll(headers);

    if (!t.headersDone) return makeError(kBrokerUnreachable);
    if (isRedirect(t.status) && t.hasLocation) {
      char* next = nullptr;
      api.getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr || hop + 1 >= kMaxRedirects) {
        return makeError(kBrokerUnreachable);
      }
      url = next;
      if (t.status != 307 && t.status != 308 && method != "GET" &&
          method != "HEAD") {
        method = "GET";
      }
      if (t.status != 307 && t.status != 308) body.reset();
      continue;
    }
    *status = static_cast<int>(t.status);
    // A transfer we stopped has its value (or its failure) already; one
    // that failed on its own (time-out, cut connection) leaves the decoder
    // wanting more, which callers treat as an invalid reply.
    if (decoder != nullptr && rc == CURLE_OK) decoder->finish();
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
