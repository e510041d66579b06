#pragma once
// Signatures of webhook deliveries.
//
// The forge signs each webhook with HMAC-SHA256 of the body under the hook's secret and sends the
// hex digest in X-Forgejo-Signature (older forges: X-Gitea-Signature). The relay and the
// dispatcher sign what they POST to a `/wakeup` endpoint the same way under the delivery secret,
// as "sha256=<hex>" in X-Varno-Signature; a role that has the secret refuses unsigned posts.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace varno::relay {

inline constexpr std::string_view kForgeSignatureHeader = "X-Forgejo-Signature";
inline constexpr std::string_view kGiteaSignatureHeader = "X-Gitea-Signature";
inline constexpr std::string_view kDeliverySignatureHeader = "X-Varno-Signature";
inline constexpr std::string_view kDeliverySecretEnv = "VARNO_DELIVERY_SECRET";

// Lower-case hex HMAC-SHA256 of body under secret.
std::string hmacHex(std::string_view secret, std::string_view body);

// Whether the forge's hex signature (either header) matches the body; compared in constant time.
bool verifyForgeSignature(std::string_view secret, const net::ServerRequest& req);

// "sha256=<hex>" for a delivery body.
std::string deliverySignature(std::string_view secret, std::string_view body);
// Whether a `/wakeup` post carries the right X-Varno-Signature for its body.
bool verifyDeliverySignature(std::string_view secret, const net::ServerRequest& req);

// A transport that adds X-Varno-Signature to every request with a body before passing it on.
std::shared_ptr<net::Transport> signingTransport(std::shared_ptr<net::Transport> inner,
                                                 std::string secret);

// A secret from a file (surrounding white space removed; an empty or unreadable file is an
// error) when `file` is not empty, else from the environment variable (empty when unset).
Result<std::string> loadSecret(const std::string& file, std::string_view envName);

}  // namespace varno::relay
