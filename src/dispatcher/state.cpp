// The slot table's JSON forms and the state file that carries assignments and the queue across
// restarts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"

namespace varno::dispatcher {

namespace {

// A failed system call as "op path: reason", reason in lower case like the other error texts.
Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return errorf("{} {}: {}", op, path, reason);
}

Status writeAllFd(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Writes the temporary file and forces it to disk before it may replace the old state.
Status writeSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(osError("open", path, errno));
  auto st = writeAllFd(fd, path, data);
  if (st && ::fsync(fd) != 0) st = fail(osError("sync", path, errno));
  if (::close(fd) != 0 && st) st = fail(osError("close", path, errno));
  return st;
}

// Makes the rename itself durable.
Status syncFolder(const std::string& file) {
  auto dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", dir, errno));
  Status st = ok();
  if (::fsync(fd) != 0) st = fail(osError("sync", dir, errno));
  ::close(fd);
  return st;
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    auto e = osError("open", path, err);
    if (err == ENOENT) e.setKind("not_found");
    return fail(std::move(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct persistedSlot {
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  timeutil::Time assignedAt;
  int64_t openedPR = 0;
};

struct dispatcherState {
  std::map<std::string, persistedSlot> slots;
  std::vector<queuedWork> queue;
};

json::Ordered queueJSON(const std::vector<queuedWork>& queue) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& w : queue) arr.push_back(w.toJSON());
  return arr;
}

std::string encodeState(const dispatcherState& st) {
  json::Ordered slots = json::Ordered::object();
  for (const auto& [name, p] : st.slots) {
    json::Ordered o;
    o["status"] = p.status;
    if (p.assignedIssue != 0) o["assigned_issue"] = p.assignedIssue;
    if (!p.assignedRepo.empty()) o["assigned_repo"] = p.assignedRepo;
    o["assigned_at"] = timeutil::formatRFC3339(p.assignedAt);
    if (p.openedPR != 0) o["opened_pr"] = p.openedPR;
    slots[name] = std::move(o);
  }
  json::Ordered doc;
  doc["slots"] = std::move(slots);
  doc["queue"] = st.queue.empty() ? json::Ordered(nullptr) : queueJSON(st.queue);
  return json::encode(doc, 2);
}

Result<queuedWork> decodeQueuedWork(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  queuedWork w;
  if (const auto* evt = json::member(v, "evt")) {
    auto e = events::wakeupEvent::fromJSON(*evt);
    if (!e) return fail(e.error());
    w.Evt = std::move(*e);
  }
  if (auto st = json::getString(v, "intent", w.Intent); !st) return fail(st.error());
  return w;
}

Result<dispatcherState> decodeState(std::string_view bytes) {
  auto doc = json::parseDocument(bytes);
  if (!doc) return fail(doc.error());
  if (auto st = json::requireObject(*doc); !st) return fail(st.error());
  dispatcherState out;
  if (const auto* slots = json::member(*doc, "slots")) {
    if (auto st = json::requireObject(*slots); !st) return fail(st.error());
    for (const auto& [name, v] : slots->items()) {
      persistedSlot p;
      if (v.is_null()) {
        out.slots[name] = p;
        continue;
      }
      if (auto st = json::requireObject(v); !st) return fail(st.error());
      if (auto st = json::getString(v, "status", p.status); !st) return fail(st.error());
      if (auto st = json::getInt64(v, "assigned_issue", p.assignedIssue); !st) {
        return fail(st.error());
      }
      if (auto st = json::getString(v, "assigned_repo", p.assignedRepo); !st) {
        return fail(st.error());
      }
      std::string at;
      if (const auto* a = json::member(v, "assigned_at")) {
        if (!a->is_string()) return fail(errorf("assigned_at: expected an RFC 3339 time text"));
        auto t = timeutil::parseRFC3339(a->get<std::string>());
        if (!t) return fail(t.error());
        p.assignedAt = *t;
      }
      if (auto st = json::getInt64(v, "opened_pr", p.openedPR); !st) return fail(st.error());
      out.slots[name] = std::move(p);
    }
  }
  if (const auto* q = json::member(*doc, "queue")) {
    if (!q->is_array()) return fail(errorf("queue: expected an array"));
    for (const auto& item : *q) {
      auto w = decodeQueuedWork(item);
      if (!w) return fail(w.error());
      out.queue.push_back(std::move(*w));
    }
  }
  return out;
}

}  // namespace

json::Ordered slotState::toJSON() const {
  json::Ordered o;
  json::Ordered cfg;
  cfg["Name"] = Config.Name;
  cfg["URL"] = Config.URL;
  o["Config"] = std::move(cfg);
  o["status"] = Status;
  if (AssignedIssue != 0) o["assigned_issue"] = AssignedIssue;
  if (!AssignedRepo.empty()) o["assigned_repo"] = AssignedRepo;
  o["assigned_at"] = timeutil::formatRFC3339(AssignedAt);
  if (OpenedPR != 0) o["opened_pr"] = OpenedPR;
  return o;
}

json::Ordered queuedWork::toJSON() const {
  json::Ordered o;
  o["evt"] = Evt.toJSON();
  o["intent"] = Intent;
  return o;
}

std::string slotsAnswer(const std::map<std::string, slotState>& slots, size_t queueLength) {
  json::Ordered doc;
  doc["queue_length"] = queueLength;
  json::Ordered m = json::Ordered::object();
  for (const auto& [name, s] : slots) m[name] = s.toJSON();
  doc["slots"] = std::move(m);
  return json::encode(doc);
}

std::string queueAnswer(const std::vector<queuedWork>& queue) {
  return json::encode(queueJSON(queue));
}

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  // The copy is taken under saveMu, so a save that finishes later never writes older state.
  std::lock_guard saveLock(saveMu_);
  dispatcherState st;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_) {
      st.slots[name] =
          persistedSlot{s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR};
    }
    st.queue = queue_;
  }
  std::string bytes;
  try {
    bytes = encodeState(st);
  } catch (const std::exception& e) {
    logger_.printf("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  std::string tmp = stateFile_ + ".tmp";
  if (auto w = writeSynced(tmp, bytes); !w) {
    logger_.printf("dispatcher: save: write failed: {}", w.error().message());
    return;
  }
  if (std::rename(tmp.c_str(), stateFile_.c_str()) != 0) {
    logger_.printf("dispatcher: save: rename failed: {}",
                   osError("rename", tmp + " " + stateFile_, errno).message());
    return;
  }
  if (auto s = syncFolder(stateFile_); !s) {
    logger_.printf("dispatcher: save: sync failed: {}", s.error().message());
  }
}

void Dispatcher::load() {
  if (stateFile_.empty()) return;
  auto bytes = readWhole(stateFile_);
  if (!bytes) {
    if (bytes.error().is("not_found")) return;
    logger_.printf("dispatcher: load: read failed: {}", bytes.error().message());
    return;
  }
  auto st = decodeState(*bytes);
  if (!st) {
    logger_.printf("dispatcher: load: unmarshal failed: {}", st.error().message());
    return;
  }

  std::unique_lock lock(mu_);
  for (const auto& [name, p] : st->slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logger_.printf("dispatcher: load: ignoring state for unknown slot {}", text::quote(name));
      continue;
    }
    it->second.OpenedPR = p.openedPR;
    if (p.status != kStatusBusy) continue;
    SlotConfig cfg = it->second.Config;
    lock.unlock();
    auto check = verifySlotIdentity(client_, cfg);
    lock.lock();
    slotState& s = slots_.at(name);
    if (!check) {
      logger_.printf(
          "dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — "
          "marking free",
          name, p.assignedIssue, check.error().message());
      continue;
    }
    s.Status = kStatusBusy;
    s.AssignedIssue = p.assignedIssue;
    s.AssignedRepo = p.assignedRepo;
    s.AssignedAt = p.assignedAt;
    logger_.printf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
                   p.assignedIssue, p.assignedRepo);
  }
  if (!st->queue.empty()) {
    queue_.insert(queue_.end(), st->queue.begin(), st->queue.end());
    logger_.printf("dispatcher: load: restored {} queued items", st->queue.size());
  }
}

}  // namespace varno::dispatcher
