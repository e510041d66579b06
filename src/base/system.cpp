/*
 * Turns POSIX calls into owned descriptors, results with readable reasons, and signals handled by
 * ordinary code on a thread. Descriptor reads and writes retry on EINTR, and their failures are
 * worded through errnoText(). SignalWatch polls a signalfd beside an eventfd, so that stop() can
 * wake its thread without a signal arriving. StopSignals uses one such watch twice: begin() must
 * run first, serving() replaces the watch's callback or ends the watch, and waitForStop() comes
 * after that.
 */
#include "base/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>

namespace varno::sys {

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  // Cleared even when close fails, so the destructor cannot close a number the system may have
  // handed out again.
  fd_ = -1;
  return rc;
}

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && isUpper(s[0]) && !(s.size() > 1 && isUpper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error osError(std::string_view op, std::string_view path, int err) {
  Error e = errorf("{} {}: {}", op, path, errnoText(err));
  if (err == ENOENT) e.setKind("not_found");
  return e;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor: wait until it takes more, but not forever.
      pollfd p{fd, POLLOUT, 0};
      // Each partial write starts a fresh 10 s wait. If poll reports an error or hang-up instead
      // of room, the next write gives the real reason.
      if (::poll(&p, 1, 10000) > 0) continue;
      return fail(errorf("write: output not writable for 10s"));
    }
    // A write that takes 0 bytes sets no errno, so it is reported as EIO.
    return fail(errorf("write: {}", errnoText(n < 0 ? errno : EIO)));
  }
  return ok();
}

Result<std::string> readAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(osError("open", path, errno));
  return readAll(fd.get(), path);
}

Result<std::string> readAll(std::istream& in) {
  std::string out;
  char buf[16384];
  // A stream carries no error number, so errno is cleared here and a non-zero value after the loop
  // is taken as the cause.
  errno = 0;
  // A short last block makes read() fail yet still holds data, hence gcount(). Of 20000 bytes the
  // first read takes 16384 and the second 3616, which are appended before the break.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) {
    int err = errno;
    return fail(errorf("read /dev/stdin: {}", err != 0 ? errnoText(err) : "input/output error"));
  }
  return out;
}

std::optional<std::string> getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Status SignalWatch::start(const sigset_t& set, std::function<void(int)> onSignal) {
  // Started again after a stop(): the earlier descriptors go.
  stop();
  // stop() has joined the thread, so nothing polls these descriptors any more. A new eventfd is
  // needed because the old one stays readable once stop() has written to it.
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  sigFd_ = stopFd_ = -1;
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd_ < 0) return fail(errorf("signalfd: {}", errnoText(errno)));
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return fail(errorf("eventfd: {}", errnoText(errno)));
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return;
    }
    // Stop wins over a signal that came at the same time: the signal is not read and, being
    // blocked, stays pending for the next watch or sigwait().
    if (!(fds[0].revents & POLLIN) || (fds[1].revents & POLLIN)) return;
    signalfd_siginfo info{};
    if (::read(sigFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    onSignal(static_cast<int>(info.ssi_signo));
  });
  return ok();
}

// The join also waits for a callback that is already running, so this must not be called from the
// watch's own thread.
void SignalWatch::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
}

SignalWatch::~SignalWatch() {
  stop();
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status StopSignals::begin() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set_, nullptr); rc != 0) {
    return fail(errorf("blocking SIGINT and SIGTERM: {}", errnoText(rc)));
  }
  // Unblocking the signal in this thread alone is enough, because raise() targets the calling
  // thread. The fallback status is 130 for SIGINT (2) and 143 for SIGTERM (15).
  return watch_.start(set_, [](int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // in case the default action did not end the process
  });
}

Status StopSignals::serving(std::function<void()> onStop) {
  // A signal that arrives between the two steps stays pending for the next.
  watch_.stop();
  if (!onStop) return ok();  // waitForStop() takes it in the waiting thread
  watching_ = true;
  return watch_.start(set_, [this, onStop = std::move(onStop)](int) {
    onStop();
    // Set only after onStop() returns, so waitForStop() does not wake before it has finished. The
    // lock keeps a waiter from missing the change between its check and its sleep.
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  });
}

void StopSignals::end() { watch_.stop(); }

void StopSignals::waitForStop() {
  if (!watching_) {
    // Here the signal may also be one sent to this very thread.
    int sig = 0;
    while (::sigwait(&set_, &sig) != 0) {
    }
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace varno::sys
