#pragma once
// The dispatcher's logger: "YYYY/MM/DD HH:MM:SS " (local time) and the message, one write(2) per
// line (or per group of lines, see Together), to standard error or to a file descriptor / sink
// that tests choose.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varno::log {

class Together;

class Logger {
 public:
  // Gets whole lines, each ending in '\n': one, or those of a Together.
  using Sink = std::function<void(std::string_view lines)>;
  Logger();  // to standard error
  explicit Logger(Sink sink);
  void print(std::string_view msg);  // adds the time prefix and a line break if missing
  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  friend class Together;
  std::shared_ptr<const Sink> sink_;  // shared by the copies, which a Together tells apart by it
};

// While one lives, the lines its thread logs wait, and leave when it ends: each logger's lines
// in one write, or in writes of whole lines of at most PIPE_BUF bytes (what a pipe keeps whole
// among other writers). For a task that logs a line for each of many things it finished at once
// (the relay answering a commit's webhooks), so that a group costs a write, not one a line.
class Together {
 public:
  Together();
  ~Together();
  Together(const Together&) = delete;
  Together& operator=(const Together&) = delete;

  // Runs `then` once the lines logged so far on this thread have left: at the end of the
  // Together in force, or at once without one. For what must not overtake its log line (an
  // answer whose client may look for the line next).
  static void afterLines(std::move_only_function<void()> then);

 private:
  friend class Logger;
  struct Pending {
    std::shared_ptr<const Logger::Sink> sink;
    std::string lines;
  };
  std::vector<Pending> pending_;
  std::vector<std::move_only_function<void()>> then_;
  Together* outer_;
};

// Writes all of s to fd with as few write(2) calls as the kernel allows (one for a short line).
void writeAll(int fd, std::string_view s);

}  // namespace varno::log
