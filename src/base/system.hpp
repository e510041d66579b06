#pragma once
// The program's one home for small operating-system helpers: descriptors, system error texts,
// whole-file reads and the environment. The atomic writer for state files is beside it, in
// base/atomic_file.hpp.
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace varno::sys {

// Closes a descriptor once, whatever path leaves the scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close(2)'s result (a delayed write error shows up here).
  int close();

 private:
  int fd_ = -1;
};

// A system error number as the program's messages write it: strerror's text with its first
// letter in lower case ("no such file or directory"), an acronym kept ("RPC struct is bad").
std::string errnoText(int err);

// "op path: reason"; error kind "not_found" for ENOENT.
Error osError(std::string_view op, std::string_view path, int err);

// Writes all of `data`. A non-blocking descriptor that takes nothing for 10 s fails with
// "write: output not writable for 10s"; other failures give "write: <reason>".
Status writeAll(int fd, std::string_view data);

// The rest of an open descriptor; `path` names it in errors ("read path: reason").
Result<std::string> readAll(int fd, std::string_view path);
// A whole file ("open path: ...", "read path: ...").
Result<std::string> readFile(const std::string& path);
// A stream to its end, exactly as read; a failure gives "read /dev/stdin: <reason>".
Result<std::string> readAll(std::istream& in);

// An environment variable of this process; nullopt when unset or empty, so that `NAME= cmd`
// means the same as leaving it out.
std::optional<std::string> getenv(std::string_view name);

// Waits on its own thread for the first of `set`'s signals, which the caller has blocked in
// every thread, and calls onSignal with its number once; stop() (or the destructor) ends the
// wait without calling it.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  Status start(const sigset_t& set, std::function<void(int)> onSignal);
  void stop();

 private:
  int sigFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

// SIGINT and SIGTERM for a long-running role. begin() blocks them in the calling thread, and so
// in every thread started after it. Until serving(), a signal ends the process at once with its
// own default action: start-up waits on slots and on the relay, and nothing it did needs
// undoing. From serving() on, the first signal ends waitForStop() (which waits for it in the
// calling thread) or, given onStop, calls it once on a task of its own; later signals stay
// blocked and have no effect, since the process ends soon after the first.
class StopSignals {
 public:
  Status begin();
  Status serving(std::function<void()> onStop = {});
  void waitForStop();
  // Waits for an onStop that a signal started and ends the watch: called before whatever onStop
  // touches goes away, since the role's own wait may end while onStop is still running.
  void end();

 private:
  sigset_t set_{};
  SignalWatch watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool watching_ = false;
};

}  // namespace varno::sys
