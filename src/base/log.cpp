#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace varno::log {

Logger::Logger() : sink_([](std::string_view line) { writeAll(2, line); }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::print(std::string_view msg) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // The whole line is built first so that it leaves in one write and lines from concurrent
  // tasks never interleave.
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  if (sink_) sink_(line);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor: wait until it takes more (bounded, so a stuck reader
      // cannot hang the logger forever).
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, 10000) > 0) continue;
    }
    return;  // nowhere to report a failed log write
  }
}

}  // namespace varno::log
