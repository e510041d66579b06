/*
 * Trims, splits, escapes and cuts UTF-8 text, and converts text to 64-bit integers. The escaping
 * functions decode one rune at a time and either copy its bytes or write a backslash form; they
 * differ in which runes they let through. The number parsers strip the sign, build an unsigned
 * magnitude with parseMagnitude() and let applySign() fit it into int64. The scan functions first
 * cut out the leading number and then convert it by the same route. No state is kept between
 * calls, and bad numbers come back as nullopt.
 */
#include "base/text.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace varno::text {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space as Unicode defines it (ASCII blanks, NEL, NBSP and the Z* space separators).
bool isUnicodeSpace(char32_t r) {
  if (r < 0x80) return isAsciiSpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Bytes outside A-Z pass unchanged, so the bytes of multi-byte UTF-8 characters survive toLower().
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Runes that print as themselves: everything valid except controls, format characters, private
// use, surrogates, unassigned noncharacters and the space separators other than U+0020.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (isUnicodeSpace(r)) return false;
  // Masking drops the plane number and the lowest bit, so one test covers both code points of each
  // plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters at the end of every plane
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0xD800, 0xDFFF},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // The table must stay sorted and free of overlaps, because the search stops at the first range
  // that starts above r. For 0x300 the range at 0xAD is passed, 0x600 is already larger, and the
  // rune counts as printable.
  for (const auto& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, padded with zeros; higher bits of v are dropped.
// With v = 0x9b and digits = 4 the shifts 12, 8, 4, 0 give "009b".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// "\\x" with two hex digits, "\\u" with four or "\\U" with eight.
void appendHexEscape(std::string& out, char kind, char32_t v) {
  out += '\\';
  out += kind;
  appendHex(out, static_cast<uint32_t>(v), kind == 'x' ? 2 : kind == 'u' ? 4 : 8);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = lowerAscii(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Larger than any base in use, so the single test d >= base rejects both foreign characters and
  // digits too big for the base.
  return 99;
}

// Accumulates digits of `base` (skipping underscores when allowed) into a magnitude; nullopt on
// a bad digit, no digits or overflow of uint64.
std::optional<uint64_t> parseMagnitude(std::string_view s, int base, bool allowUnderscore) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    // Skipped wherever they stand; parseIntAnyBase() checks their places with underscoresOK()
    // before it comes here.
    if (c == '_' && allowUnderscore) continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests n * base + d against the limit without computing it, since the product itself could
    // wrap. In base 10 with n = 1844674407370955161, d = 5 gives exactly the uint64 maximum and
    // passes, while d = 6 lowers the quotient to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

std::optional<int64_t> applySign(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPos + 1) return std::nullopt;
    // The magnitude 2^63 is valid only as a negative number and does not fit int64 before
    // negation, so it is returned directly.
    if (magnitude == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Underscores may stand only between digits, or between a base prefix and a digit (the rule of
// integer literals). `s` is the unsigned text, prefix included.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // A base prefix counts as a digit, which lets an underscore follow it: "0x_ff" passes.
      // "1__0" fails at the second underscore, "_1" at the first, and "1_" at the final test.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = lowerAscii(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

size_t skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

// Returns a view into the caller's text, so it lives no longer than that text. If everything is
// white space, the first loop reaches the end, the second does not run and the result is empty.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = utf8::decode(s.substr(start));
    if (!isUnicodeSpace(r) || (r == utf8::kReplacement && n == 1)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    auto [r, n] = utf8::decodeLast(s.substr(start, end - start));
    if (!isUnicodeSpace(r) || (r == utf8::kReplacement && n == 1)) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

// Gives one piece more than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and an empty text yields one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool hasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

char shortEscape(char32_t c, bool json) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\a':
      // 0 tells the caller that JSON has no short form here and that it must write the character
      // another way.
      return json ? 0 : 'a';
    case '\v':
      return json ? 0 : 'v';
    default:
      return 0;
  }
}

namespace {

// The escapes of quote(); `quoteChars` also escapes '"' and '\\'.
void appendEscaped(std::string& out, std::string_view s, bool quoteChars) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::decode(s.substr(i));
    // Length 1 marks a byte that could not be decoded. A genuine replacement character in the text
    // takes three bytes and is treated like any other rune.
    if (r == utf8::kReplacement && n == 1) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char letter = shortEscape(r);
    // Must come before the printable test, which would copy both characters as they are. Without
    // quoteChars they do take that path.
    if (quoteChars && (r == '"' || r == '\\')) {
      out += '\\';
      out += letter;
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else if (letter != 0) {
      out += '\\';
      out += letter;
    } else {
      appendHexEscape(out, r < 0x20 || r == 0x7F ? 'x' : r < 0x10000 ? 'u' : 'U', r);
    }
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

// Backslashes stay as they are, so the result cannot be decoded back: a line feed and a typed
// backslash followed by "n" look the same.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

namespace {

// The bidirectional embeddings, overrides, isolates and marks: on a terminal they reorder the
// text around them, so that a line can read differently from what it holds.
bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string escapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::decode(s.substr(i));
    if (r == utf8::kReplacement && n == 1) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]));
    } else if (isBidiControl(r)) {
      appendHexEscape(out, 'u', r);
    } else if (r == '\n' || r == '\t' || (r >= 0x20 && r < 0x7F) || r > 0x9F) {
      out.append(s.substr(i, n));
    } else if (r == '\r') {
      out += "\\r";
    } else {
      appendHexEscape(out, r < 0x80 ? 'x' : 'u', r);
    }
    i += n;
  }
  return out;
}

std::string_view truncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    auto [r, n] = utf8::decode(s.substr(end));
    // Stops before the character that would cross the limit. For "a" followed by a two-byte
    // character and maxBytes 2, end is 1 and 1 + 2 > 2, so only "a" is kept.
    if (end + n > maxBytes) break;
    end += n;
  }
  return s.substr(0, end);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s, 10, false);
  if (!magnitude) return std::nullopt;
  return applySign(negative, *magnitude);
}

std::optional<int64_t> parseIntAnyBase(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string_view unsignedText = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore goes the octal way,
    // where 'x' is refused as a digit.
    char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      // The text was a lone "0", possibly signed; without this return parseMagnitude() would
      // refuse the empty rest. "017" leaves "17" and gives 1 * 8 + 7 = 15, while "08" fails.
      if (s.empty()) return 0;
    }
  }
  // Checks the text with its prefix, because after stripping, "0x_ff" would be "_ff" and look like
  // a leading underscore.
  if (s.find('_') != std::string_view::npos && !underscoresOK(unsignedText)) return std::nullopt;
  auto magnitude = parseMagnitude(s, base, true);
  if (!magnitude) return std::nullopt;
  return applySign(negative, *magnitude);
}

std::optional<int64_t> scanDecimalPrefix(std::string_view s) {
  size_t i = skipBlanks(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // An empty run of digits gives nullopt, as does an overflow. For " -42abc" the run is "42" and
  // the result -42.
  auto magnitude = parseMagnitude(s.substr(start, i - start), 10, false);
  if (!magnitude) return std::nullopt;
  return applySign(negative, *magnitude);
}

std::optional<int64_t> scanIntPrefix(std::string_view s) {
  size_t i = skipBlanks(s);
  size_t tokenStart = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The digits that may continue the number depend on the prefix read so far; the token taken
  // this way is then converted under the full integer-literal rules, so "0x" alone or a stray
  // underscore makes the whole scan fail.
  auto isDigitOf = [](char c, int base) {
    if (c == '_') return true;
    int d = digitValue(c);
    return d < base;
  };
  int base = 10;
  bool haveDigits = false;
  if (i < s.size() && s[i] == '0') {
    ++i;
    // The leading zero is itself a digit, so "0" alone is a number even if nothing that follows
    // belongs to it.
    haveDigits = true;
    base = 8;
    if (i < s.size()) {
      char p = lowerAscii(s[i]);
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        ++i;
      }
    }
  }
  size_t digitsStart = i;
  while (i < s.size() && isDigitOf(s[i], base)) ++i;
  if (!haveDigits && i == digitsStart) return std::nullopt;
  // The token keeps its sign and prefix, so parseIntAnyBase() detects the same base again.
  // "12_3kg" gives 123; "089" is cut to "0", since 8 is no octal digit, and gives 0.
  return parseIntAnyBase(s.substr(tokenStart, i - tokenStart));
}

}  // namespace varno::text
