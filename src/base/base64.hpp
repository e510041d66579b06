#pragma once
// Base64 in the standard alphabet with padding (RFC 4648, section 4).
#include <optional>
#include <string>
#include <string_view>

namespace varno::base64 {

std::string encode(std::string_view bytes);
// The bytes of padded standard base64; nullopt for anything else (other characters, a length
// that is not a multiple of four, bits left over in the last group).
std::optional<std::string> decode(std::string_view text);

}  // namespace varno::base64
