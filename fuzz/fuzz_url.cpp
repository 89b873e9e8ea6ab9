// Broker URLs, the tunnel URL and path-segment escaping.
//
// Input: the text is tried as a typed server URL, a URL, a path segment and
// text to trim, all at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "fuzz_check.h"
#include "tunnel/tunnel.h"

namespace kst::fuzz {
namespace {

bool isUnreserved(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
}

int upperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkEscaping(std::string_view in) {
  const std::string e = escapePathSegment(in);
  std::string back;
  for (std::size_t i = 0; i < e.size();) {
    if (e[i] != '%') {
      FUZZ_CHECK(isUnreserved(e[i]));
      back.push_back(e[i++]);
      continue;
    }
    FUZZ_CHECK(i + 2 < e.size());
    const int hi = upperHex(e[i + 1]), lo = upperHex(e[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    const char c = static_cast<char>(hi * 16 + lo);
    // Only what may not stand is escaped.
    FUZZ_CHECK(!isUnreserved(c));
    back.push_back(c);
    i += 3;
  }
  FUZZ_CHECK(back == in);
}

// A parsed URL with a scheme, as every URL the program writes has, writes
// out to text that parses to the same parts and writes again to the same
// text. A reference without a scheme may not survive: "//@//x" (an empty
// authority, then a path starting "//") writes as "//x", whose authority is
// "x".
void checkParse(std::string_view in) {
  ParsedURL u;
  if (auto err = parseURL(in, &u)) {
    FUZZ_CHECK(message(*err).rfind("parse \"", 0) == 0);
    return;
  }
  const std::string text = u.String();
  // A request line is split at blanks: its target must hold none, nor any
  // other byte that would end the line.
  for (char c : u.requestURI()) {
    const unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b != 0x7f);
  }
  if (u.scheme.empty()) return;
  ParsedURL again;
  FUZZ_CHECK(!parseURL(text, &again));
  FUZZ_CHECK(again.String() == text);
  FUZZ_CHECK(again.scheme == u.scheme && again.host == u.host &&
             again.userinfo == u.userinfo && again.rawQuery == u.rawQuery &&
             again.fragment == u.fragment);
}

void checkServer(std::string_view in) {
  std::string server;
  if (auto err = serverURL(in, &server)) {
    const std::string msg = message(*err);
    FUZZ_CHECK(msg == "server URL is required" ||
               msg == "server URL must be an http or https URL");
    return;
  }
  // The URL as typed, trimmed and then without trailing slashes. White
  // space before those slashes stays, so the result need not pass again:
  // "http://\u202f/" gives "http://\u202f", whose host is that space.
  std::string trimmed = trimSpace(in);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  FUZZ_CHECK(server == trimmed);

  ParsedURL u;
  FUZZ_CHECK(!parseURL(server, &u));
  FUZZ_CHECK((u.scheme == "http" || u.scheme == "https") && !u.host.empty());

  // Every accepted broker URL has a tunnel URL, ws for http and wss for
  // https, that parses again to itself.
  std::string ws;
  FUZZ_CHECK(!websocketURL(server, &ws));
  ParsedURL w;
  FUZZ_CHECK(!parseURL(ws, &w));
  FUZZ_CHECK(w.scheme == (u.scheme == "http" ? "ws" : "wss"));
  FUZZ_CHECK(w.host == u.host && w.String() == ws);
}

void checkWebsocket(std::string_view in) {
  std::string ws;
  if (websocketURL(std::string(in), &ws)) return;
  ParsedURL w;
  FUZZ_CHECK(!parseURL(ws, &w));
  FUZZ_CHECK(w.scheme == "ws" || w.scheme == "wss");
  FUZZ_CHECK(w.String() == ws);
}

void checkTrim(std::string_view in) {
  const std::string t = trimSpace(in);
  FUZZ_CHECK(in.find(t) != std::string_view::npos);
  FUZZ_CHECK(trimSpace(t) == t);
}

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kst::fuzz::checkEscaping(in);
  kst::fuzz::checkParse(in);
  kst::fuzz::checkServer(in);
  kst::fuzz::checkWebsocket(in);
  kst::fuzz::checkTrim(in);
  return 0;
}
