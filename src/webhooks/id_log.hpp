#pragma once
// The delivery ids a receiver acted on, kept on disk so that a restart remembers them.
//
// An append-only log beside the receiver's state: one line per claim ("c <unix seconds> <id>")
// and per release ("r <id>"), each written with one write(2) and no fsync. A process that dies,
// however, loses nothing: the kernel has every line it was given. A machine that loses power may
// lose the last lines written since the receiver's last sync(), and a delivery replayed after such
// a crash may then be acted on again; the dispatcher syncs the log before each save of its state,
// so whatever its state file records, the ids behind it are on disk too. An fsync per id would
// put a disk flush on the path of every delivery, most of which are plain comments that change
// nothing.
//
// At start the log is replayed (ids within the memory's window, releases applied, a torn last
// line ignored) and rewritten with the live entries through the atomic writer; it is rewritten
// the same way once it holds more than twice the memory's cap in lines, so it stays bounded by the
// memory's bounds (an hour, 100,000 ids).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/system.hpp"

namespace varno::webhooks {

class ReplayGuard;

class IdLog {
 public:
  // Replays `path` (missing: an empty memory) into `guard`, rewrites it and opens it for
  // appending. Fails when the file is not this user's own regular file or cannot be written.
  static Result<std::unique_ptr<IdLog>> open(const std::string& path, ReplayGuard& guard,
                                             std::chrono::system_clock::time_point now);

  // Each fails when its line could not be written; the memory in the process keeps the id
  // either way.
  Status claimed(std::string_view id, std::chrono::system_clock::time_point at);
  Status released(std::string_view id);
  // Forces what was appended to disk.
  Status sync();
  // Lines appended since the last rewrite.
  size_t lines() const;

  IdLog(const IdLog&) = delete;
  IdLog& operator=(const IdLog&) = delete;

 private:
  IdLog(std::string path, ReplayGuard& guard) : path_(std::move(path)), guard_(guard) {}
  Status rewriteLocked();
  Status appendLocked(std::string_view line);

  std::string path_;
  ReplayGuard& guard_;
  mutable std::mutex mu_;
  sys::Fd fd_;
  size_t lines_ = 0;
};

}  // namespace varno::webhooks
