// Our URL checker: the common parsing rules for absolute URLs with their
// exact error texts ("parse \"URL\": invalid port \":x\" after host"), and
// the path-segment escaper. Broker URLs are checked with it before anything
// is sent, so a bad URL never reaches the network.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst {

struct ParsedURL {
  std::string scheme;    // lower-cased
  std::string opaque;    // "scheme:rest" without "//"
  std::string userinfo;  // as written
  bool hasAuthority = false;
  std::string host;  // host[:port] as written (brackets kept)
  std::string path;  // as written (still escaped)
  std::string rawQuery;
  bool forceQuery = false;
  std::string fragment;  // as written
  bool hasFragment = false;

  std::string hostname() const;  // without port and brackets
  std::string port() const;      // digits after the last ':', or empty
  // The port as written, else the one the scheme implies: 443 for https
  // and wss, 80 for the others.
  std::string portOrDefault() const;
  std::string String() const;  // the normal written form
  // The path as a request writes it: as written when every byte may stand
  // in a path, else with each byte that may not (a blank, a quote, a byte
  // over 0x7f, ...) escaped as %XX; escapes already there are kept.
  std::string escapedPath() const;
  // The target of a direct request: the escaped path ("/" when empty) and
  // the query, a blank in it escaped, so the request line stays whole.
  std::string requestURI() const;
};

// Parses raw; fails with "parse \"RAW\": REASON" as the request layer
// reports it.
Status parseURL(std::string_view raw, ParsedURL* out);

// The broker URL as typed, trimmed and without trailing slashes; fails with
// "server URL is required" or "server URL must be an http or https URL".
Status serverURL(std::string_view typed, std::string* out);

// ref (a redirect's Location) resolved against the absolute URL base, with
// dot segments removed; fails with the parser's message for either.
Status resolveReference(std::string_view base, std::string_view ref,
                        std::string* out);

// server without its trailing slashes, followed by path (which begins with
// "/"): a base URL's path prefix is kept.
std::string joinURL(std::string_view server, std::string_view path);

// Escapes one path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);

// True when value can stand in a header line: no control byte but tab, and
// no DEL, which would end the line early and let the rest of the value
// write headers, or a request, of its own. A token that fails this is
// refused wherever it arrives.
bool fitsHeader(std::string_view value);
// The byte test behind fitsHeader, for readers that check a line as it
// arrives.
inline bool isHeaderTextByte(unsigned char b) {
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// An IP address as 16 bytes, an IPv4 address mapped into IPv6
// (::ffff:a.b.c.d).
using IPAddress = std::array<unsigned char, 16>;

// The address an IP literal (dotted IPv4, or IPv6 without brackets or
// zone) names; nothing for anything else, host names included.
std::optional<IPAddress> parseIP(std::string_view s);

// True when ip is an IPv4 address mapped into IPv6.
bool isMappedV4(const IPAddress& ip);

// The user and password of a URL's user information ("user:pass", as
// written), each with its %XX escapes decoded; password is "" without a
// colon.
void userinfoParts(std::string_view userinfo, std::string* user,
                   std::string* password);

}  // namespace kst
