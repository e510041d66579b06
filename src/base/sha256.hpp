#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for webhook and delivery signatures. Kept in
// the program rather than taken from a TLS library, so that one-shot commands start without
// loading one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varno::crypto {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // Finishes the hash; the object must not be updated afterwards.
  Digest finish();

 private:
  void block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t bufLen_ = 0;
  uint64_t total_ = 0;
};

Digest sha256(std::string_view data);
Digest hmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal digits of the bytes.
std::string toHex(const Digest& d);
// Compares two texts in time that depends only on their lengths, never on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace varno::crypto
