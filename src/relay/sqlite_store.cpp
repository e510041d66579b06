/*
 * Keeps the relay's registrations, accepted body keys, webhooks, deliveries and leases in one
 * SQLite database, on disk or, for an empty path, in memory. open() vets the file, then init()
 * checks its integrity, migrates the schema and counts the waiting deliveries into waiting_. From
 * then on commit() takes a batch through one transaction and expire() sweeps old rows through
 * another; both change waiting_ after COMMIT, so a rollback leaves it matching the tables. mu_
 * serialises use of the connection and its cached statements, while flush() has a lock of its own
 * so that syncing the log does not hold up commits.
 */
#include "relay/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/system.hpp"

namespace varno::relay {

namespace {

int64_t millis(TimePoint t) { return toMillis(t); }

// Schema 1. Times are Unix milliseconds. A delivery is one webhook for one target; its body is
// kept once per webhook. Order within a target is the order of seq.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS registrations(
  repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL, url TEXT NOT NULL,
  renewed_at INTEGER NOT NULL, parked_until INTEGER,
  PRIMARY KEY(repo, issue, branch, url)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS accepted(n INTEGER PRIMARY KEY, key INTEGER NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS accepted_at ON accepted(at);
CREATE TABLE IF NOT EXISTS webhooks(
  wid INTEGER PRIMARY KEY, id TEXT NOT NULL, event TEXT NOT NULL, repo TEXT NOT NULL,
  issue INTEGER NOT NULL, body BLOB NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(
  seq INTEGER PRIMARY KEY, wid INTEGER NOT NULL, target TEXT NOT NULL, status INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, last_status INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '', next_attempt_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL, queued_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS deliveries_queue ON deliveries(target, status, seq);
CREATE INDEX IF NOT EXISTS deliveries_webhook ON deliveries(wid);
CREATE INDEX IF NOT EXISTS deliveries_done ON deliveries(status, updated_at);
CREATE TABLE IF NOT EXISTS dead_counts(target TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS leases(
  target TEXT PRIMARY KEY, owner TEXT NOT NULL, until INTEGER NOT NULL) WITHOUT ROWID;
PRAGMA user_version = 2;
)";

// From schema 1, whose keyed look-ups cost every commit a page per webhook: the memory of
// accepted bodies was keyed by the body's key and the webhooks indexed by their id, both
// random, so that each webhook dirtied two pages of its own (8 KiB to the log). Now every write
// of a commit lands at the end of its table: the relay's own memory tells repeats (the store's
// rows bring it back after a restart), and looking webhooks up by id (a redelivery) reads the
// table once.
constexpr const char* kFromSchema1 = R"(
CREATE TABLE accepted2(n INTEGER PRIMARY KEY, key INTEGER NOT NULL, at INTEGER NOT NULL);
INSERT INTO accepted2(key, at) SELECT key, at FROM accepted ORDER BY at;
DROP TABLE accepted;
ALTER TABLE accepted2 RENAME TO accepted;
CREATE INDEX accepted_at ON accepted(at);
DROP INDEX IF EXISTS webhooks_id;
PRAGMA user_version = 2;
)";
// Must equal the user_version that both scripts above set. A new schema needs a branch in
// migrate() for the version it replaces, because migrate() accepts a version it has no branch for
// as up to date.
constexpr int kSchemaVersion = 2;

// A companion file of the store (its -wal or -shm) may be missing; one that is there must be
// our own regular file, like the store itself.
Status checkCompanion(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link shows up as a link and fails the regular-file
  // test below instead of passing as the file it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(errorf("stat {}: {}", path, sys::errnoText(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(errorf("refusing store: {} is not a regular file owned by this user", path));
  }
  return ok();
}

// The store holds every listener's address and every event's text: ours alone. A link, another
// user's file, a FIFO or a folder at the path is refused, never opened or replaced.
Status prepareFile(const std::string& path) {
  auto fd = fileutil::openOwnFileForReading(path);
  if (!fd && fd.error().is("not_found")) {
    // The file is made here and not by SQLite so that it starts with mode 0600; init() opens
    // without SQLITE_OPEN_CREATE and relies on it being there. O_EXCL makes the call fail if
    // something has appeared at the path since the look above.
    int made = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return fail(errorf("creating store {}: {}", path, sys::errnoText(errno)));
    ::close(made);
  } else if (!fd && fd.error().is("not_own_file")) {
    return fail(wrap("refusing store", fd.error()));
  } else if (!fd) {
    return fail(wrapf(fd.error(), "opening store {}", path));
  } else {
    // An existing file loses its group and other permissions: 0640 & 0700 leaves 0600. Working on
    // the open descriptor changes the very file that was checked, even if the path is renamed
    // meanwhile.
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0 &&
        ::fchmod(fd->get(), st.st_mode & 0700) != 0) {
      return fail(errorf("chmod {}: {}", path, sys::errnoText(errno)));
    }
  }
  // SQLite derives these names from the store's path and reads recovery data from them on opening,
  // so they are held to the same ownership rule before it runs.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto st = checkCompanion(path + suffix); !st) return st;
  }
  return ok();
}

}  // namespace

// A prepared statement in use: bound on the way in, reset on the way out.
class SqliteStore::Stmt {
 public:
  // Borrows the statement: prepare()'s cache, or deliveries() for its own one, finalizes it. Since
  // a cached text has a single handle, two live Stmt objects on the same SQL would reset each
  // other, which is why callers end one in a block before the next begins.
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  // The reset lets go of the read position and any lock the statement holds, and clearing the
  // bindings drops pointers that bindKept took into the caller's memory. Without it the next user
  // of the cached handle would start in the middle of the old run.
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // n_ counts the placeholders bound so far and SQLite numbers them from 1, so the order of the
  // bind calls must be the order of the question marks in the SQL.
  Stmt& bind(int64_t v) {
    sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary may be passed.
  Stmt& bind(std::string_view v) {
    sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(std::string_view v) {
    sqlite3_bind_blob(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Text that outlives the statement's use (it is reset before the text goes): not copied.
  Stmt& bindKept(std::string_view v) {
    sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bindKeptBlob(std::string_view v) {
    sqlite3_bind_blob(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bindNull() {
    sqlite3_bind_null(s_, ++n_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  // A NULL column reads as 0 here, so a column that may be NULL, such as parked_until, has to be
  // asked through null() first.
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  bool null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // Serves text and blobs alike. The length comes from SQLite and not from a terminator, so a
  // webhook body with zero bytes in it comes back whole; a null pointer, which SQLite gives for
  // NULL or an empty blob, becomes an empty string.
  std::string str(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_;
  int n_ = 0;
};

SqliteStore::SqliteStore(std::string path, Limits limits)
    : path_(std::move(path)), limits_(limits) {}

// The statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any of
// them is unfinalized, and the connection would leak. The null and negative checks matter because
// a store whose init() failed is destroyed here too.
SqliteStore::~SqliteStore() {
  if (walFd_ >= 0) ::close(walFd_);
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

// Takes the message of the connection's latest failure, so it has to be called before another
// SQLite call on db_ replaces that message. The kind lets callers tell an unavailable store from
// other errors.
Error SqliteStore::error(std::string_view what) const {
  Error e = errorf("store {}: {}: {}", path_, what, db_ ? sqlite3_errmsg(db_) : "not open");
  e.setKind(std::string(kErrStoreUnavailable));
  return e;
}

// Runs one or more statements separated by semicolons and stops at the first that fails. It opens
// no transaction and takes no lock: the caller holds mu_, or is init(), which runs before anyone
// else has the store.
Status SqliteStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    // The text was allocated by SQLite and has to go back through its own free; it was copied into
    // a string just before. A null pointer is accepted.
    sqlite3_free(msg);
    Error e = errorf("store {}: {}", path_, text);
    e.setKind(std::string(kErrStoreUnavailable));
    return fail(std::move(e));
  }
  return ok();
}

// Compiles a statement on first use and returns the same handle afterwards. The handle stays the
// store's, to be finalized in the destructor, so callers wrap it in a Stmt and do not finalize it.
// Needs mu_ for the map as well as for the connection.
Result<sqlite3_stmt*> SqliteStore::prepare(const char* sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return fail(error("preparing a statement"));
  }
  stmts_.emplace(sql, s);
  return s;
}

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, Limits limits) {
  // SQLite counts its memory under a lock of its own, on every allocation: a lock taken and
  // given a few dozen times per webhook, for figures nothing reads. Set before its first use;
  // too late (another part of the process used SQLite first) it stays on, and costs only time.
  static std::once_flag quiet;
  std::call_once(quiet, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (!path.empty()) {
    if (auto st = prepareFile(path); !st) return fail(st.error());
  }
  // Owned from here on, so a failing init() still closes the connection and finalizes what it
  // prepared.
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, limits));
  if (auto st = store->init(); !st) return fail(st.error());
  return store;
}

Status SqliteStore::init() {
  // NOMUTEX leaves the connection without a lock of its own, so mu_ has to cover its use. There is
  // no CREATE flag: a file that vanished after prepareFile() is an error and not a new, empty
  // store.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (path_.empty()) flags |= SQLITE_OPEN_MEMORY;
  if (sqlite3_open_v2(path_.empty() ? ":memory:" : path_.c_str(), &db_, flags, nullptr) !=
      SQLITE_OK) {
    return fail(errorf("opening store {}: {}", path_, db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }
  // Another connection holding the database's lock is waited for up to 5 seconds before a
  // statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_extended_result_codes(db_, 1);
  // A damaged store is refused, never made afresh: it holds webhooks the forge was told were
  // taken.
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) {
      std::string why = sqlite3_errmsg(db_);
      return fail(errorf(
          "store {} is not a SQLite database or is damaged ({}); move it aside to start with an "
          "empty store",
          path_, why));
    }
    std::string problems;
    int rc;
    // quick_check yields the single row "ok" for a sound database and otherwise one row per
    // problem. The problems are joined with "; ", so two of them read "first; second".
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      std::string line = t ? t : "";
      if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
    }
    // The message is copied before finalize because it lives in the connection, where later calls
    // may overwrite it. A loop that ended in anything but SQLITE_DONE means the check itself could
    // not finish, which is told apart from a check that found problems.
    std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
      return fail(errorf(
          "store {} is not a SQLite database or is damaged ({}); move it aside to start with an "
          "empty store",
          path_, why));
    }
    if (!problems.empty()) {
      return fail(errorf(
          "store {} failed its integrity check: {}; move it aside to start with an empty store",
          path_, problems));
    }
  }
  // Must come before BEGIN, since SQLite does not change the journal mode or the sync level inside
  // a transaction. FULL syncs the log at each commit; commit() may lower it later for batches that
  // are not durable.
  if (auto st = exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !st) return st;
  // IMMEDIATE takes the write lock before the version is read, so two processes opening the same
  // old store cannot both find version 1 and migrate it twice.
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  // user_version is part of the transaction like the tables, so a script that fails halfway is
  // undone together with its version and the next start tries again from the same state.
  auto made = migrate();
  if (!made) {
    (void)exec("ROLLBACK");
    return made;
  }
  if (auto st = exec("COMMIT"); !st) return st;
  // Status 0 is a waiting delivery. These counts are built once here and then kept up by commit()
  // and expire(), so that bounding a queue does not need a COUNT for each batch.
  auto s = prepare("SELECT target, COUNT(*) FROM deliveries WHERE status = 0 GROUP BY target");
  if (!s) return fail(s.error());
  Stmt q(*s);
  while (q.step() == SQLITE_ROW) waiting_[q.str(0)] = q.i64(1);
  return ok();
}

Status SqliteStore::migrate() {
  auto s = prepare("PRAGMA user_version");
  if (!s) return fail(s.error());
  int64_t version = 0;
  {
    // The block resets the version query before a script runs, so that no reading statement is
    // still open while tables are dropped and renamed.
    Stmt q(*s);
    if (q.step() != SQLITE_ROW) return fail(error("reading the schema's version"));
    version = q.i64(0);
  }
  // A schema this code does not know is refused before anything is written to it.
  if (version > kSchemaVersion) {
    return fail(errorf("store {} was made by a newer varno (schema {}; this one knows {})", path_,
                       version, kSchemaVersion));
  }
  if (version == 1) return exec(kFromSchema1);
  // A file that was just created reports version 0 and gets the present schema in one go, without
  // passing through version 1.
  if (version == 0) return exec(kSchema);
  return ok();
}

// A key that is not there gives an empty string and no error, so callers cannot tell it from a key
// stored with an empty value.
Result<std::string> SqliteStore::meta(const std::string& key) {
  std::lock_guard lock(mu_);
  auto s = prepare("SELECT value FROM meta WHERE key = ?");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(key);
  int rc = q.step();
  if (rc == SQLITE_ROW) return q.str(0);
  if (rc != SQLITE_DONE) return fail(error("reading meta"));
  return std::string();
}

Status SqliteStore::setMeta(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  auto s = prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(key).bind(value);
  if (q.step() != SQLITE_DONE) return fail(error("writing meta"));
  return ok();
}

Result<std::vector<StoredRegistration>> SqliteStore::registrations() {
  std::lock_guard lock(mu_);
  auto s = prepare(
      "SELECT repo, issue, branch, url, renewed_at, parked_until FROM registrations "
      "ORDER BY repo, issue, branch, url");
  if (!s) return fail(s.error());
  Stmt q(*s);
  std::vector<StoredRegistration> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    StoredRegistration r;
    r.reg.repo = q.str(0);
    r.reg.issue = q.i64(1);
    r.reg.branch = q.str(2);
    r.reg.url = q.str(3);
    r.renewedAt = fromMillis(q.i64(4));
    // parkedUntil stays unset for a NULL, which marks a live registration; a value marks one that
    // was removed and is being held until that time.
    if (!q.null(5)) r.parkedUntil = fromMillis(q.i64(5));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return fail(error("reading registrations"));
  return out;
}

// The row is identified by repo, issue, branch and url together, so saving the same four again
// overwrites renewed_at and parked_until. Saving without parkedUntil therefore also ends a
// parking.
Status SqliteStore::putRegistration(const StoredRegistration& r) {
  std::lock_guard lock(mu_);
  auto s = prepare(
      "INSERT OR REPLACE INTO registrations(repo, issue, branch, url, renewed_at, parked_until) "
      "VALUES(?, ?, ?, ?, ?, ?)");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(r.reg.repo).bind(r.reg.issue).bind(r.reg.branch).bind(r.reg.url).bind(millis(r.renewedAt));
  if (r.parkedUntil) {
    q.bind(millis(*r.parkedUntil));
  } else {
    q.bindNull();
  }
  if (q.step() != SQLITE_DONE) return fail(error("saving a registration"));
  return ok();
}

// With parkUntil the row stays and is marked, which keeps the target's waiting deliveries alive
// until expire() finds the time passed; without it the row is deleted at once. Neither form
// touches the deliveries, and a registration that is not there counts as success.
Status SqliteStore::removeRegistration(const events::AgentRegistration& reg,
                                       std::optional<TimePoint> parkUntil) {
  std::lock_guard lock(mu_);
  auto s = parkUntil ? prepare(
                           "UPDATE registrations SET parked_until = ? WHERE repo = ? AND issue = ? "
                           "AND branch = ? AND url = ?")
                     : prepare(
                           "DELETE FROM registrations WHERE repo = ? AND issue = ? AND branch = ? "
                           "AND url = ?");
  if (!s) return fail(s.error());
  Stmt q(*s);
  // The UPDATE has its time in the first placeholder, ahead of the four key columns that both
  // statements share.
  if (parkUntil) q.bind(millis(*parkUntil));
  q.bind(reg.repo).bind(reg.issue).bind(reg.branch).bind(reg.url);
  if (q.step() != SQLITE_DONE) return fail(error("removing a registration"));
  return ok();
}

Result<std::vector<std::pair<uint64_t, TimePoint>>> SqliteStore::acceptedSince(TimePoint since) {
  std::lock_guard lock(mu_);
  auto s = prepare("SELECT key, at FROM accepted WHERE at >= ? ORDER BY at");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(millis(since));
  std::vector<std::pair<uint64_t, TimePoint>> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    // SQLite integers are signed, so keys are stored through a cast to int64_t and cast back here.
    // A key with all 64 bits set is kept as -1 and returns unchanged.
    out.emplace_back(static_cast<uint64_t>(q.i64(0)), fromMillis(q.i64(1)));
  }
  if (rc != SQLITE_DONE) return fail(error("reading accepted bodies"));
  return out;
}

// Adds to a running total per target, creating the row on the first dead letter. The total is
// separate from the delivery rows: redelivering or expiring a dead letter does not lower it. It
// runs inside the caller's transaction, so a rollback takes the count back too.
Status SqliteStore::addDead(const std::string& target, int64_t n) {
  if (n <= 0) return ok();
  auto s = prepare(
      "INSERT INTO dead_counts(target, n) VALUES(?, ?) "
      "ON CONFLICT(target) DO UPDATE SET n = n + excluded.n");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(target).bind(n);
  if (q.step() != SQLITE_DONE) return fail(error("counting dead letters"));
  return ok();
}

// Does the work of commit() inside its transaction and under mu_. Webhooks go first, then
// outcomes, then redeliveries, and the queue bound last, once waitingDelta holds the batch's whole
// change per target. waiting_ is read here but left alone, since the transaction may still fail.
Status SqliteStore::commitLocked(const Batch& batch, BatchResult& out,
                                 std::map<std::string, int64_t>& waitingDelta) {
  if (!batch.webhooks.empty()) {
    // One relay writes this store, and its memory of accepted bodies has turned repeats away
    // before they come here: every webhook is stored.
    auto acc = prepare("INSERT INTO accepted(key, at) VALUES(?, ?)");
    auto wh = prepare(
        "INSERT INTO webhooks(id, event, repo, issue, body, created_at) VALUES(?, ?, ?, ?, ?, ?)");
    auto d = prepare(
        "INSERT INTO deliveries(wid, target, status, next_attempt_at, created_at, queued_at, "
        "updated_at) VALUES(?, ?, 0, ?, ?, ?, ?)");
    if (!acc) return fail(acc.error());
    if (!wh) return fail(wh.error());
    if (!d) return fail(d.error());
    // The batch outlives each statement's step: its texts are bound where they are.
    for (const auto& w : batch.webhooks) {
      const int64_t at = millis(w.at);
      {
        Stmt q(*acc);
        q.bind(static_cast<int64_t>(w.bodyKey)).bind(at);
        if (q.step() != SQLITE_DONE) return fail(error("remembering a webhook"));
      }
      out.stored.push_back(true);
      {
        Stmt q(*wh);
        q.bindKept(w.id).bindKept(w.event).bindKept(w.repo).bind(w.issue).bindKeptBlob(w.body).bind(
            at);
        if (q.step() != SQLITE_DONE) return fail(error("storing a webhook"));
      }
      // Has to be read before the first delivery is inserted, because that insert replaces the
      // connection's last row id. The value is the webhook's wid, as an INTEGER PRIMARY KEY is the
      // row id itself.
      const int64_t wid = sqlite3_last_insert_rowid(db_);
      std::vector<int64_t> seqs;
      seqs.reserve(w.targets.size());
      for (const auto& target : w.targets) {
        Stmt q(*d);
        // The four times are all the webhook's own, so a new delivery is due at once.
        q.bind(wid).bindKept(target).bind(at).bind(at).bind(at).bind(at);
        if (q.step() != SQLITE_DONE) return fail(error("queueing a delivery"));
        seqs.push_back(sqlite3_last_insert_rowid(db_));
        ++waitingDelta[target];
      }
      // One list per webhook, in the order of its targets, so the caller can match w.targets[i]
      // with the i-th seq. A webhook without targets adds an empty list and keeps the positions
      // aligned.
      out.seqs.push_back(std::move(seqs));
    }
  }

  if (!batch.outcomes.empty()) {
    // Most outcomes end a waiting delivery: the update says so itself. Only for one that was
    // not waiting (an overflow made it a dead letter meanwhile, or it was redelivered) is the
    // record read first.
    auto fromWaiting = prepare(
        "UPDATE deliveries SET status = ?, attempts = ?, last_status = ?, last_error = ?, "
        "next_attempt_at = ?, updated_at = ? WHERE seq = ? AND status = 0 RETURNING target");
    auto prev = prepare("SELECT target, status FROM deliveries WHERE seq = ?");
    auto up = prepare(
        "UPDATE deliveries SET status = ?, attempts = ?, last_status = ?, last_error = ?, "
        "next_attempt_at = ?, updated_at = ? WHERE seq = ?");
    if (!fromWaiting) return fail(fromWaiting.error());
    if (!prev) return fail(prev.error());
    if (!up) return fail(up.error());
    // Both updates begin with the same seven placeholders in the same order, so one binder serves
    // them. next_attempt_at may not be NULL, so an outcome that ends the delivery stores its own
    // time there; recordFrom() ignores the column for such rows.
    auto bindOutcome = [&](Stmt& q, const DeliveryOutcome& o) {
      q.bind(static_cast<int64_t>(o.status)).bind(o.attempts).bind(o.lastStatus);
      q.bindKept(o.lastError);
      q.bind(millis(o.status == DeliveryStatus::kWaiting ? o.nextAttemptAt : o.at))
          .bind(millis(o.at))
          .bind(o.seq);
    };
    for (const auto& o : batch.outcomes) {
      std::string target;
      // -1 means the fast update matched no waiting row; 0 means it did, and the target is known
      // from RETURNING. Other values are the old status read by the slower path.
      int64_t was = -1;
      {
        Stmt q(*fromWaiting);
        bindOutcome(q, o);
        int rc = q.step();
        if (rc == SQLITE_ROW) {
          target = q.str(0);
          was = 0;
          // Steps on until SQLITE_DONE, so that an error after the returned row is noticed and the
          // statement has finished.
          while ((rc = q.step()) == SQLITE_ROW) {
          }
        }
        if (rc != SQLITE_DONE) return fail(error("recording a delivery"));
      }
      if (was != 0) {
        {
          Stmt q(*prev);
          q.bind(o.seq);
          int rc = q.step();
          if (rc == SQLITE_DONE) continue;  // expired meanwhile
          if (rc != SQLITE_ROW) return fail(error("reading a delivery"));
          target = q.str(0);
          was = q.i64(1);
        }
        Stmt q(*up);
        bindOutcome(q, o);
        if (q.step() != SQLITE_DONE) return fail(error("recording a delivery"));
      }
      // The counts follow the change of status. Waiting to failed gives -1 for the queue and one
      // dead letter; waiting to waiting, a retry put off, changes neither. A dead letter set back
      // to waiting gives +1, and one that fails again is not counted twice, as was is already 1.
      if (was == 0 && o.status != DeliveryStatus::kWaiting) --waitingDelta[target];
      if (was != 0 && o.status == DeliveryStatus::kWaiting) ++waitingDelta[target];
      if (o.status == DeliveryStatus::kFailed && was != 1) {
        if (auto st = addDead(target, 1); !st) return st;
      }
    }
  }

  for (const auto& r : batch.redeliveries) {
    // One counter per redelivery request, in request order; it stays 0 when nothing matched.
    out.redelivered.push_back(0);
    // Each goes to the back of its target's queue under a new seq, with its id and its body.
    std::vector<int64_t> seqs;
    // Gathers the seqs completely before any row is changed, because the copies below go into the
    // same table that these queries read.
    auto collect = [&](sqlite3_stmt* s, auto&& binder) -> Status {
      Stmt q(s);
      binder(q);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) seqs.push_back(q.i64(0));
      if (rc != SQLITE_DONE) return fail(error("finding deliveries"));
      return ok();
    };
    // Ids take precedence: when there are any, the request's target and since are not looked at.
    // Deliveries still waiting are left out in both forms, so asking again does not queue them
    // twice.
    if (!r.ids.empty()) {
      // In the order asked, each id's deliveries in theirs: one reading of the webhooks.
      auto s = prepare(
          "SELECT d.seq FROM json_each(?) j JOIN webhooks w ON w.id = j.value "
          "JOIN deliveries d ON d.wid = w.wid WHERE d.status != 0 ORDER BY j.key, d.seq");
      if (!s) return fail(s.error());
      // The ids travel as one JSON array in a single parameter, so the SQL text is the same for
      // any number of ids and its statement can be cached. json_each numbers the elements, and
      // that number, j.key, keeps the order asked.
      const std::string ids = json::encode(json::Value(r.ids));
      if (auto st = collect(*s, [&](Stmt& q) { q.bind(ids); }); !st) return st;
    } else {
      auto s = prepare(
          "SELECT seq FROM deliveries WHERE target = ? AND status != 0 AND created_at >= ? "
          "ORDER BY seq");
      if (!s) return fail(s.error());
      // Without a since the bound is 0, the Unix epoch, which lets through deliveries of any age.
      int64_t since = r.since ? millis(*r.since) : 0;
      if (auto st = collect(*s, [&](Stmt& q) { q.bind(r.target).bind(since); }); !st) return st;
    }
    // The copy keeps the webhook, the first created_at and the last error but starts with 0
    // attempts and is due now. Its seq is one above the table's highest: with 9 as the highest,
    // redelivering 3 and 5 gives 10 and 11, behind whatever is queued already.
    auto copy = prepare(
        "INSERT INTO deliveries(wid, target, status, attempts, last_status, last_error, "
        "next_attempt_at, created_at, queued_at, updated_at) "
        "SELECT wid, target, 0, 0, last_status, last_error, ?, created_at, ?, ? "
        "FROM deliveries WHERE seq = ? RETURNING target");
    auto drop = prepare("DELETE FROM deliveries WHERE seq = ?");
    if (!copy) return fail(copy.error());
    if (!drop) return fail(drop.error());
    int64_t now = millis(batch.now);
    for (int64_t seq : seqs) {
      {
        Stmt q(*copy);
        q.bind(now).bind(now).bind(now).bind(seq);
        if (q.step() != SQLITE_ROW) return fail(error("redelivering"));
        ++waitingDelta[q.str(0)];
        while (q.step() == SQLITE_ROW) {
        }
      }
      // The old row goes after the copy, which reads from it. An outcome that still arrives for
      // the old seq then finds no row and is skipped by the outcome loop.
      Stmt q(*drop);
      q.bind(seq);
      if (q.step() != SQLITE_DONE) return fail(error("redelivering"));
      ++out.redelivered.back();
    }
  }

  // Past its bound a target's oldest waiting deliveries become dead letters.
  for (auto& [target, delta] : waitingDelta) {
    // A queue that did not grow in this batch is not bounded, even if it stands above the limit
    // from an earlier run with a higher one.
    if (delta <= 0) continue;
    auto it = waiting_.find(target);
    // waiting_ still has the count from before the batch. With a bound of 100, 98 waiting and 5
    // added, now is 103 and excess 3, so the three lowest seqs become dead letters, delta drops to
    // 2 and the queue ends at 100.
    int64_t now = (it == waiting_.end() ? 0 : it->second) + delta;
    int64_t excess = now - static_cast<int64_t>(limits_.maxWaiting);
    if (excess <= 0) continue;
    auto s = prepare(
        "UPDATE deliveries SET status = 1, last_error = ?, updated_at = ? WHERE seq IN "
        "(SELECT seq FROM deliveries WHERE target = ? AND status = 0 ORDER BY seq LIMIT ?)");
    if (!s) return fail(s.error());
    Stmt q(*s);
    q.bind(std::string_view("the target's queue passed its bound (--max-waiting)"))
        .bind(millis(batch.now))
        .bind(target)
        .bind(excess);
    if (q.step() != SQLITE_DONE) return fail(error("bounding a queue"));
    // Read before addDead() runs its own statement, which would replace the count.
    int64_t n = sqlite3_changes(db_);
    delta -= n;
    if (auto st = addDead(target, n); !st) return st;
    out.overflowed.emplace_back(target, static_cast<size_t>(n));
  }
  return ok();
}

Result<BatchResult> SqliteStore::commit(const Batch& batch) {
  std::lock_guard lock(mu_);
  BatchResult out;
  std::map<std::string, int64_t> delta;
  // The mode is switched only when it changes: with a flusher every commit is lazy.
  const bool lazy = !batch.durable;
  // Has to happen before BEGIN, as the sync level cannot change inside a transaction. NORMAL
  // writes the log without syncing it at commit, so a batch that is not durable reaches the disk
  // for certain only after flush(). lazy_ is set after the switch worked, so a failed one is tried
  // again by the next batch.
  if (lazy != lazy_) {
    if (auto st = exec(lazy ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"); !st) {
      return fail(st.error());
    }
    lazy_ = lazy;
  }
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  auto st = commitLocked(batch, out, delta);
  if (st) st = exec("COMMIT");
  // Reached when a statement or the COMMIT itself failed. The partly filled out and delta are
  // dropped with the transaction, so the caller sees either the whole batch stored or none of it.
  if (!st) {
    (void)exec("ROLLBACK");
    return fail(st.error());
  }
  // The batch is committed, so the counts may follow. Targets that reach 0 are erased, which keeps
  // the map to those with deliveries waiting.
  for (const auto& [target, d] : delta) {
    int64_t& n = waiting_[target];
    n += d;
    if (n <= 0) waiting_.erase(target);
  }
  return out;
}

// Makes earlier commits durable that ran with synchronous=NORMAL, by syncing the log they were
// written to. It covers what was committed before the call, so the caller flushes after commit()
// and before it reports a webhook as kept. A store in memory has nothing to sync and succeeds at
// once.
Status SqliteStore::flush() {
  if (path_.empty()) return ok();
  std::lock_guard lock(flushMu_);
  if (walFd_ < 0) {
    // The log exists from the first commit on and stays while the store is open.
    walFd_ = ::open((path_ + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (walFd_ < 0) {
      Error e = errorf("store {}: opening its write-ahead log: {}", path_, sys::errnoText(errno));
      e.setKind(std::string(kErrStoreUnavailable));
      return fail(std::move(e));
    }
  }
  // Syncing works on the file and not on the descriptor, so this read-only one also covers what
  // SQLite wrote through its own. The descriptor stays open for the next flush.
  if (::fdatasync(walFd_) != 0) {
    Error e = errorf("store {}: flushing its write-ahead log: {}", path_, sys::errnoText(errno));
    e.setKind(std::string(kErrStoreUnavailable));
    return fail(std::move(e));
  }
  return ok();
}

// One entry per target with something waiting. nextAttemptAt is that of the lowest seq, the head
// of the queue, and not the earliest in it; oldest is the smallest created_at, which may belong to
// a delivery further back, since a redelivery keeps its first created_at.
Result<std::vector<TargetQueue>> SqliteStore::queues() {
  std::lock_guard lock(mu_);
  auto s = prepare(
      "SELECT target, COUNT(*), MIN(created_at), "
      "(SELECT next_attempt_at FROM deliveries f WHERE f.target = d.target AND f.status = 0 "
      "ORDER BY f.seq LIMIT 1) FROM deliveries d WHERE status = 0 GROUP BY target");
  if (!s) return fail(s.error());
  Stmt q(*s);
  std::vector<TargetQueue> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    out.push_back(TargetQueue{.target = q.str(0),
                              .waiting = static_cast<size_t>(q.i64(1)),
                              .oldest = fromMillis(q.i64(2)),
                              .nextAttemptAt = fromMillis(q.i64(3))});
  }
  if (rc != SQLITE_DONE) return fail(error("reading the queues"));
  return out;
}

namespace {

// Reads columns 0 to 13 by position, so the order of kDeliveryColumns and these indexes must
// change together. waiting() selects the body right after them and reads it as column 14.
template <typename Q>
DeliveryRecord recordFrom(const Q& q) {
  DeliveryRecord r;
  r.seq = q.i64(0);
  r.id = q.str(1);
  r.event = q.str(2);
  r.repo = q.str(3);
  r.issue = q.i64(4);
  r.target = q.str(5);
  r.status = static_cast<DeliveryStatus>(q.i64(6));
  r.attempts = static_cast<int>(q.i64(7));
  r.lastStatus = static_cast<int>(q.i64(8));
  r.lastError = q.str(9);
  // For a finished delivery the column merely repeats a time that has passed, so the field keeps
  // its default.
  if (r.status == DeliveryStatus::kWaiting) r.nextAttemptAt = fromMillis(q.i64(10));
  r.createdAt = fromMillis(q.i64(11));
  r.queuedAt = fromMillis(q.i64(12));
  r.updatedAt = fromMillis(q.i64(13));
  return r;
}

}  // namespace

// Pages through a target's queue in delivery order: afterSeq is exclusive, so passing the last seq
// received continues behind it. After 4 with a limit of 2, a queue of 3, 4, 7, 9, 12 gives 7 and
// 9.
Result<std::vector<StoredDelivery>> SqliteStore::waiting(const std::string& target,
                                                         int64_t afterSeq, size_t limit) {
  std::lock_guard lock(mu_);
  // Built once, so each call hands prepare() the same text and gets the cached statement.
  static const std::string sql = fmt::format(
      "SELECT {}, w.body FROM deliveries d JOIN webhooks w ON w.wid = d.wid "
      "WHERE d.target = ? AND d.status = 0 AND d.seq > ? ORDER BY d.seq LIMIT ?",
      kDeliveryColumns);
  auto s = prepare(sql.c_str());
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(target).bind(afterSeq).bind(static_cast<int64_t>(limit));
  std::vector<StoredDelivery> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    out.push_back(StoredDelivery{.record = recordFrom(q), .body = q.str(14)});
  }
  if (rc != SQLITE_DONE) return fail(error("reading a queue"));
  return out;
}

// Takes, renews or refuses a lease in one statement, so no other owner can get in between a check
// and a write. With no row it inserts; with the same owner it extends; with another owner it
// succeeds only if the lease ran out before now. A lease until 1000 is still refused to others at
// 1000 and free at 1001.
Result<bool> SqliteStore::lease(const std::string& target, const std::string& owner, TimePoint now,
                                TimePoint until) {
  std::lock_guard lock(mu_);
  auto s = prepare(
      "INSERT INTO leases(target, owner, until) VALUES(?, ?, ?) ON CONFLICT(target) DO UPDATE "
      "SET owner = excluded.owner, until = excluded.until "
      "WHERE leases.owner = excluded.owner OR leases.until < ?");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(target).bind(owner).bind(millis(until)).bind(millis(now));
  if (q.step() != SQLITE_DONE) return fail(error("taking a lease"));
  // When the WHERE of the upsert does not hold, the statement still succeeds but changes no row,
  // and that is how a refusal is recognised.
  return sqlite3_changes(db_) > 0;
}

Status SqliteStore::releaseLease(const std::string& target, const std::string& owner) {
  std::lock_guard lock(mu_);
  // Matching the owner too keeps a late release from removing a lease that has since passed to
  // someone else. A lease that is gone already is no error.
  auto s = prepare("DELETE FROM leases WHERE target = ? AND owner = ?");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(target).bind(owner);
  if (q.step() != SQLITE_DONE) return fail(error("releasing a lease"));
  return ok();
}

// Makes a target's put-off deliveries due now. Those due already keep their earlier time, and the
// attempts made so far stay counted.
Status SqliteStore::wake(const std::string& target, TimePoint now) {
  std::lock_guard lock(mu_);
  auto s = prepare(
      "UPDATE deliveries SET next_attempt_at = ? WHERE target = ? AND status = 0 AND "
      "next_attempt_at > ?");
  if (!s) return fail(s.error());
  Stmt q(*s);
  q.bind(millis(now)).bind(target).bind(millis(now));
  if (q.step() != SQLITE_DONE) return fail(error("waking a queue"));
  return ok();
}

// The text varies with the filter, so the statement is compiled for this call and finalized at its
// end instead of filling the cache. "WHERE 1" lets each condition start with AND, whichever of
// them comes first. The newest deliveries come first, and the limit cuts off the older ones.
Result<std::vector<DeliveryRecord>> SqliteStore::deliveries(const DeliveryFilter& filter) {
  std::lock_guard lock(mu_);
  std::string sql = fmt::format(
      "SELECT {} FROM deliveries d JOIN webhooks w ON w.wid = d.wid WHERE 1", kDeliveryColumns);
  if (!filter.target.empty()) sql += " AND d.target = ?";
  if (filter.status) sql += " AND d.status = ?";
  if (filter.since) sql += " AND d.created_at >= ?";
  sql += " ORDER BY d.seq DESC LIMIT ?";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return fail(error("listing deliveries"));
  }
  std::vector<DeliveryRecord> out;
  int rc;
  {
    Stmt q(raw);
    // The same conditions in the same order as the clauses were appended above; a filter added in
    // one place needs its partner in the other.
    if (!filter.target.empty()) q.bind(filter.target);
    if (filter.status) q.bind(static_cast<int64_t>(*filter.status));
    if (filter.since) q.bind(millis(*filter.since));
    q.bind(static_cast<int64_t>(filter.limit));
    while ((rc = q.step()) == SQLITE_ROW) out.push_back(recordFrom(q));
  }
  // Comes after the block because q's destructor resets the statement, which must still exist
  // then.
  sqlite3_finalize(raw);
  if (rc != SQLITE_DONE) return fail(error("listing deliveries"));
  return out;
}

Result<std::vector<std::pair<std::string, uint64_t>>> SqliteStore::deadCounts() {
  std::lock_guard lock(mu_);
  auto s = prepare("SELECT target, n FROM dead_counts ORDER BY target");
  if (!s) return fail(s.error());
  Stmt q(*s);
  std::vector<std::pair<std::string, uint64_t>> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.emplace_back(q.str(0), static_cast<uint64_t>(q.i64(1)));
  if (rc != SQLITE_DONE) return fail(error("counting dead letters"));
  return out;
}

// One sweep in one transaction: old body keys, registrations not renewed, finished deliveries with
// their webhooks, then parkings that ended. A failure anywhere undoes the whole sweep.
Result<Expired> SqliteStore::expire(TimePoint now) {
  std::lock_guard lock(mu_);
  Expired out;
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  // Wrapped in a lambda so that an early return from any step ends at the one COMMIT or ROLLBACK
  // below.
  auto body = [&]() -> Status {
    auto run = [&](const char* sql, int64_t v, size_t* count) -> Status {
      auto s = prepare(sql);
      if (!s) return fail(s.error());
      Stmt q(*s);
      q.bind(v);
      if (q.step() != SQLITE_DONE) return fail(error("expiring"));
      if (count) *count += static_cast<size_t>(sqlite3_changes(db_));
      return ok();
    };
    if (auto st = run("DELETE FROM accepted WHERE at < ?", millis(now - limits_.acceptedFor),
                      &out.acceptedBodies);
        !st)
      return st;
    // Parked registrations are left out, since they end by parked_until and not by their last
    // renewal.
    if (auto st = run("DELETE FROM registrations WHERE parked_until IS NULL AND renewed_at <= ?",
                      millis(now - limits_.registrationsFor), nullptr);
        !st)
      return st;
    // Finished records past their keeping, each kind through its index and a bounded number a
    // sweep, so that a sweep never holds the store long; then their webhooks, if no other
    // delivery of them is left.
    std::set<int64_t> wids;
    // The two finished statuses; waiting deliveries are not expired by age. At most 10000 of each
    // go per sweep, so with 25000 old dead letters it takes three sweeps to clear them.
    for (int64_t status : {1, 2}) {
      auto s = prepare(
          "DELETE FROM deliveries WHERE seq IN (SELECT seq FROM deliveries WHERE status = ? AND "
          "updated_at < ? LIMIT 10000) RETURNING wid");
      if (!s) return fail(s.error());
      Stmt q(*s);
      q.bind(status).bind(millis(now - limits_.keepFor));
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        wids.insert(q.i64(0));
        ++out.records;
      }
      if (rc != SQLITE_DONE) return fail(error("expiring"));
    }
    for (int64_t wid : wids) {
      // A webhook sent to three targets keeps its body until the last of the three deliveries is
      // gone, as a redelivery may still need it.
      auto s = prepare(
          "DELETE FROM webhooks WHERE wid = ? AND NOT EXISTS (SELECT 1 FROM deliveries WHERE wid = "
          "?)");
      if (!s) return fail(s.error());
      Stmt q(*s);
      q.bind(wid).bind(wid);
      if (q.step() != SQLITE_DONE) return fail(error("expiring"));
    }
    // Parkings that ended.
    auto s = prepare(
        "SELECT repo, issue, branch, url FROM registrations WHERE parked_until IS NOT NULL AND "
        "parked_until <= ?");
    if (!s) return fail(s.error());
    {
      // The ended parkings are collected first and deleted afterwards, so the table is not changed
      // while this query is walking it.
      Stmt q(*s);
      q.bind(millis(now));
      while (q.step() == SQLITE_ROW) {
        events::AgentRegistration r;
        r.repo = q.str(0);
        r.issue = q.i64(1);
        r.branch = q.str(2);
        r.url = q.str(3);
        out.parkingEnded.push_back(std::move(r));
      }
    }
    for (const auto& r : out.parkingEnded) {
      auto del = prepare(
          "DELETE FROM registrations WHERE repo = ? AND issue = ? AND branch = ? AND url = ?");
      if (!del) return fail(del.error());
      {
        Stmt q(*del);
        q.bind(r.repo).bind(r.issue).bind(r.branch).bind(r.url);
        if (q.step() != SQLITE_DONE) return fail(error("ending a parking"));
      }
      // Asked after the delete, so the parking's own row does not count. If two parkings of the
      // same URL end in one sweep, the first still finds the second's row and leaves the queue
      // alone; the second finds none and fails the queue once.
      auto other = prepare("SELECT 1 FROM registrations WHERE url = ? LIMIT 1");
      if (!other) return fail(other.error());
      {
        Stmt q(*other);
        q.bind(r.url);
        if (q.step() == SQLITE_ROW) continue;  // the URL is registered (or parked) otherwise
      }
      auto dead = prepare(
          "UPDATE deliveries SET status = 1, last_error = ?, updated_at = ? WHERE target = ? AND "
          "status = 0");
      if (!dead) return fail(dead.error());
      Stmt q(*dead);
      q.bind(std::string_view("its registration was removed and not made again within --park-for"))
          .bind(millis(now))
          .bind(r.url);
      if (q.step() != SQLITE_DONE) return fail(error("ending a parking"));
      int64_t n = sqlite3_changes(db_);
      if (n > 0) {
        if (auto st = addDead(r.url, n); !st) return st;
        out.unparked.emplace_back(r.url, static_cast<size_t>(n));
      }
    }
    return ok();
  };
  auto st = body();
  if (st) st = exec("COMMIT");
  if (!st) {
    (void)exec("ROLLBACK");
    return fail(st.error());
  }
  // Each of these URLs had its whole waiting queue turned into dead letters, so its count is
  // erased rather than lowered. Other counts stand, because the sweep's deletes of deliveries took
  // finished rows.
  for (const auto& [url, n] : out.unparked) waiting_.erase(url);
  return out;
}

}  // namespace varno::relay
