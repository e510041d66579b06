#pragma once
// UTF-8 decoding shared by the text and JSON helpers. Invalid input decodes one byte at a time
// as U+FFFD, so callers can replace or escape each bad byte on its own.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace varno::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The first rune of s and its length in bytes: (U+FFFD, 1) for an invalid or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF; (U+FFFD, 0) for empty s.
inline std::pair<char32_t, size_t> decode(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < n) return {kReplacement, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, n};
}

// The last rune of s and its length, with the same rules as decode().
inline std::pair<char32_t, size_t> decodeLast(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  size_t end = s.size();
  size_t start = end - 1;
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, n] = decode(s.substr(start));
  if (start + n != end) return {kReplacement, 1};
  return {r, n};
}

inline void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace varno::utf8
