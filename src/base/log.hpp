#pragma once
// The dispatcher's logger: "YYYY/MM/DD HH:MM:SS " (local time) and the message, one write(2) per
// line, to standard error or to a file descriptor / sink that tests choose.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace varno::log {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // gets the whole line with '\n'
  Logger();                                                 // to standard error
  explicit Logger(Sink sink);
  void print(std::string_view msg);  // adds the time prefix and a line break if missing
  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
};

// Writes all of s to fd with as few write(2) calls as the kernel allows (one for a short line).
void writeAll(int fd, std::string_view s);

}  // namespace varno::log
