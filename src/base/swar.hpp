#pragma once
// Eight bytes of text looked at as one word, for scanners that run over every byte a request
// or payload brings: each function gives a word whose high bit is set in the bytes it flags.
// Below the lowest flagged byte none is missed, and above it a flag may be false, so that a
// caller either stops at the lowest flag or rechecks the word byte by byte.
#include <bit>
#include <cstdint>
#include <cstring>

namespace varno::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline constexpr bool kUsable = std::endian::native == std::endian::little;

inline uint64_t load(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Bytes equal to c.
inline uint64_t equalTo(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
// Bytes below n (n at most 0x80).
inline uint64_t below(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
// Bytes with the high bit set (0x80 and above).
inline uint64_t high(uint64_t w) { return w & kHighs; }
// The index of the lowest flagged byte of a non-zero result.
inline int firstFlagged(uint64_t flags) { return std::countr_zero(flags) >> 3; }

}  // namespace varno::swar
