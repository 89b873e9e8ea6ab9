/*
 * Parses, prints and resolves URLs, with helpers for IP addresses, user info and path segments.
 * parseURL cuts off the fragment and hands the rest to parseInner, which splits it and checks the
 * escapes without decoding them, so a ParsedURL holds its parts still escaped. String and
 * requestURI join those parts again, and userinfoParts is where escapes are decoded. serverURL and
 * resolveReference build on parseURL. A Status of std::nullopt means success.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kst {

namespace {

bool isHex(char c) { return hexDigitValue(c) >= 0; }

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The part a check is for. Only host has rules of its own; in the others checkEscapes just wants
// two hex digits behind each "%".
enum class Part { host, path, fragment, userinfo };

void appendPercent(std::string* out, char c) {
  out->push_back('%');
  appendHex(out, static_cast<unsigned char>(c), 2, true);
}

// Bytes a request may carry unescaped in its path: the unreserved ones,
// the sub-delimiters, ":", "@", "/" and the brackets modern clients leave
// alone.
bool mayStandInPath(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    // clang-format off
    case '-': case '_': case '.': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/': case '[': case ']':
      // clang-format on
      return true;
    default:
      return false;
  }
}

// Whether an ASCII byte must be escaped to stand in the given part; a raw
// byte that must be escaped in a host makes the host invalid.
bool shouldEscape(char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::host) {
    switch (c) {
      // clang-format off
      case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case ':':
      case '[': case ']': case '<': case '>': case '"':
        // clang-format on
        return false;
      default:
        break;
    }
  }
  switch (c) {
    // clang-format off
    case '-': case '_': case '.': case '~':
      // clang-format on
      return false;
    default:
      return true;
  }
}

// Checks the escapes of s as the given part would be unescaped.
Status checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Too few characters are left when i + 2 reaches the size: in "a%4" the "%" is at 1, 3 >= 3
      // holds, and the message quotes "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return makeError(
            "invalid URL escape " +
            quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      // Only non-ASCII bytes may be escaped in a host, and %25 for zones.
      if (part == Part::host && hexDigitValue(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host while "%C3"
        // passes.
        return makeError("invalid URL escape " + quote(s.substr(i, 3)));
      }
      i += 2;
    } else if (part == Part::host && static_cast<unsigned char>(c) < 0x80 &&
               shouldEscape(c, Part::host)) {
      // Raw bytes from 0x80 up do not come here, so a host name written in UTF-8 is accepted as it
      // stands.
      return makeError("invalid character " + quote(s.substr(i, 1)) +
                       " in host name");
    }
  }
  return std::nullopt;
}

// Takes the port with its colon. Nothing at all and a lone ":" both pass; the size of the number
// is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the host and port without storing them. In "[fe80::1%25en0]:80" the port is ":80",
// "[fe80::1" is checked by the host rules and the zone "%25en0" by the looser fragment rules,
// which let it hold other escapes. Whether the brackets hold a real address is not checked here.
Status parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return makeError("missing ']' in host");
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return makeError("invalid port " + quote(colonPort) + " after host");
    }
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto err = checkEscapes(host.substr(0, zone), Part::host)) return err;
      return checkEscapes(host.substr(zone, close - zone), Part::fragment);
    }
    return checkEscapes(host, Part::host);
  }
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return makeError("invalid port " + quote(colonPort) + " after host");
    }
  }
  return checkEscapes(host, Part::host);
}

// "%" passes because checkEscapes looks at the escapes afterwards, and "@" because parseInner
// splits the authority at its last "@".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      // clang-format off
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        // clang-format on
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status parseInner(std::string_view raw, ParsedURL* u) {
  for (char c : raw) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return makeError("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  // A scheme is letters first, then letters, digits, "+", "-" or ".".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return makeError("missing protocol scheme");
      u->scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    // Reached with the scheme cut off, or at a character no scheme can hold, such as "/"; in that
    // case rest is still the whole of raw.
    break;
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos && q + 1 == rest.size() &&
      rest.find('?') == rest.rfind('?')) {
    u->forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      // A scheme without a slash behind it, as in "http:example", leaves the host empty, which is
      // why serverURL refuses such text.
      u->opaque = std::string(rest);
      return std::nullopt;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    // "1a:b" comes here, since a scheme cannot begin with a digit; "./1a:b" passes, because its
    // first segment is ".".
    if (segment.find(':') != std::string_view::npos) {
      return makeError("first path segment in URL cannot contain colon");
    }
  }
  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") &&
      rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    const std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u->hasAuthority = true;
    // The last "@" is the divider: "a@b@h" has the user info "a@b" and the host "h".
    const std::size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      host = authority.substr(at + 1);
    }
    if (auto err = parseHost(host)) return err;
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) {
        return makeError("net/url: invalid userinfo");
      }
      if (auto err = checkEscapes(userinfo, Part::userinfo)) return err;
      u->userinfo = std::string(userinfo);
    }
    u->host = std::string(host);
  }
  if (auto err = checkEscapes(rest, Part::path)) return err;
  u->path = std::string(rest);
  return std::nullopt;
}

}  // namespace

bool fitsHeader(std::string_view value) {
  for (const char c : value) {
    if (!isHeaderTextByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<IPAddress> parseIP(std::string_view s) {
  const std::string text(s);
  IPAddress ip{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const IPAddress& ip) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

namespace {

// %XX escapes decoded; a "%" not followed by two hex digits stays as is.
std::string unescapeUserinfo(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 +
                                      hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Splits at the first colon before decoding, so an escaped colon stays in the name: "a%3Ab:c:d"
// gives "a:b" and "c:d". Without a colon the password is empty.
void userinfoParts(std::string_view userinfo, std::string* user,
                   std::string* password) {
  const std::size_t colon = userinfo.find(':');
  *user = unescapeUserinfo(userinfo.substr(0, colon));
  *password = colon == std::string_view::npos
                  ? ""
                  : unescapeUserinfo(userinfo.substr(colon + 1));
}

// Drops the port and an address's brackets: "[::1]:80" gives "::1", "h:80" gives "h".
std::string ParsedURL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos
                                       ? std::string_view::npos
                                       : close - 1));
  }
  const std::size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string ParsedURL::port() const {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos) return "";
  const std::size_t close = host.rfind(']');
  // The last colon lies inside the brackets and belongs to the address, so "[::1]" has no port
  // while "[::1]:81" has "81".
  if (close != std::string::npos && close > colon) return "";
  return host.substr(colon + 1);
}

std::string ParsedURL::portOrDefault() const {
  std::string p = port();
  if (!p.empty()) return p;
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

std::string ParsedURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (hasAuthority || !host.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Keeps a path without a leading slash from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += escapedPath();
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

// Valid escapes are kept, so nothing is escaped twice, while a stray "%" becomes "%25": "/a b%41%"
// gives "/a%20b%41%25".
std::string ParsedURL::escapedPath() const {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool escape =
        c == '%'
            ? i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])
            : !mayStandInPath(c);
    if (escape) {
      appendPercent(&out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The target for a request line: path and query without the fragment, and "/" for an empty path.
std::string ParsedURL::requestURI() const {
  std::string target = escapedPath();
  if (target.empty()) target = "/";
  if (forceQuery || !rawQuery.empty()) {
    target += '?';
    for (char c : rawQuery) {
      // A space would end the target within the request line; other query bytes go out as they
      // are.
      if (c == ' ') {
        appendPercent(&target, c);
      } else {
        target.push_back(c);
      }
    }
  }
  return target;
}

Status parseURL(std::string_view raw, ParsedURL* out) {
  *out = ParsedURL{};
  // The fragment goes first, so a "?" or "/" behind the "#" is not taken for a query or path.
  const std::size_t hash = raw.find('#');
  const std::string_view main = raw.substr(0, hash);
  if (auto err = parseInner(main, out)) {
    return makeError("parse " + quote(main) + ": " + message(*err));
  }
  if (hash != std::string_view::npos) {
    const std::string_view fragment = raw.substr(hash + 1);
    if (auto err = checkEscapes(fragment, Part::fragment)) {
      return makeError("parse " + quote(raw) + ": " + message(*err));
    }
    out->fragment = std::string(fragment);
    out->hasFragment = !fragment.empty();
  }
  return std::nullopt;
}

Status serverURL(std::string_view typed, std::string* out) {
  std::string s = trimSpace(typed);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return makeError("server URL is required");
  ParsedURL u;
  // parseURL's result counts as true when it holds an error. The scheme is compared in lower case
  // because parseInner lowers it, yet the text handed back keeps the case typed.
  if (parseURL(s, &u) || (u.scheme != "http" && u.scheme != "https") ||
      u.host.empty()) {
    return makeError("server URL must be an http or https URL");
  }
  *out = std::move(s);
  return std::nullopt;
}

namespace {

// Merges ref's path into base's and removes "." and ".." segments; the
// result always starts with "/" unless both are empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  // Worked through for "/a/b" and "../c": full is "/a/../c" and its first element is empty, so dst
  // grows to "//a", ".." cuts it to "/", "c" makes it "//c", and the last step drops one slash to
  // give "/c".
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative path replaces what follows the base's last slash; a base without a slash adds
    // nothing.
    const std::size_t slash = base.rfind('/');
    full = std::string(base.substr(
               0, slash == std::string_view::npos ? 0 : slash + 1)) +
           std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const std::size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so ".." at the root stays at the root.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory and keeps its slash: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Status resolveReference(std::string_view base, std::string_view ref,
                        std::string* out) {
  ParsedURL b, r;
  if (auto err = parseURL(base, &b)) return err;
  if (auto err = parseURL(ref, &r)) return err;
  ParsedURL u = r;
  if (r.scheme.empty()) u.scheme = b.scheme;
  if (!r.scheme.empty() || !r.host.empty() || !r.userinfo.empty()) {
    // A reference with its own scheme or host takes no path from the base; this call just removes
    // its dot segments.
    u.path = resolvePath(r.path, "");
  } else if (!r.opaque.empty()) {
    u.userinfo.clear();
    u.host.clear();
    u.path.clear();
  } else {
    // With no path or query of its own, the reference keeps the base's query, so "#f" changes the
    // fragment alone.
    if (r.path.empty() && !r.forceQuery && r.rawQuery.empty()) {
      u.rawQuery = b.rawQuery;
      u.forceQuery = b.forceQuery;
      if (!r.hasFragment) {
        u.fragment = b.fragment;
        u.hasFragment = b.hasFragment;
      }
    }
    u.host = b.host;
    u.userinfo = b.userinfo;
    u.hasAuthority = b.hasAuthority;
    u.path = resolvePath(b.path, r.path);
  }
  *out = u.String();
  return std::nullopt;
}

std::string joinURL(std::string_view server, std::string_view path) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(path);
}

// Takes raw text, not escaped text, so "/" and "%" are escaped too and the result stays one
// segment: "a/b%" becomes "a%2Fb%25".
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isAlnum(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      // clang-format off
      case '-': case '_': case '.': case '~': case '$': case '&': case '+':
      case ':': case '=': case '@':
        // clang-format on
        out.push_back(c);
        continue;
      default:
        break;
    }
    appendPercent(&out, c);
  }
  return out;
}

}  // namespace kst
