#pragma once
// Registering callback URLs with the webhook relay. The relay forwards matching Forgejo events
// to a registered URL; POST registers or renews a record, DELETE of the same record removes it.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

inline constexpr std::string_view kMethodRegister = "POST";
inline constexpr std::string_view kMethodDeregister = "DELETE";
// The longest a relay call may take: a relay that never answers must not hold up a start-up or
// a shutdown. A client with a shorter overall time-out keeps its own.
inline constexpr std::chrono::seconds kTimeout{30};

// Sends `reg` with `method` to relayURL + "/register", within kTimeout. A status below 300 is
// success (the body is not read); any other answer fails with "relay returned HTTP %d: %s"
// (and, when the relay wanted a signature the request did not carry, how to give the secret:
// `remedy`); transport errors are passed on unchanged.
Status relayCall(const net::HttpClient& client, std::string_view method, std::string_view relayURL,
                 const events::AgentRegistration& reg,
                 std::string_view remedy = webhooks::kSecretRemedy);
// The same with the record's fields spelled out (issue 0 and branch "" ask for everything).
Status relayCall(const net::HttpClient& client, std::string_view method, std::string_view relayURL,
                 std::string_view repo, int64_t issue, std::string_view branch,
                 std::string_view callbackURL, std::string_view remedy = webhooks::kSecretRemedy);

}  // namespace varno::relay
