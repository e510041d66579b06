// The slot table's JSON forms and the state file that carries assignments and the queue across
// restarts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/url.hpp"

namespace varno::dispatcher {

namespace {

struct PersistedState {
  std::map<std::string, RestoredSlot> slots;  // probeError unused: not in the file
  std::vector<QueuedWork> queue;
  std::vector<IssueHandOver> handOvers;  // in progress when the state was saved
  ReconcileMemory reconcile;             // the zero mark: no pass yet
};

json::Ordered queueJSON(const std::vector<QueuedWork>& queue) {
  // Made an array explicitly, so that an empty queue encodes as [] in queueAnswer.
  json::Ordered arr = json::Ordered::array();
  for (const auto& w : queue) arr.push_back(w.toJSON());
  return arr;
}

// A queue item as the state file keeps it: with the ids of its hand-overs, when it had any.
json::Ordered savedWorkJSON(const QueuedWork& w) {
  json::Ordered o = w.toJSON();
  if (!w.handOverIds.empty()) {
    json::Ordered ids = json::Ordered::object();
    for (const auto& [slot, id] : w.handOverIds) ids[slot] = id;
    o["hand_over_ids"] = std::move(ids);
  }
  if (!w.deliveryId.empty()) o["delivery_id"] = w.deliveryId;
  return o;
}

std::string_view originName(IssueHandOver::Origin o) {
  switch (o) {
    case IssueHandOver::Origin::kFreeSlot:
      return "free_slot";
    case IssueHandOver::Origin::kPrOwner:
      return "pr_owner";
    case IssueHandOver::Origin::kQueue:
      return "queue";
  }
  return "queue";
}

json::Ordered handOverJSON(const IssueHandOver& h) {
  json::Ordered o;
  o["slot"] = h.slot;
  o["id"] = h.id;
  o["origin"] = originName(h.origin);
  if (!h.candidates.empty()) o["candidates"] = h.candidates;
  o["item"] = savedWorkJSON(h.item);
  // Requests for the issue that came while it was being handed over, delivered after it.
  if (!h.followUps.empty()) {
    json::Ordered f = json::Ordered::array();
    for (const auto& w : h.followUps) f.push_back(savedWorkJSON(w));
    o["follow_ups"] = std::move(f);
  }
  return o;
}

std::string encodeState(const PersistedState& st) {
  json::Ordered slots = json::Ordered::object();
  for (const auto& [name, p] : st.slots) {
    json::Ordered o;
    o["status"] = p.status;
    if (p.assignedIssue != 0) o["assigned_issue"] = p.assignedIssue;
    if (!p.assignedRepo.empty()) o["assigned_repo"] = p.assignedRepo;
    o["assigned_at"] = timeutil::formatRFC3339(p.assignedAt);
    if (p.openedPR != 0) o["opened_pr"] = p.openedPR;
    // Written only once the features that keep them are in use, so that files stay as they were.
    if (!p.prBranch.empty()) o["opened_pr_branch"] = p.prBranch;
    if (p.workPR != 0) o["work_pr"] = p.workPR;
    if (p.ciFollowUps != 0) o["ci_followups"] = p.ciFollowUps;
    // A stop the slot has not taken yet, sent again after a restart under the same id.
    if (!p.stop.id.empty()) {
      json::Ordered stop;
      stop["id"] = p.stop.id;
      stop["issue"] = p.stop.issue;
      stop["repo"] = p.stop.repo;
      o["stop"] = std::move(stop);
    }
    slots[name] = std::move(o);
  }
  json::Ordered doc;
  doc["slots"] = std::move(slots);
  if (st.queue.empty()) {
    doc["queue"] = nullptr;
  } else {
    json::Ordered q = json::Ordered::array();
    for (const auto& w : st.queue) q.push_back(savedWorkJSON(w));
    doc["queue"] = std::move(q);
  }
  // Only while a hand-over is in progress, so that a file at rest keeps its two keys.
  if (!st.handOvers.empty()) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& h : st.handOvers) arr.push_back(handOverJSON(h));
    doc["hand_overs"] = std::move(arr);
  }
  // Only once a pass over the forge has run.
  if (!st.reconcile.mark.isZero()) {
    json::Ordered r;
    r["mark"] = timeutil::formatRFC3339(st.reconcile.mark);
    json::Ordered seen = json::Ordered::object();
    for (const auto& [id, at] : st.reconcile.seen)
      seen[std::to_string(id)] = timeutil::formatRFC3339(at);
    r["seen"] = std::move(seen);
    doc["reconcile"] = std::move(r);
  }
  return json::encode(doc, 2);
}

Result<QueuedWork> decodeQueuedWork(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  QueuedWork w;
  if (const auto* evt = json::member(v, "evt")) {
    auto e = events::WakeupEvent::fromJSON(*evt);
    if (!e) return fail(e.error());
    w.evt = std::move(*e);
  }
  if (auto st = json::getString(v, "intent", w.intent); !st) return fail(st.error());
  if (const auto* at = json::member(v, "queued_at"); at && !at->is_null()) {
    if (!at->is_string()) return fail(errorf("queued_at: expected an RFC 3339 time text"));
    auto t = timeutil::parseRFC3339(at->get<std::string>());
    if (!t) return fail(t.error());
    w.queuedAt = *t;
  }
  if (const auto* ids = json::member(v, "hand_over_ids"); ids && !ids->is_null()) {
    if (auto st = json::requireObject(*ids); !st) return fail(wrap("hand_over_ids", st.error()));
    for (const auto& [slot, id] : ids->items()) {
      if (!id.is_string()) return fail(errorf("hand_over_ids: expected texts"));
      w.handOverIds[slot] = id.get<std::string>();
    }
  }
  if (auto st = json::getString(v, "delivery_id", w.deliveryId); !st) return fail(st.error());
  return w;
}

Result<IssueHandOver> decodeHandOver(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  IssueHandOver h;
  std::string origin;
  if (auto st = json::getString(v, "slot", h.slot); !st) return fail(st.error());
  if (auto st = json::getString(v, "id", h.id); !st) return fail(st.error());
  if (auto st = json::getString(v, "origin", origin); !st) return fail(st.error());
  if (origin == "free_slot") {
    h.origin = IssueHandOver::Origin::kFreeSlot;
  } else if (origin == "pr_owner") {
    h.origin = IssueHandOver::Origin::kPrOwner;
  } else {
    h.origin = IssueHandOver::Origin::kQueue;
  }
  if (const auto* c = json::member(v, "candidates"); c && !c->is_null()) {
    if (!c->is_array()) return fail(errorf("candidates: expected an array"));
    for (const auto& name : *c) {
      if (!name.is_string()) return fail(errorf("candidates: expected texts"));
      h.candidates.push_back(name.get<std::string>());
    }
  }
  const auto* item = json::member(v, "item");
  if (!item) return fail(errorf("hand-over without its item"));
  auto w = decodeQueuedWork(*item);
  if (!w) return fail(w.error());
  h.item = std::move(*w);
  if (const auto* f = json::member(v, "follow_ups"); f && !f->is_null()) {
    if (!f->is_array()) return fail(errorf("follow_ups: expected an array"));
    for (const auto& item : *f) {
      auto fw = decodeQueuedWork(item);
      if (!fw) return fail(wrap("follow_ups", fw.error()));
      h.followUps.push_back(std::move(*fw));
    }
  }
  h.repo = h.item.evt.repo;
  h.issue = h.item.evt.issue;
  if (h.id.empty()) {
    if (auto it = h.item.handOverIds.find(h.slot); it != h.item.handOverIds.end())
      h.id = it->second;
  }
  return h;
}

Result<PersistedState> decodeState(std::string_view bytes) {
  auto doc = json::parseDocument(bytes);
  if (!doc) return fail(doc.error());
  if (auto st = json::requireObject(*doc); !st) return fail(st.error());
  PersistedState out;
  if (const auto* slots = json::member(*doc, "slots")) {
    if (auto st = json::requireObject(*slots); !st) return fail(st.error());
    for (const auto& [name, v] : slots->items()) {
      RestoredSlot p;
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
      if (auto st = json::getString(v, "opened_pr_branch", p.prBranch); !st) {
        return fail(st.error());
      }
      if (auto st = json::getInt64(v, "work_pr", p.workPR); !st) return fail(st.error());
      int64_t ciFollowUps = 0;
      if (auto st = json::getInt64(v, "ci_followups", ciFollowUps); !st) return fail(st.error());
      p.ciFollowUps = static_cast<int>(std::clamp<int64_t>(ciFollowUps, 0, 1 << 20));
      if (const auto* stop = json::member(v, "stop"); stop && !stop->is_null()) {
        if (auto st = json::requireObject(*stop); !st) return fail(wrap("stop", st.error()));
        if (auto st = json::getString(*stop, "id", p.stop.id); !st) return fail(st.error());
        if (auto st = json::getInt64(*stop, "issue", p.stop.issue); !st) return fail(st.error());
        if (auto st = json::getString(*stop, "repo", p.stop.repo); !st) return fail(st.error());
      }
      out.slots[name] = std::move(p);
    }
  }
  if (const auto* q = json::member(*doc, "queue"); q && !q->is_null()) {
    if (!q->is_array()) return fail(errorf("queue: expected an array"));
    for (const auto& item : *q) {
      auto w = decodeQueuedWork(item);
      if (!w) return fail(w.error());
      out.queue.push_back(std::move(*w));
    }
  }
  if (const auto* r = json::member(*doc, "reconcile"); r && !r->is_null()) {
    if (auto st = json::requireObject(*r); !st) return fail(wrap("reconcile", st.error()));
    auto timeOf = [](const json::Value& v) -> Result<timeutil::Time> {
      if (!v.is_string()) return fail(errorf("reconcile: expected an RFC 3339 time text"));
      return timeutil::parseRFC3339(v.get<std::string>());
    };
    if (const auto* mark = json::member(*r, "mark"); mark && !mark->is_null()) {
      auto t = timeOf(*mark);
      if (!t) return fail(t.error());
      out.reconcile.mark = *t;
    }
    if (const auto* seen = json::member(*r, "seen"); seen && !seen->is_null()) {
      if (auto st = json::requireObject(*seen); !st) return fail(wrap("reconcile", st.error()));
      for (const auto& [id, at] : seen->items()) {
        auto n = text::parseDecimal(id);
        auto t = timeOf(at);
        if (!n || !t) return fail(errorf("reconcile: a seen comment needs an id and a time"));
        out.reconcile.seen[*n] = *t;
      }
    }
  }
  if (const auto* hs = json::member(*doc, "hand_overs"); hs && !hs->is_null()) {
    if (!hs->is_array()) return fail(errorf("hand_overs: expected an array"));
    for (const auto& item : *hs) {
      auto h = decodeHandOver(item);
      if (!h) return fail(wrap("hand_overs", h.error()));
      out.handOvers.push_back(std::move(*h));
    }
  }
  return out;
}

// The hand-overs of the journal, in order; a line cut short by a crash, or one that does not
// decode, is no record.
std::vector<IssueHandOver> readJournal(const std::string& path) {
  std::vector<IssueHandOver> out;
  auto fd = fileutil::openOwnFileForReading(path);
  if (!fd) return out;
  auto bytes = sys::readAll(fd->get(), path);
  if (!bytes) return out;
  std::string_view rest = *bytes;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    auto doc = json::parseDocument(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (!doc) continue;
    if (auto h = decodeHandOver(*doc)) out.push_back(std::move(*h));
  }
  return out;
}

// The folder must take new files now: a dispatcher that cannot save would lose its queue at the
// next restart, so it had better not start. A probe file shows it; permission bits alone do not
// (root writes anywhere they allow, a read-only mount refuses everyone).
Status checkStateFolder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "state.json" has no parent path and means the current folder.
  if (dir.empty()) dir = ".";
  std::string probe = dir + "/.varno-state-probe-XXXXXX";
  // mkstemp replaces the X characters in place, so it needs the writable buffer, and probe
  // afterwards holds the real name to unlink.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return fail(
        errorf("state file {}: cannot create files in {}: {}", path, dir, sys::errnoText(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ok();
}

// "20261215T210405Z": the UTC time in a file name.
std::string fileTimeUTC() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The text takes 16 characters and a terminator, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string idLogPath(const std::string& stateFile) { return stateFile + ".ids"; }
std::string journalPath(const std::string& stateFile) { return stateFile + ".journal"; }
std::string commentKey(int64_t commentID) { return fmt::format("comment:{}", commentID); }

Status Dispatcher::openJournal() {
  const std::string path = journalPath(stateFile_);
  // The same care as for the state file: a regular file of our own, never through a link.
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return fail(errorf("state journal {}: {}", path, sys::errnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(errorf("state journal {}: not a regular file owned by this user", path));
  }
  journal_ = std::move(fd);
  return ok();
}

json::Ordered SlotState::toJSON() const {
  json::Ordered o;
  json::Ordered cfg;
  cfg["Name"] = config.name;
  cfg["URL"] = net::redactedURL(config.url);
  o["Config"] = std::move(cfg);
  o["status"] = status;
  if (assignedIssue != 0) o["assigned_issue"] = assignedIssue;
  if (!assignedRepo.empty()) o["assigned_repo"] = assignedRepo;
  o["assigned_at"] = timeutil::formatRFC3339(assignedAt);
  if (openedPR != 0) o["opened_pr"] = openedPR;
  // Whether the slot answered its last check or post, and when; left out before the first.
  if (!checkedAt.isZero()) {
    o["checked_at"] = timeutil::formatRFC3339(checkedAt);
    o["check_passed"] = checkPassed;
  }
  return o;
}

json::Ordered QueuedWork::toJSON() const {
  json::Ordered o;
  o["evt"] = evt.toJSON();
  o["intent"] = intent;
  if (!queuedAt.isZero()) o["queued_at"] = timeutil::formatRFC3339(queuedAt);
  return o;
}

std::string slotsAnswer(const std::map<std::string, SlotState>& slots, size_t queueLength) {
  json::Ordered doc;
  doc["queue_length"] = queueLength;
  json::Ordered m = json::Ordered::object();
  for (const auto& [name, s] : slots) m[name] = s.toJSON();
  doc["slots"] = std::move(m);
  return json::encode(doc);
}

std::string queueAnswer(const std::vector<QueuedWork>& queue) {
  return json::encode(queueJSON(queue));
}

// Blocks until the job has run. It must not be called on the executor's own thread, where the job
// would wait for the caller and the caller for the job.
void Dispatcher::save() {
  std::promise<void> done;
  auto saved = done.get_future();
  // Capturing the locals by reference holds because saved.get() below keeps them alive until the
  // promise is set.
  executor_.post([&] {
    saveNow();
    done.set_value();
  });
  saved.get();
}

void Dispatcher::saveNow() {
  if (stateFile_.empty()) return;
  PersistedState st;
  for (const auto& [name, s] : table_.slots) {
    st.slots[name] = RestoredSlot{.status = std::string(statusText(s.status)),
                                  .assignedIssue = s.assignedIssue,
                                  .assignedRepo = s.assignedRepo,
                                  .assignedAt = s.assignedAt,
                                  .openedPR = s.openedPR,
                                  .prBranch = s.prBranch,
                                  .workPR = s.workPR,
                                  .ciFollowUps = s.ciFollowUps,
                                  .stop = PendingStop{s.stop.repo, s.stop.issue, s.stop.id}};
  }
  st.queue = savedQueue(table_);
  for (const auto& h : table_.handOvers) {
    if (!h.stopped && !h.id.empty()) st.handOvers.push_back(h);
  }
  {
    std::lock_guard lock(reconcileMu_);
    st.reconcile = reconcile_;
  }
  // The ids behind what the state records reach the disk first: a machine that loses power
  // after the save must not take the relay's retry of a request the state already shows for a
  // new one.
  if (auto synced = deliveryGate_.sync(); !synced) {
    logger_.printf("dispatcher: save: syncing the delivery id log failed: {}",
                   esc(synced.error().message()));
  }
  std::string bytes;
  try {
    bytes = encodeState(st);
  } catch (const std::exception& e) {
    logger_.printf("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  if (auto w = fileutil::writeFileAtomic(stateFile_, bytes); !w) {
    logger_.printf("dispatcher: save: write failed: {}", esc(w.error().message()));
    return;
  }
  // What the journal held is in the state file now.
  if (journal_.valid() && ::ftruncate(journal_.get(), 0) != 0) {
    logger_.printf("dispatcher: save: emptying the journal failed: {}", sys::errnoText(errno));
  }
  // The requests the file now holds are on disk: their delivery ids go to the id log, which has
  // them before a later save drops the requests (that save syncs the log first).
  keepClaimsOf(table_);
}

void Dispatcher::keepClaims(const QueuedWork& w) {
  if (!w.deliveryId.empty()) {
    if (auto k = deliveryGate_.keep(w.deliveryId); !k) {
      logger_.printf("dispatcher: delivery {}: id not kept on disk: {}", w.deliveryId,
                     esc(k.error().message()));
    }
  }
  if (w.evt.commentID == 0) return;
  auto k = deliveryGate_.keep(commentKey(w.evt.commentID));
  if (!k) {
    logger_.printf("dispatcher: comment {}: id not kept on disk: {}", w.evt.commentID,
                   esc(k.error().message()));
  }
  // Remembered for the passes over the forge once it is on disk, not before: a pass after a
  // restart must not skip a comment whose request was lost with the process.
  if (!k || *k) {
    std::lock_guard lock(reconcileMu_);
    rememberComment(reconcile_, w.evt.commentID, timeutil::now());
  }
}

void Dispatcher::keepClaimsOf(const Table& t) {
  for (const auto& w : t.queue) keepClaims(w);
  for (const auto& h : t.handOvers) {
    keepClaims(h.item);
    for (const auto& w : h.followUps) keepClaims(w);
  }
}

void Dispatcher::claimRestored(const QueuedWork& w) {
  if (!w.deliveryId.empty()) (void)deliveryGate_.claim(w.deliveryId);
  if (w.evt.commentID == 0) return;
  (void)deliveryGate_.claimKey(commentKey(w.evt.commentID));
  std::lock_guard lock(reconcileMu_);
  rememberComment(reconcile_, w.evt.commentID, timeutil::now());
}

void Dispatcher::journalHandOver(const std::string& slot) {
  if (!journal_.valid()) return;
  for (const auto& h : table_.handOvers) {
    if (h.slot != slot) continue;
    // One line, one write(2), no fsync: a killed process loses nothing the kernel was given,
    // and the hand-over must not wait for a disk before the slot hears of it.
    std::string line = json::encode(handOverJSON(h));
    line += '\n';
    if (auto st = sys::writeAll(journal_.get(), line); !st) {
      logger_.printf("dispatcher: journal: write failed: {}", esc(st.error().message()));
      return;
    }
    // The journal line carries the delivery ids: the id log's lines may follow it.
    keepClaims(h.item);
    for (const auto& w : h.followUps) keepClaims(w);
    return;
  }
}

Status Dispatcher::load() {
  if (stateFile_.empty()) return ok();
  if (auto st = checkStateFolder(stateFile_); !st) return st;
  // The delivery ids acted on before a restart are not acted on after it.
  if (auto st = deliveryGate_.persistIn(idLogPath(stateFile_)); !st) return st;
  if (auto st = openJournal(); !st) return st;
  // The default path lies in a folder everyone may write to: a link or someone else's file
  // planted there is refused rather than read (and later replaced).
  auto fd = fileutil::openOwnFileForReading(stateFile_);
  // No state file yet: a first start, or one that died before its first save (the journal may
  // still hold a hand-over it had begun).
  Result<PersistedState> st = PersistedState{};
  if (!fd) {
    if (fd.error().is("not_own_file")) return fail(wrap("refusing state file", fd.error()));
    if (!fd.error().is("not_found")) {
      logger_.printf("dispatcher: load: read failed: {}", esc(fd.error().message()));
      return ok();
    }
  } else {
    auto bytes = sys::readAll(fd->get(), stateFile_);
    if (!bytes) {
      logger_.printf("dispatcher: load: read failed: {}", esc(bytes.error().message()));
      return ok();
    }
    st = decodeState(*bytes);
  }
  if (st) {
    std::lock_guard lock(reconcileMu_);
    reconcile_ = st->reconcile;
  }
  if (st) {
    // Hand-overs begun since the last save are in the journal, a later line for a slot
    // replacing an earlier one (and one in the state file). The requests of every line, the
    // state file's queue and its hand-overs were on disk before the process ended: their
    // delivery and comment ids are taken as acted on (a line may be all that has them).
    auto journaled = readJournal(journalPath(stateFile_));
    for (const auto& h : journaled) {
      claimRestored(h.item);
      for (const auto& w : h.followUps) claimRestored(w);
    }
    for (const auto& w : st->queue) claimRestored(w);
    for (const auto& h : st->handOvers) {
      claimRestored(h.item);
      for (const auto& w : h.followUps) claimRestored(w);
    }
    for (auto& h : journaled) {
      std::erase_if(st->handOvers, [&](const IssueHandOver& o) { return o.slot == h.slot; });
      st->handOvers.push_back(std::move(h));
    }
  }
  if (!st) {
    logger_.printf("dispatcher: load: unmarshal failed: {}", esc(st.error().message()));
    // Kept aside for whoever wants to see what went wrong, before the first save replaces it.
    std::string aside = stateFile_ + ".corrupt-" + fileTimeUTC();
    if (::rename(stateFile_.c_str(), aside.c_str()) != 0) {
      return fail(errorf("state file {}: cannot keep the undecodable file aside as {}: {}",
                         stateFile_, aside, sys::errnoText(errno)));
    }
    logger_.printf("dispatcher: load: kept the undecodable state file as {}", aside);
    return ok();
  }

  // Slots the file has busy must still answer as themselves to stay busy.
  std::map<std::string, RestoredSlot> restored;
  for (const auto& [name, p] : st->slots) {
    RestoredSlot r = p;
    if (auto cfg = configs_.find(name); cfg != configs_.end() && p.status == kStatusBusy) {
      if (auto check = effects_->probe(cfg->second); !check) r.probeError = check.error().message();
    }
    restored[name] = std::move(r);
  }
  Acks acks;
  decide(
      [&](Table t, const Context&) {
        return onRestore(std::move(t), restored, st->queue, st->handOvers);
      },
      acks);
  acknowledge(acks);
  return ok();
}

}  // namespace varno::dispatcher
