/*
 * Makes one HTTP call that adds or removes a registration at the relay; the overload taking
 * separate fields builds the record and hands it to the other, which does the sending.
 */
#include "relay/relay.hpp"

#include <string>

namespace varno::relay {

Status relayCall(const net::HttpClient& client, std::string_view method, std::string_view relayURL,
                 const events::AgentRegistration& reg, std::string_view remedy) {
  // A limit of zero or less counts as unbounded: 10 s is kept, while 0 s or 60 s becomes 30 s, on
  // a new client with the same transport.
  const auto limit = client.timeout();
  const bool bounded = limit.count() > 0 && limit <= kTimeout;
  const net::HttpClient relayClient =
      bounded ? client : net::HttpClient(kTimeout, client.transport());
  // The path is appended as is, so a relayURL ending in a slash would yield "//register".
  auto resp = relayClient.request(std::string(method), std::string(relayURL) + "/register",
                                  {{"Content-Type", "application/json"}}, reg.encode());
  if (!resp) return fail(resp.error());
  // Deregistering a record the relay does not hold fails here too, since it answers 404.
  if (resp->status >= 300) {
    return fail(errorf("relay returned HTTP {}: {}{}", resp->status, net::bodyExcerpt(resp->body),
                       webhooks::unsignedRefusalHint(resp->status, resp->body, "relay", remedy)));
  }
  return ok();
}

Status relayCall(const net::HttpClient& client, std::string_view method, std::string_view relayURL,
                 std::string_view repo, int64_t issue, std::string_view branch,
                 std::string_view callbackURL, std::string_view remedy) {
  return relayCall(client, method, relayURL,
                   events::AgentRegistration{.repo = std::string(repo),
                                             .issue = issue,
                                             .branch = std::string(branch),
                                             .url = std::string(callbackURL)},
                   remedy);
}

}  // namespace varno::relay
