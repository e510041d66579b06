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

Time now();
Time fromSystem(std::chrono::system_clock::time_point tp);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped ("2006-01-02T15:04:05.5Z",
// offsets as +hh:mm, UTC as Z).
std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view s);

}  // namespace varno::timeutil
