// The names a role that runs beside the operator's browser answers to (SiteRules::hosts).
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"

namespace varno::net {

namespace {

// Folds ASCII letters only, by adding 32 ('A' is 65, 'a' is 97), so the result does not depend on
// the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// This machine's host name, short and fully qualified; looked up once (the resolver's files
// answer for the machine's own name).
const std::vector<std::string>& machineNames() {
  // Filled inside call_once and only read afterwards, so callers can share the reference. A failed
  // gethostname leaves the list empty and is not tried again.
  static std::vector<std::string> names;
  static std::once_flag once;
  std::call_once(once, [] {
    // One byte is held back from gethostname, so the zero from the initialiser still ends a name
    // that fills the buffer.
    char host[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return;
    std::string name = lower(host);
    // "Build1.Example.org" gives "build1" and "build1.example.org"; a name without a dot is added
    // once here.
    names.push_back(name.substr(0, name.find('.')));
    if (name.find('.') != std::string::npos) names.push_back(name);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
      // The canonical name may repeat one already listed; hostRules drops duplicates.
      if (res && res->ai_canonname) names.push_back(lower(res->ai_canonname));
      ::freeaddrinfo(res);
    }
  });
  return names;
}

}  // namespace

Result<SiteRules> hostRules(const std::vector<std::string>& ownURLs,
                            const std::vector<std::string>& extra) {
  // Checked before any rule is built: one bad name fails the whole call. The colon and slash of a
  // port or scheme fall outside the accepted characters.
  for (const auto& n : extra) {
    bool name = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    });
    if (!name) {
      return fail(errorf("invalid --allow-host {}: expected a host name (no scheme, no port)",
                         text::quote(n)));
    }
  }
  SiteRules rules{.checkHost = true};
  // Names are stored in lower case and once each, in the order they are first added.
  auto add = [&rules](std::string_view name) {
    std::string n = lower(name);
    if (!n.empty() && std::find(rules.hosts.begin(), rules.hosts.end(), n) == rules.hosts.end()) {
      rules.hosts.push_back(std::move(n));
    }
  };
  add("localhost");
  for (const auto& n : machineNames()) add(n);
  for (const auto& url : ownURLs) {
    // A URL that does not parse, has no host, or has a colon in its host (an IPv6 address) adds
    // nothing and is no error.
    if (auto u = parseURL(url); u && u->host.find(':') == std::string::npos) add(u->host);
  }
  for (const auto& n : extra) add(n);
  return rules;
}

}  // namespace varno::net
