#include "base/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace varno::crypto {

// The block functions behind OpenSSL's digests (and its CPU's SHA instructions), without the
// provider layers around them: those cost more than hashing a webhook, and linking them (the
// default provider's algorithm tables, the object table) gave every one-shot command some 18,000
// relocations, a third of its start-up. OpenSSL 3 marks the block functions deprecated in favour
// of those layers, not for any flaw.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct Sha256::Context {
  SHA256_CTX state{};
  ~Context() { OPENSSL_cleanse(&state, sizeof state); }
};

// The block functions cannot fail.
Sha256::Sha256() : ctx_(std::make_unique<Context>()) { SHA256_Init(&ctx_->state); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  SHA256_Update(&ctx_->state, data.data(), data.size());
}

Digest Sha256::finish() {
  Digest out{};
  SHA256_Final(out.data(), &ctx_->state);
  return out;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Digest hmacSha256(std::string_view key, std::string_view message) {
  return HmacKey(key).mac(message);
}

struct HmacKey::States {
  SHA256_CTX inner{}, outer{};  // after the key's inner and outer padded blocks
  ~States() { OPENSSL_cleanse(this, sizeof *this); }
};

HmacKey::HmacKey(std::string_view key) : states_(std::make_unique<States>()) {
  constexpr size_t kBlock = 64;
  std::array<unsigned char, kBlock> block{};
  if (key.size() > kBlock) {
    Digest d = sha256(key);
    std::copy(d.begin(), d.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, kBlock> pad{};
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&states_->inner);
  SHA256_Update(&states_->inner, pad.data(), pad.size());
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&states_->outer);
  SHA256_Update(&states_->outer, pad.data(), pad.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacKey::~HmacKey() = default;

Digest HmacKey::mac(std::string_view message) const {
  SHA256_CTX ctx = states_->inner;
  SHA256_Update(&ctx, message.data(), message.size());
  Digest inner{};
  SHA256_Final(inner.data(), &ctx);
  ctx = states_->outer;
  SHA256_Update(&ctx, inner.data(), inner.size());
  Digest out{};
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

#pragma GCC diagnostic pop

std::string toHex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varno::crypto
