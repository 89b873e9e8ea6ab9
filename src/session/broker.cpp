#include "session/broker.h"

#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "http/http_client.h"
#include "http/proxy.h"
#include "tls/tls_context.h"

namespace kst {

namespace {

constexpr int kMaxRedirects = 10;

// The broker client's settings, fixed once at start.
std::chrono::milliseconds gTimeout = kBrokerTimeout;
ProxyEnv gProxies;

// "host:port" with the port the scheme implies when none is written, so
// that a change of port, or of scheme through its default port, counts as
// another place.
std::string canonicalAddr(const ParsedURL& u) {
  const std::string host = toLower(u.hostname());
  const std::string port = u.portOrDefault();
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
  gTimeout = timeout;
  gProxies = ProxyEnv{env.httpProxy, env.httpsProxy, env.noProxy};
  setTrustRoots(TrustRoots{env.sslCertFile, env.sslCertDir});
}

Status brokerCall(const BrokerRequest& req, JsonStream* decoder, int* status,
                  Status* cause) {
  Status ignored;
  if (cause == nullptr) cause = &ignored;
  cause->reset();
  // The user sees only the fixed message; why is kept for whoever asks.
  auto unreachable = [cause](Error why) {
    *cause = std::move(why);
    return makeError(kBrokerUnreachable);
  };
  ParsedURL first;
  if (auto err = parseURL(req.url, &first)) return err;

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
    if (auto err = parseURL(hop.url, &u)) return unreachable(*err);
    if (u.scheme != "http" && u.scheme != "https") {
      return unreachable(makeError("unsupported scheme \"" + u.scheme + "\""));
    }
    hop.proxy = proxyFor(hop.url, gProxies);
    hop.headers.clear();
    if (!req.token.empty() && mayCarryToken(u, first)) {
      hop.headers.emplace_back("Authorization", "Bearer " + req.token);
    }
    if (hop.body) hop.headers.emplace_back("Content-Type", "application/json");

    HttpReply reply;
    httpExchange(hop, sink, &reply);
    if (!reply.gotHeaders) {
      return unreachable(reply.failure.value_or(makeError("no reply")));
    }
    if (isRedirectStatus(reply.status) && reply.location) {
      if (hops + 1 >= kMaxRedirects) {
        return unreachable(makeError(
            "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
      std::string next;
      ParsedURL to;
      Status bad = resolveReference(hop.url, *reply.location, &next);
      if (!bad) bad = parseURL(next, &to);
      if (bad) return unreachable(wrap("redirect", *bad));
      const bool keepsMethod = reply.status == 307 || reply.status == 308;
      if (!mayFollow(req, first, u, to, keepsMethod && hop.body.has_value())) {
        return unreachable(makeError("redirect to " + canonicalAddr(to) +
                                     " over " + to.scheme + " not followed"));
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
    *cause = std::move(reply.failure);
    if (!*cause && decoder != nullptr && bodyBytes == kBrokerReplyCeiling &&
        decoder->state() == JsonStream::State::more) {
      *cause = makeError("reply body over " +
                         std::to_string(kBrokerReplyCeiling) + " bytes");
    }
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
