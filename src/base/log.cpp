#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/system.hpp"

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
  (void)sys::writeAll(fd, s);  // nowhere to report a failed log write
}

}  // namespace varno::log
