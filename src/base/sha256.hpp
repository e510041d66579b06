#pragma once
// SHA-256 and HMAC-SHA256 for webhook and delivery signatures, from OpenSSL's libcrypto (linked
// statically, so one-shot commands load no shared library for it at start-up).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varno::crypto {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Finishes the hash; the object must not be updated afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

Digest sha256(std::string_view data);
Digest hmacSha256(std::string_view key, std::string_view message);

// HMAC-SHA256 under one key, for a key that signs many messages (a webhook secret): the key's
// two padded blocks are hashed once, so each message costs only its own blocks. mac() may be
// called from several threads at once.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  Digest mac(std::string_view message) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

// Lower-case hexadecimal digits of the bytes.
std::string toHex(const Digest& d);
// Compares two texts in time that depends only on their lengths, never on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace varno::crypto
