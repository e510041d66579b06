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

// Lower-case hexadecimal digits of the bytes.
std::string toHex(const Digest& d);
// The same digits without an allocation, for paths that run for every request.
std::array<char, 2 * sizeof(Digest)> hexDigits(const Digest& d);
// Compares two texts in time that depends only on their lengths, never on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace varno::crypto
