/*
 * Covers escaping, parsing and redacting of URLs with tables of literal inputs and results.
 * Escaping works on a single segment or query component, parsing splits a whole URL and decodes
 * only its path, and redaction edits the text without needing a valid URL.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace varno::net {
namespace {

// The two forms differ where their context does: a space is "%20" in a path but "+" in a query, so
// a real plus must become "%2B" there and can stay as it is in a path. A slash is escaped in both,
// since the input is one segment.
TEST(UrlEscape, PathAndQueryTables) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-._~XYZ019", "abc-._~XYZ019", "abc-._~XYZ019"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"one two", "one%20two", "one+two"},
      {"10%", "10%25", "10%25"},
      {"a+b", "a+b", "a%2Bb"},
      // Everything a segment or component could confuse, and a multi-byte rune.
      {" ?&=#+%!<>#\"{}|\\^[]`\xE2\x98\xBA\t:/@$'()*,;",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
  }
}

// The scheme is lowered while the host keeps its case, and IPv6 brackets, user information and the
// fragment are dropped. The query stays raw, so "%zz" passes there although a path would be
// refused for it. Once decoded, "%2F" looks like any other slash in the path.
TEST(ParseURL, Table) {
  struct Case {
    std::string in, scheme, host, port, path, query;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1&y=2", "http", "127.0.0.1", "8080", "/a/b", "x=1&y=2"},
      {"https://user:pw@example.com/p", "https", "example.com", "", "/p", ""},
      {"http://[::1]:9000/", "http", "::1", "9000", "/", ""},
      {"http://[fe80::1]", "http", "fe80::1", "", "", ""},
      {"HTTPS://Forge.Example", "https", "Forge.Example", "", "", ""},
      {"http://h/a%20b%2Fc?q=%zz", "http", "h", "", "/a b/c", "q=%zz"},
      {"http://h/x#frag", "http", "h", "", "/x", ""},
      {"http://h?only=query", "http", "h", "", "", "only=query"},
      {"/relative/path?q", "", "", "", "/relative/path", "q"},
      {"forgejo.local:3000", "", "", "", "forgejo.local:3000", ""},
      {"/redirect?to=http://x", "", "", "", "/redirect", "to=http://x"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    // Stops here on failure, because the fields below are read through the result.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
  }
}

// Messages are compared whole, including the quoted input. They are raw strings, so the "\n" in
// the control-character row is a backslash and a letter: the error shows the line break escaped.
TEST(ParseURL, RejectsMalformedInput) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/abc%4", R"(parse "http://h/abc%4": invalid URL escape "%4")"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.message);
  }
}

// The password runs from the first colon of the user information to its "@", so "u:p:q@h" becomes
// "u:***@h". The search ends at the first "/" or "?" after the host, and text without a scheme
// comes back unchanged.
TEST(RedactedURL, HidesOnlyAPasswordInTheUserInformation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://u:secret@h:8080/p?q#f", "http://u:***@h:8080/p?q#f"},
      {"https://u:p:q@h", "https://u:***@h"},
      {"http://user@h/", "http://user@h/"},
      {"http://h/a:b@c", "http://h/a:b@c"},  // the @ is in the path
      {"http://h?x=a:b@c", "http://h?x=a:b@c"},
      {"http:///path", "http:///path"},
      {"not a url u:p@h", "not a url u:p@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varno::net
