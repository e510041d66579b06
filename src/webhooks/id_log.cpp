/*
 * Keeps a ReplayGuard's claimed ids in a text file so that they outlast the process. open()
 * replays the file into the guard and rewrites it from what the guard then holds; after that
 * claimed() and released() append one line each, and sync() flushes them to the disk. The mutex
 * covers the descriptor and the line count, and must be held when a method ending in Locked is
 * called.
 */
#include "webhooks/id_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "webhooks/signature.hpp"

namespace varno::webhooks {

namespace {

int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An id as the log may carry it: no blank or line break, which separate its fields and lines.
bool loggable(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as blanks.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<IdLog>> IdLog::open(const std::string& path, ReplayGuard& guard,
                                           std::chrono::system_clock::time_point now) {
  std::unique_ptr<IdLog> log(new IdLog(path, guard));
  auto fd = fileutil::openOwnFileForReading(path);
  if (fd) {
    auto bytes = sys::readAll(fd->get(), path);
    if (!bytes) return fail(bytes.error());
    std::string_view rest = *bytes;
    const auto window = guard.window();
    // Only whole lines: a line cut short by a crash mid-write is no record.
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      auto fields = text::split(line, ' ');
      if (fields.size() == 3 && fields[0] == "c") {
        auto secs = text::parseDecimal(fields[1]);
        if (!secs || !loggable(fields[2])) continue;
        std::chrono::system_clock::time_point at{std::chrono::seconds(*secs)};
        // With a window of 300 s and now at second 1000, claims made from second 701 to 1300 are
        // kept; 700 has expired and 1301 lies too far ahead.
        if (at + window <= now || at > now + window) continue;
        guard.claim(fields[2], at);
      } else if (fields.size() == 2 && fields[0] == "r") {
        guard.release(fields[1]);
      }
    }
  } else if (!fd.error().is("not_found")) {
    return fail(fd.error());
  }
  std::lock_guard lock(log->mu_);
  // The rewrite also drops a cut-off last line, which the next append would otherwise run on from.
  if (auto st = log->rewriteLocked(); !st) return fail(st.error());
  return log;
}

Status IdLog::rewriteLocked() {
  std::string bytes;
  for (const auto& [at, id] : guard_.entries()) {
    bytes += fmt::format("c {} {}\n", secondsOf(at), id);
  }
  // The old descriptor must not outlive the replaced file. If the write or the open fails, fd_
  // stays empty and later appends return an error.
  fd_.reset();
  if (auto st = fileutil::writeFileAtomic(path_, bytes); !st) return st;
  sys::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(sys::osError("open", path_, errno));
  fd_ = std::move(fd);
  // Counts lines appended since the rewrite, not the entries just written.
  lines_ = 0;
  return ok();
}

Status IdLog::appendLocked(std::string_view line) {
  if (!fd_.valid()) return fail(errorf("{}: not open", path_));
  // Bounded like the memory: beyond twice its cap in lines the log is rewritten from it.
  if (lines_ >= 2 * guard_.cap()) {
    if (auto st = rewriteLocked(); !st) return st;
  }
  // One write(2) of a short line: appended whole, even beside another writer.
  if (auto st = sys::writeAll(fd_.get(), line); !st) return fail(wrapf(st.error(), "{}", path_));
  ++lines_;
  return ok();
}

Status IdLog::claimed(std::string_view id, std::chrono::system_clock::time_point at) {
  if (!loggable(id)) return ok();
  std::lock_guard lock(mu_);
  return appendLocked(fmt::format("c {} {}\n", secondsOf(at), id));
}

Status IdLog::released(std::string_view id) {
  // The same test as in claimed(): an id kept out there has no line to undo.
  if (!loggable(id)) return ok();
  std::lock_guard lock(mu_);
  return appendLocked(fmt::format("r {}\n", id));
}

Status IdLog::sync() {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return ok();
  if (::fdatasync(fd_.get()) != 0) return fail(sys::osError("sync", path_, errno));
  return ok();
}

size_t IdLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace varno::webhooks
