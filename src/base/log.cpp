#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "base/system.hpp"

namespace varno::log {

namespace {

thread_local Together* together = nullptr;

constexpr size_t kTogetherBytes = PIPE_BUF;

// "YYYY/MM/DD HH:MM:SS ", made once a second per thread: a busy task logs many lines a second.
std::string_view timePrefix() {
  thread_local time_t made = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  time_t now = ::time(nullptr);
  if (now != made) {
    struct tm local {};
    ::localtime_r(&now, &local);
    auto end = fmt::format_to_n(prefix, sizeof prefix, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    length = std::min(end.size, sizeof prefix);
    made = now;
  }
  return {prefix, length};
}

}  // namespace

Logger::Logger() : Logger([](std::string_view line) { writeAll(2, line); }) {}

Logger::Logger(Sink sink) : sink_(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr) {}

void Logger::print(std::string_view msg) {
  if (!sink_) return;
  // The whole line is built first so that it leaves in one write and lines from concurrent
  // tasks never interleave.
  std::string_view prefix = timePrefix();
  const bool breakNeeded = msg.empty() || msg.back() != '\n';
  if (Together* t = together) {
    auto it = std::find_if(t->pending_.begin(), t->pending_.end(),
                           [&](const Together::Pending& p) { return p.sink == sink_; });
    if (it == t->pending_.end()) it = t->pending_.insert(t->pending_.end(), {sink_, {}});
    // A write to a pipe stays whole only up to PIPE_BUF: lines of other tasks could land in
    // the middle of a longer one. So the lines leave in pieces of at most that, whole lines.
    const size_t length = prefix.size() + msg.size() + (breakNeeded ? 1 : 0);
    if (!it->lines.empty() && it->lines.size() + length > kTogetherBytes) {
      (*sink_)(it->lines);
      it->lines.clear();
    }
    it->lines.append(prefix).append(msg);
    if (breakNeeded) it->lines += '\n';
    return;
  }
  std::string line;
  line.reserve(prefix.size() + msg.size() + 1);
  line.append(prefix).append(msg);
  if (breakNeeded) line += '\n';
  (*sink_)(line);
}

Together::Together() : outer_(together) { together = this; }

Together::~Together() {
  together = outer_;
  for (const auto& p : pending_) (*p.sink)(p.lines);
  for (auto& f : then_) f();
}

void Together::afterLines(std::move_only_function<void()> then) {
  if (Together* t = together) {
    t->then_.push_back(std::move(then));
  } else {
    then();
  }
}

void writeAll(int fd, std::string_view s) {
  (void)sys::writeAll(fd, s);  // nowhere to report a failed log write
}

}  // namespace varno::log
