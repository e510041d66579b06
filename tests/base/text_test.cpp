/*
 * Runs tables of inputs and expected results through the text helpers: trimming, splitting, case
 * folding, quoting, number parsing and cutting by bytes. The two parse functions must consume the
 * whole text, while the two scan functions read a number at the front and ignore what follows. The
 * escaping functions differ in what they let through, so similar inputs recur with different
 * results. Several failure messages pass the input through quote() to keep control bytes readable.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varno::text {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Text, TrimSplitFold) {
  EXPECT_EQ(trimSpace(" \t\n x y \r\v\f"), "x y");
  // These are multi-byte UTF-8 characters, so trimming has to decode whole characters from both
  // ends; a byte-wise test for ASCII spaces would leave them in place.
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2029"), "x");
  EXPECT_EQ(trimSpace("\x80 "), "\x80");  // a stray byte is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // A text with n separators gives n + 1 pieces, so the empty text gives one empty piece, not an
  // empty list.
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a,", ','), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(equalFold("Issue_Comment", "iSSUE_cOMMENT"));
  EXPECT_FALSE(equalFold("issue", "issues"));
  // Only ASCII letters fold: characters one case bit apart that are not letters stay apart.
  EXPECT_TRUE(equalFold("Az09-_", "aZ09-_"));
  // '@' is 0x40 and '`' is 0x60: they differ only in bit 0x20, like 'A' and 'a'. Folding by
  // masking that bit without checking for a letter would call them equal. The next two pairs have
  // the same distance.
  EXPECT_FALSE(equalFold("@", "`"));
  EXPECT_FALSE(equalFold("[", "{"));
  EXPECT_FALSE(equalFold("^", "~"));
  // In Latin-1 these bytes would be an upper- and a lower-case letter; here they are plain bytes
  // and must match exactly.
  EXPECT_FALSE(equalFold("\xc1", "\xe1"));
  EXPECT_TRUE(equalFold("\xc1", "\xc1"));
  EXPECT_EQ(toLower("AbC-1"), "abc-1");
  // Covers all 256 byte values. Where char is signed, 128 to 255 arrive as negative numbers, and
  // they too must give -1.
  for (int c = 0; c < 256; ++c) {
    int want = c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    EXPECT_EQ(hexValue(static_cast<char>(c)), want) << c;
  }
}

TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, EscapeControlsIsQuoteWithoutTheQuotes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The line-break case shows the use for log lines: the forged second line stays on the first one
  // as a visible \n. The case with the zero byte counts 7 bytes, as "[31m" is four of them.
  const Case cases[] = {
      {"", ""},
      {"owner/repo", "owner/repo"},
      {"a\"b\\c", "a\"b\\c"},  // quotes and backslashes stay as they are
      {"x\n2026/01/01 00:00:00 forged\r", R"(x\n2026/01/01 00:00:00 forged\r)"},
      {std::string("\x00\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {"caf\u00e9 \u2028 bad\xff", R"(café \u2028 bad\xff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(Text, ParseDecimalIsStrict) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The smallest value has no positive counterpart: 9223372036854775808 is refused, but the same
  // digits with a minus sign are valid. A parser that built a positive int64_t and negated it
  // would fail there. A leading zero does not mean octal here, so "007" is 7.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

TEST(Text, ParseIntAnyBaseReadsPrefixesAndUnderscores) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // A leading 0 means octal, so "017" is 1 * 8 + 7 = 15 and "08" is refused. An underscore must be
  // followed by a digit and preceded by a digit or a base prefix: "0x_1F" is valid, while "_1",
  // "1_" and "1__0" are not. 0x8000000000000000 is 2^63, which fits only with a minus sign.
  const Case cases[] = {
      {"10", 10},
      {"-10", -10},
      {"+0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0b101", -5},
      {"0", 0},
      {"-0", 0},
      {"0x_1F", 31},
      {"0x1_F", 31},
      {"0_17", 15},
      {"1_000", 1000},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x1__F", std::nullopt},
      {"0x_", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0x8000000000000000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntAnyBase(c.in), c.want) << c.in;
}

TEST(Text, ScanDecimalPrefixReadsLeadingNumber) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // Leading white space is skipped, but a sign must touch its digits. The scan is decimal only, so
  // "0x10" stops at the x with 0 and "1_000" stops at the underscore with 1. A number that
  // overflows is refused, not cut to the digits that fit.
  const Case cases[] = {
      {"3", 3},
      {"12abc", 12},
      {"  \t\n7-x", 7},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"0x10", 0},
      {"1_000", 1},
      {"9223372036854775807tail", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"- 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanDecimalPrefix(c.in), c.want) << c.in;
}

TEST(Text, ScanIntPrefixDetectsBase) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The base decides where the number ends: "0b1012" stops before the 2 with 5, "0778" reads octal
  // 77, which is 63, and "09" stops after the 0. A prefix without digits or a dangling underscore
  // makes the whole scan fail instead of ending it early, so "0x" is not 0 and "1_" is not 1.
  const Case cases[] = {
      {"42", 42},
      {" 42 rest", 42},
      {"-42", -42},
      {"+0x1f!", 31},
      {"0b1012", 5},
      {"0o778", 63},
      {"0778", 63},
      {"09", 0},
      {"0", 0},
      {"1_000x", 1000},
      {"0x_ff", 255},
      {"12abc", 12},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"x1", std::nullopt},
      {"", std::nullopt},
      {"--1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanIntPrefix(c.in), c.want) << c.in;
}

TEST(Text, EscapeForTerminalDisarmsTerminalSequences) {
  // Line breaks and tabs pass, but a carriage return is escaped because it lets later text
  // overwrite the line. The "31m" after \x9b is a separate literal because a hex escape takes all
  // hex digits that follow, so joined they would read as \x9b31.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, é and 日本\n\ttabbed", "plain text, é and 日本\n\ttabbed"},
      {"\x1b]0;pwned\x07title", "\\x1b]0;pwned\\x07title"},
      {"line\rover", "line\\rover"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b"
       "31m"},                               // U+009B, the one-byte CSI
      {"bad \xff\x9b", "bad \\xff\\x9b"},    // invalid UTF-8 bytes
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // U+00A0 is printable
      // Bidirectional overrides, embeddings, isolates and marks reorder what a reader sees.
      {"admin\u202e//txt.exe", "admin\\u202e//txt.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"\u2065\u206a\u2029", "\u2065\u206a\u2029"},  // neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForTerminal(c.in), c.want) << quote(c.in);
}

TEST(Text, TruncateUTF8NeverSplitsACharacter) {
  // max counts bytes, not characters. Two three-byte characters with max 5 leave one, 3 bytes
  // long, because the second would end at byte 6.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},     {"abcdef", 5, "abcde"},        {"", 3, ""},
      {"ab\u00e9", 3, "ab"},  // é is two bytes: no room for the second
      {"ab\u00e9", 4, "ab\u00e9"}, {"\u65e5\u672c", 5, "\u65e5"},  // three-byte characters
      {"a\xff\xfe", 2, "a\xff"},  // invalid bytes count as one-byte characters
  };
  for (const auto& c : cases) EXPECT_EQ(truncateUTF8(c.in, c.max), c.want) << quote(c.in);
}

}  // namespace
}  // namespace varno::text
