/*
 * Checks RFC 3339 parsing and formatting and the conversions to and from the system clock. A Time
 * is a count of Unix seconds, nanoseconds within that second and the offset it was written with;
 * most tests send a value through one direction and back and compare these parts. Equality looks
 * at the instant alone, so offsets are checked separately.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace varno::timeutil {
namespace {

TEST(Time, RoundTripsWithOffsetsAndNanos) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // The seconds are UTC, with the offset taken off: 15:04:05-07:00 is 22:04:05Z, 25200 seconds
  // after the same clock reading in Z. Nanoseconds count forward even before 1970, so 23:59:59.999
  // is second -1 plus 999000000. Each text must already be in the form the formatter writes, since
  // it is compared unchanged.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0},
      {"2006-01-02T15:04:05.123456789-07:00", 1136239445, 123456789, -25200},
      {"2024-02-29T23:59:59.000000001+05:30", 1709231399, 1, 19800},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0},
      {"2000-03-01T00:30:00+01:00", 951867000, 0, 3600},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unixSeconds, c.unix) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    EXPECT_EQ(formatRFC3339(*t), c.text);
  }
}

TEST(Time, ZeroTime) {
  // A default Time is the first instant of year 1, not the Unix epoch, and a fraction of a second
  // is enough to make it non-zero.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00.1Z")->isZero());
  EXPECT_FALSE(now().isZero());
}

TEST(Time, ParsingNormalisesFractionsAndComparesInstants) {
  auto a = parseRFC3339("2024-05-01T12:00:00.1234567891234Z");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nanos, 123456789);  // digits past nanoseconds are dropped
  EXPECT_EQ(formatRFC3339(*parseRFC3339("2024-05-01T12:00:00.500000000Z")),
            "2024-05-01T12:00:00.5Z");
  // The same instant written with different offsets compares equal.
  EXPECT_EQ(*parseRFC3339("2024-05-01T14:00:00+02:00"), *parseRFC3339("2024-05-01T12:00:00Z"));
}

TEST(Time, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* want;  // empty: any message
  };
  // The "cannot parse" messages quote the text still unread and the layout piece expected there:
  // "2024-05-01" is used up when "T" is due, so the rest is "". Ranges follow the calendar, so 29
  // February fails in 2023.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01",
       R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-05-01 12:00:00Z", ""},
      {"2024-05-01T12:00:00", ""},
      {"2024-05-01T12:00:00+0200", ""},
      {"2024-05-01T12:00:00.Z", ""},
      {"2024-05-01T12:00:00Zjunk", ""},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T12:60:00Z", ""},
      {"2024-05-01T12:00:60Z", ""},
      {"2024-05-01T12:00:00+24:00", ""},
      {"24-05-01T12:00:00Z", ""},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_FALSE(t) << c.text;
    if (*c.want) {
      EXPECT_EQ(t.error().message(), c.want);
    }
  }
}

TEST(Time, FromSystemKeepsNanosAndFormatsLocally) {
  using namespace std::chrono;
  // Nanoseconds convert to the clock's own duration implicitly only if it ticks at least that
  // finely; a coarser clock would not compile here.
  auto tp = system_clock::time_point(seconds(1136214245) + nanoseconds(7));
  Time t = fromSystem(tp);
  EXPECT_EQ(t.unixSeconds, 1136214245);
  EXPECT_EQ(t.nanos, 7);
  auto back = parseRFC3339(formatRFC3339(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->offsetSeconds, t.offsetSeconds);

  // Seconds round down, not towards zero: -1 ns is second -1 plus 999999999 ns.
  Time before = fromSystem(system_clock::time_point(nanoseconds(-1)));
  EXPECT_EQ(before.unixSeconds, -1);
  EXPECT_EQ(before.nanos, 999999999);
}

TEST(Time, ToSystemHoldsFarTimesAtItsBoundsInsteadOfWrapping) {
  using Clock = std::chrono::system_clock;
  // The parse result is dereferenced unchecked, so pass only valid text.
  auto at = [](std::string_view s) { return toSystem(*parseRFC3339(s)); };
  const auto t = at("2026-05-01T10:00:00.25Z");
  EXPECT_EQ(fromSystem(t).unixSeconds, 1777629600);
  EXPECT_EQ(fromSystem(t).nanos, 250000000);
  // Years RFC 3339 can name and the clock cannot: held at the bounds, in order, and an age
  // taken from them does not overflow.
  const auto early = at("1013-01-02T15:04:05.5+02:00");
  const auto late = at("9999-12-31T23:59:59Z");
  EXPECT_LT(early, t);
  EXPECT_GT(late, t);
  // A lower bound at the very minimum of a 64-bit nanosecond clock would overflow this
  // subtraction; it has to lie further in.
  EXPECT_GT(Clock::now() - early, std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(late - Clock::now(), std::chrono::hours(24 * 365 * 80));
  // Different instants below the range land on the same bound, so their order among themselves is
  // lost.
  EXPECT_EQ(at("0001-01-01T00:00:00Z"), early);
}

}  // namespace
}  // namespace varno::timeutil
