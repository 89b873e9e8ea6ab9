/*
 * Runs the URL helpers over tables of inputs: checking a server address, parsing, joining a path,
 * escaping a segment, forming a request target and resolving a redirect. Helpers that can fail
 * return a Status that is true when it holds an error and hand their result back through a
 * pointer, so a result counts after the status has been checked. Table loops share their
 * assertions, so they attach the row's input to a failure.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace kst {
namespace {

// Surrounding blanks and trailing slashes go, while letter case, user info and query stay as
// typed. A port must be digits, but its range is not checked: 99999 passes and abc fails.
TEST(ServerURL, Table) {
  struct Case {
    std::string input;
    std::string want;
    std::string wantError;
  };
  const std::string required = "server URL is required";
  const std::string bad = "server URL must be an http or https URL";
  // clang-format off
  const Case cases[] = {
      // input                              want                     error
      {"  https://b.example///  ", "https://b.example", ""},
      {"HTTPS://B.Example", "HTTPS://B.Example", ""},
      {"http://127.0.0.1:8080/prefix/", "http://127.0.0.1:8080/prefix", ""},
      {"https://user:pw@b.example/p?q=1", "https://user:pw@b.example/p?q=1", ""},
      {"http://host:99999", "http://host:99999", ""},
      {"///", "", required},
      {" \t\n", "", required},
      {"", "", required},
      {"ftp://b.example", "", bad},
      {"https:", "", bad},
      {"https://", "", bad},
      {"b.example", "", bad},
      {"http://host:abc", "", bad},
      {"http://a b", "", bad},
      {"http://b.example/\x01", "", bad},
      {"https:///path", "", bad},
      {"://x", "", bad},
      {"http://[::1", "", bad},
      {"http://%zz", "", bad},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    Status err = serverURL(c.input, &got);
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
    if (!err) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The message quotes the input in escaped form, so the byte 0x7f shows as \x7f. "a:b/c" parses
// because a is a valid scheme; a scheme cannot start with a digit, so "1a:b" is taken as a path
// whose first segment holds a colon.
TEST(ParseURL, ErrorTexts) {
  struct Case {
    std::string input;
    std::string wantError;
  };
  const Case cases[] = {
      {"http://host:abc/v1",
       R"(parse "http://host:abc/v1": invalid port ":abc" after host)"},
      {"http://a b/v1",
       R"(parse "http://a b/v1": invalid character " " in host name)"},
      {"http://x/\x7f",
       R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://x/%g1", R"(parse "http://x/%g1": invalid URL escape "%g1")"},
      {"a:b/c", ""},
      {"1a:b",
       R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ParsedURL u;
    Status err = parseURL(c.input, &u);
    EXPECT_EQ(err ? message(*err) : "", c.wantError);
  }
}

TEST(URLs, JoinKeepsPrefixAndDropsTrailingSlashes) {
  EXPECT_EQ(joinURL("https://b.example/prefix///", "/v1/session"),
            "https://b.example/prefix/v1/session");
  EXPECT_EQ(joinURL("https://b.example", "/v1/session"),
            "https://b.example/v1/session");
}

TEST(URLs, PathSegmentEscaping) {
  EXPECT_EQ(escapePathSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  EXPECT_EQ(escapePathSegment("a/b c;,?%#\xC3\xA9"),
            "a%2Fb%20c%3B%2C%3F%25%23%C3%A9");
  // The counter is an int because an unsigned char could not reach 256 and end the loop. The
  // percent sign is among the accepted characters since escapes are written with it.
  for (int b = 0; b < 256; ++b) {
    const std::string out =
        escapePathSegment(std::string(1, static_cast<char>(b)));
    for (char c : out) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                  std::string("-_.~$&+:=@%").find(c) != std::string::npos)
          << b;
    }
  }
}

// The request line splits on blanks: whatever the URL holds, the target
// written into it must be one token, and an escape already in the URL (a
// "/" inside a segment) must keep its meaning.
TEST(URLs, RequestTargetIsOneWellFormedToken) {
  struct Case {
    std::string url, want;
  };
  // clang-format off
  const Case cases[] = {
      // url                                    request target
      {"http://h", "/"},
      {"http://h/p/v1/session", "/p/v1/session"},
      {"http://h/a b/v1/session", "/a%20b/v1/session"},
      {"http://h/x%2Fy z", "/x%2Fy%20z"},
      {"http://h/caf\xC3\xA9\"<>\\^`{|}",
       "/caf%C3%A9%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/!$&'()*+,;=:@[]-_.~", "/!$&'()*+,;=:@[]-_.~"},
      {"http://h/p?q=a b&r=%20", "/p?q=a%20b&r=%20"},
      {"http://h/p?", "/p?"},
      {"http://u:pw@h/p#frag", "/p"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedURL u;
    ASSERT_FALSE(parseURL(c.url, &u));
    // User info and fragment stay out of the target, an empty path becomes "/", and a bare "?" is
    // kept.
    EXPECT_EQ(u.requestURI(), c.want);
  }
}

TEST(URLs, TrimSpaceHandlesUnicodeWhiteSpace) {
  // U+00A0 (C2 A0) and U+3000 (E3 80 80) are removed as whole characters; the inner blank stays.
  EXPECT_EQ(trimSpace("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trimSpace("  "), "");
}
}  // namespace
}  // namespace kst

namespace kst {
namespace {

// Redirect locations resolve as RFC 3986 section 5.4 says.
TEST(ResolveReference, FollowsTheStandardExamples) {
  // A relative path replaces what follows the last slash, here "d;p?q", so "g" gives /b/c/g. The
  // directory is two levels deep, and "../../../g" climbs no higher than the root.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../v1", "https://other:8443/v1"},
  };
  for (const auto& [ref, want] : cases) {
    std::string got;
    EXPECT_FALSE(resolveReference(base, ref, &got)) << ref;
    EXPECT_EQ(got, want) << ref;
  }
  std::string got;
  // The reference itself must parse: a blank in its host makes the call fail.
  EXPECT_TRUE(resolveReference(base, "http://a b/", &got));
}

}  // namespace
}  // namespace kst
