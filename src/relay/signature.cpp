/*
 * Computes and checks the HMAC-SHA256 signatures that tie a request to its body. Incoming checks
 * recompute the digest from the received body and compare it with the header, while outgoing
 * requests pass through a transport that adds the header and hands a signed copy to the next one.
 * Both directions go through hmacHex, so they agree on lower-case hex.
 */
#include "relay/signature.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/sha256.hpp"
#include "base/system.hpp"
#include "base/text.hpp"

namespace varno::relay {

namespace {

class Signing : public net::Transport {
 public:
  Signing(std::shared_ptr<net::Transport> inner, std::string secret)
      : inner_(std::move(inner)), secret_(std::move(secret)) {}
  Result<net::Response> roundTrip(const net::Request& req) override {
    // A request without a body goes on unsigned, since the signature covers nothing but the body.
    if (req.body.empty()) return inner_->roundTrip(req);
    // The caller's request is const, so the header is added to a copy.
    net::Request signed_ = req;
    signed_.headers.emplace_back(kDeliverySignatureHeader, deliverySignature(secret_, req.body));
    return inner_->roundTrip(signed_);
  }

 private:
  std::shared_ptr<net::Transport> inner_;
  std::string secret_;
};

}  // namespace

std::string hmacHex(std::string_view secret, std::string_view body) {
  return crypto::toHex(crypto::hmacSha256(secret, body));
}

bool verifyForgeSignature(std::string_view secret, const net::ServerRequest& req) {
  std::string got = req.header(kForgeSignatureHeader);
  if (got.empty()) got = req.header(kGiteaSignatureHeader);
  got = text::toLower(text::trimSpace(got));
  // A missing or blank signature is refused before any digest is computed.
  if (got.empty()) return false;
  return crypto::constantTimeEqual(got, hmacHex(secret, req.body));
}

std::string deliverySignature(std::string_view secret, std::string_view body) {
  return "sha256=" + hmacHex(secret, body);
}

bool verifyDeliverySignature(std::string_view secret, const net::ServerRequest& req) {
  std::string got(text::trimSpace(req.header(kDeliverySignatureHeader)));
  if (!text::hasPrefix(got, "sha256=")) return false;
  // 7 is the length of "sha256=". The prefix must match in lower case; the hex after it may be in
  // either case.
  std::string hex = text::toLower(std::string_view(got).substr(7));
  return crypto::constantTimeEqual(hex, hmacHex(secret, req.body));
}

std::shared_ptr<net::Transport> signingTransport(std::shared_ptr<net::Transport> inner,
                                                 std::string secret) {
  if (!inner) inner = net::curlTransport();
  return std::make_shared<Signing>(std::move(inner), std::move(secret));
}

Result<std::string> loadSecret(const std::string& file, std::string_view envName) {
  if (!file.empty()) {
    auto bytes = sys::readFile(file);
    if (!bytes) return fail(errorf("reading secret file {}: cannot open", file));
    std::string secret(text::trimSpace(*bytes));
    if (secret.empty()) return fail(errorf("reading secret file {}: empty", file));
    return secret;
  }
  return std::string(text::trimSpace(sys::getenv(envName).value_or("")));
}

}  // namespace varno::relay
