/*
 * Escapes text for URL paths and queries, splits a URL into its parts, and masks passwords in URLs
 * meant for display. The parser first drops the fragment, then takes off scheme and authority,
 * then the query, and what remains is the path. Host and path are percent-decoded, while the query
 * stays raw, since decoding it before it is split would turn an escaped '&' into a separator. The
 * functions share no state, and parse failures come back as errors that quote the input.
 */
#include "net/url.hpp"

#include <cctype>

#include "base/text.hpp"

namespace varno::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path segment keeps as they are: the unreserved ones and the reserved ones that
// carry no meaning inside one segment. '/', ';', ',' and '?' are escaped, since they could
// split or end the segment.
bool keepInPathSegment(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Takes an unsigned char so that both lookups stay within 0 to 15; a plain char above 0x7F could
// be negative. '/' is 0x2F, so it picks kHex[2] and kHex[15] and gives "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

Error parseError(std::string_view input, std::string reason) {
  return errorf("parse {}: {}", text::quote(input), reason);
}

// Decodes %XX escapes; fails on a truncated or non-hex escape.
Result<std::string> unescape(std::string_view input, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first, so the two digits are read only when they exist. In "a%2" the
    // '%' is at 1, and 1 + 2 reaches the size 3, so it fails; substr stops at the end and the
    // message shows "%2".
    if (i + 2 >= s.size() || text::hexValue(s[i + 1]) < 0 || text::hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return fail(parseError(input, "invalid URL escape " + text::quote(bad)));
    }
    // For "%2F" this is 2 * 16 + 15 = 47, a '/'. The decoded character is not looked at again, so
    // "%2541" gives "%41" and not "A".
    out += static_cast<char>(text::hexValue(s[i + 1]) * 16 + text::hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keepInPathSegment(c))
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // '+' is not unreserved and becomes %2B, which keeps it apart from an escaped space: "a+b c"
    // gives "a%2Bb+c".
    if (isUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendEscaped(out, c);
  }
  return out;
}

Result<URL> parseURL(std::string_view input) {
  for (unsigned char c : input) {
    if (c < 0x20 || c == 0x7f) {
      return fail(parseError(input, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = input;
  // Cut first, so that a '?', '@' or "://" behind the '#' is not taken for a part of the URL.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    // A "://" inside the path or query of a relative reference is no scheme.
    if (scheme.find_first_of("/?") == std::string_view::npos) {
      if (!validScheme(scheme)) {
        return fail(parseError(input, scheme.empty() ? "missing protocol scheme"
                                                     : "first path segment in URL cannot "
                                                       "contain colon"));
      }
      for (char c : scheme)
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(sep + 3);

      size_t authEnd = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, authEnd);
      rest = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);  // user information is not kept
      }
      std::string_view host = authority;
      std::string_view port;
      bool hasPort = false;
      // The brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8080" gives
      // host "::1" and port "8080".
      if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
          return fail(parseError(input, "missing ']' in host"));
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
          if (after[0] != ':') {
            return fail(parseError(input, "invalid port " + text::quote(after) + " after host"));
          }
          hasPort = true;
          port = after.substr(1);
        }
      } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
      }
      if (hasPort) {
        // An empty port, as in "h:", passes and ends up the same as no port.
        for (unsigned char c : port) {
          if (!std::isdigit(c)) {
            return fail(parseError(
                input, "invalid port " +
                           text::quote(authority.substr(authority.size() - port.size() - 1)) +
                           " after host"));
          }
        }
      }
      for (unsigned char c : host) {
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '`' || c == '{' || c == '}' ||
            c == '|' || c == '\\' || c == '^') {
          return fail(parseError(input, "invalid character " +
                                            text::quote(std::string(1, static_cast<char>(c))) +
                                            " in host name"));
        }
      }
      auto decodedHost = unescape(input, host);
      if (!decodedHost) return fail(decodedHost.error());
      u.host = std::move(*decodedHost);
      u.port = std::string(port);
    }
  }

  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    u.rawQuery = std::string(rest.substr(q + 1));
  }
  // Decoded only after the split at '?', so a %3F stays part of the path.
  auto decodedPath = unescape(input, path);
  if (!decodedPath) return fail(decodedPath.error());
  u.path = std::move(*decodedPath);
  return u;
}

std::string redactedURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  if (end == start) return url;
  auto at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace varno::net
