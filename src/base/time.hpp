#pragma once
// RFC 3339 time with nanoseconds and offsets, and the zero time (0001-01-01T00:00:00Z).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varno::timeutil {

// A point in time as seconds since the Unix epoch plus nanoseconds, and the offset it was
// written with (seconds east of UTC), so that it formats back as it came.
struct Time {
  int64_t unixSeconds = kZeroUnix;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  bool isZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
};

// Both carry the local time zone's offset at that instant, so they format as local time.
Time now();
Time fromSystem(std::chrono::system_clock::time_point tp);
// The instant as the system clock holds it. The clock counts nanoseconds in 64 bits; a time
// beyond half its range (before 1824 or after 2116), which RFC 3339 text can name, is held at
// that bound rather than wrapped, so that differences of such instants stay exact.
std::chrono::system_clock::time_point toSystem(const Time& t);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped ("2006-01-02T15:04:05.5Z",
// offsets as +hh:mm, UTC as Z).
std::string formatRFC3339(const Time& t);
// Strict "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)"; fraction digits beyond the ninth are
// dropped. Errors read like `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x"
// as "2006"` or `parsing time "...": month out of range`.
Result<Time> parseRFC3339(std::string_view s);

}  // namespace varno::timeutil
