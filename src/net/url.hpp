#pragma once
// URL escaping and parsing.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varno::net {

// Escapes s so it can be placed inside one URL path segment ("/" becomes %2F; unreserved
// characters and the sub-delims Go's PathEscape keeps stay as they are).
std::string pathEscape(std::string_view s);
// Escapes s for a query component (space becomes '+').
std::string queryEscape(std::string_view s);

struct URL {
  std::string scheme;
  std::string host;  // host name without port and without IPv6 brackets
  std::string port;  // empty when absent
  std::string path;
  std::string rawQuery;
};
// Parses an absolute or relative URL. A text without "scheme://" has an empty host.
Result<URL> parseURL(std::string_view s);

// The URL as others may see it (error messages, logs, status answers): a password in the user
// information becomes "***".
std::string redactedURL(const std::string& url);

}  // namespace varno::net
