#include "base/time.hpp"

#include <ctime>

#include "base/text.hpp"

namespace varno::timeutil {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Appears only in error messages; parse() has the format written out step by step and names each
// element by its piece of this text.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Division rounding down instead of toward zero, for instants before 1970 and years before 0: -1 /
// 86400 is 0 in C++, but the day wanted is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil-calendar
// algorithms on 400-year eras).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would give year 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table.
int daysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The offset in force at that instant, so summer time is taken into account. If the conversion
// fails, the time is treated as UTC.
int32_t localOffset(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Reads the text once from left to right with pos_ as the cursor. A failed step leaves pos_ at the
// start of its element, so that syntax() quotes the text from the point where parsing stopped.
class Parser {
 public:
  explicit Parser(std::string_view s) : whole_(s), s_(s) {}

  Error syntax(std::string_view elem) const {
    return errorf("parsing time {} as {}: cannot parse {} as {}", text::quote(whole_),
                  text::quote(kLayout), text::quote(s_.substr(pos_)), text::quote(elem));
  }
  Error range(std::string_view what) const {
    return errorf("parsing time {}: {} out of range", text::quote(whole_), what);
  }

  // Exactly n decimal digits.
  Result<int> digits(size_t n, std::string_view elem) {
    if (s_.size() - pos_ < n) return fail(syntax(elem));
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return fail(syntax(elem));
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  Status literal(char c, std::string_view elem) {
    if (pos_ >= s_.size() || s_[pos_] != c) return fail(syntax(elem));
    ++pos_;
    return ok();
  }

  Result<Time> parse() {
    auto year = digits(4, "2006");
    if (!year) return fail(year.error());
    if (auto st = literal('-', "-"); !st) return fail(st.error());
    auto month = digits(2, "01");
    if (!month) return fail(month.error());
    if (auto st = literal('-', "-"); !st) return fail(st.error());
    auto day = digits(2, "02");
    if (!day) return fail(day.error());
    if (auto st = literal('T', "T"); !st) return fail(st.error());
    auto hour = digits(2, "15");
    if (!hour) return fail(hour.error());
    if (auto st = literal(':', ":"); !st) return fail(st.error());
    auto minute = digits(2, "04");
    if (!minute) return fail(minute.error());
    if (auto st = literal(':', ":"); !st) return fail(st.error());
    auto second = digits(2, "05");
    if (!second) return fail(second.error());

    // Fraction of a second: any number of digits, nanosecond precision kept.
    int32_t nanos = 0;
    // A point without a digit after it is not consumed and then fails as a bad zone.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      int scale = 100000000;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        nanos += (s_[pos_] - '0') * scale;
        // ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000. After nine digits scale is 0, so
        // further digits are read but add nothing.
        scale /= 10;
        ++pos_;
      }
    }

    int32_t offset = 0;
    if (pos_ < s_.size() && s_[pos_] == 'Z') {
      ++pos_;
    } else {
      if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) return fail(syntax("Z07:00"));
      bool negative = s_[pos_] == '-';
      size_t save = pos_++;
      auto oh = digits(2, "07");
      auto sep = oh ? literal(':', ":") : Status(ok());
      auto om = oh && sep ? digits(2, "00") : Result<int>(0);
      if (!oh || !sep || !om) {
        // Back to the sign, so that the error quotes the whole offset and not just the part that
        // failed.
        pos_ = save;
        return fail(syntax("Z07:00"));
      }
      if (*oh > 23 || *om > 59) return fail(range("time zone offset"));
      offset = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
    }
    if (pos_ != s_.size()) {
      return fail(errorf("parsing time {}: extra text: {}", text::quote(whole_),
                         text::quote(s_.substr(pos_))));
    }

    // The month is checked before the day, because daysIn() uses it as an index. A second of 60 is
    // refused, so leap seconds are not accepted.
    if (*month < 1 || *month > 12) return fail(range("month"));
    if (*day < 1 || *day > daysIn(*month, *year)) return fail(range("day"));
    if (*hour > 23) return fail(range("hour"));
    if (*minute > 59) return fail(range("minute"));
    if (*second > 59) return fail(range("second"));

    Time t;
    // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+01:00 gives 3600 -
    // 3600 = 0.
    t.unixSeconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 +
                    *minute * 60 + *second - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
  }

 private:
  std::string_view whole_;
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Time now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = localOffset(t.unixSeconds);
  return t;
}

std::chrono::system_clock::time_point toSystem(const Time& t) {
  using Clock = std::chrono::system_clock;
  // Half the clock's range either side of 1970, so that the difference of two such instants
  // (an age, a wait) cannot overflow either.
  constexpr auto kMost = Clock::duration::max() / 2;
  constexpr int64_t kMostSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMost).count();
  if (t.unixSeconds >= kMostSeconds) return Clock::time_point(kMost);
  if (t.unixSeconds <= -kMostSeconds) return Clock::time_point(-kMost);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.unixSeconds) + std::chrono::nanoseconds(t.nanos)));
}

Time fromSystem(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Rounding down keeps nanos between 0 and 999999999 before 1970 too: -1 ns becomes second -1
  // with nanos 999999999.
  t.unixSeconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1000000000);
  t.offsetSeconds = localOffset(t.unixSeconds);
  return t;
}

std::string formatRFC3339(const Time& t) {
  // The offset is added before splitting into days, since it can move the date. secs then lies
  // between 0 and 86399, for negative times as well.
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  int64_t year;
  int month, day;
  civilFromDays(days, year, month, day);
  std::string out;
  if (year < 0) {
    out = fmt::format("-{:04d}", -year);
  } else {
    out = fmt::format("{:04d}", year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // Drops trailing zeros, so 250000000 is written as ".25". Some digit is non-zero here, so at
    // least one remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int32_t minutes = t.offsetSeconds / 60;
    char sign = minutes < 0 ? '-' : '+';
    // The sign is taken off first, so that quotient and remainder are both positive: -12600 s is
    // -210 minutes and prints as "-03:30".
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) { return Parser(s).parse(); }

}  // namespace varno::timeutil
