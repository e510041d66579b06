#pragma once
// Small text helpers shared by every layer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varno::text {

std::string_view trimSpace(std::string_view s);  // leading/trailing white space
std::vector<std::string> split(std::string_view s, char sep);
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::string toLower(std::string_view s);
// ASCII case-insensitive equality. Inline: header and member lookups call it on every request.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}
// The value of a hexadecimal digit (either case); -1 for any other character.
inline int hexValue(char c) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      t[static_cast<size_t>('a' + i)] = t[static_cast<size_t>('A' + i)] =
          static_cast<int8_t>(10 + i);
    }
    return t;
  }();
  return kValues[static_cast<unsigned char>(c)];
}

// The letter of a character's short backslash escape ('n' for a line feed, '"' for a double
// quote, '\\' for a backslash), 0 when it has none. The set of %q; `json` limits it to JSON's,
// which lacks \a and \v. The one table behind quote() and the JSON writer.
char shortEscape(char32_t c, bool json = false);

// Go's %q: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and for
// bytes of invalid UTF-8, \u/\U for non-printable runes, printable UTF-8 kept as is.
std::string quote(std::string_view s);
// quote()'s escapes without the quotes and without escaping '"' and '\\': for outside text in
// log lines whose format has no quotes, so that it can neither break nor forge a line.
std::string escapeControls(std::string_view s);

// Text made harmless for a terminal: C0 controls other than line break and tab, DEL and C1
// controls are written as \x1b, \r, \u009b ...; bytes of invalid UTF-8 as \xNN; everything else
// (printable text, line breaks, tabs) unchanged. An escape sequence in someone's comment then
// shows as text instead of moving the cursor or setting the window title. The bidirectional
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) are written as \u202e and so
// on, so that no line reads in another order than it is stored.
std::string escapeForTerminal(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not split a UTF-8 character
// (bytes of invalid UTF-8 count as characters of one byte).
std::string_view truncateUTF8(std::string_view s, size_t maxBytes);

// Strict decimal integer (optional sign, digits only, must fit in 64 bits).
std::optional<int64_t> parseDecimal(std::string_view s);
// Integer as flags read it (the rules of integer literals): optional sign, 0x/0X, 0o/0O, 0b/0B
// or leading-0 octal prefixes; underscores only between digits or right after a base prefix
// ("1_000", "0x_ff"; not "_1", "1__0", "1_"); the whole text must be used.
std::optional<int64_t> parseIntAnyBase(std::string_view s);
// A formatted scan with a decimal conversion: leading blanks and one sign accepted, reads digits
// until the first non-digit, ignores the rest. nullopt when there are no digits or overflow.
std::optional<int64_t> scanDecimalPrefix(std::string_view s);
// A formatted scan with a base-detecting integer conversion (%v into an int): leading blanks,
// one sign, 0b/0o/0x/leading-0 prefixes, underscores between digits; stops at the first
// character that cannot continue the number and ignores the rest.
std::optional<int64_t> scanIntPrefix(std::string_view s);

}  // namespace varno::text
