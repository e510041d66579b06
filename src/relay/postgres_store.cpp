#include "relay/postgres_store.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace varno::relay {

// ---- libpq, opened on first use ---------------------------------------------------------------

struct PqApi {
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQexecParams) execParams;
  decltype(&::PQexec) exec;
  decltype(&::PQprepare) prepare;
  decltype(&::PQexecPrepared) execPrepared;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQcmdTuples) cmdTuples;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQfreemem) freemem;
};

namespace {

Result<const PqApi*> pqApi() {
  static std::once_flag once;
  static std::optional<Result<PqApi>> loaded;
  std::call_once(once, [] {
    auto lib = sys::SharedLibrary::open("libpq.so.5", "libpq");
    if (!lib) {
      loaded = fail(lib.error());
      return;
    }
    PqApi api{};
    lib->resolve("PQconnectdbParams", api.connectdbParams);
    lib->resolve("PQstatus", api.status);
    lib->resolve("PQerrorMessage", api.errorMessage);
    lib->resolve("PQfinish", api.finish);
    lib->resolve("PQexecParams", api.execParams);
    lib->resolve("PQexec", api.exec);
    lib->resolve("PQprepare", api.prepare);
    lib->resolve("PQexecPrepared", api.execPrepared);
    lib->resolve("PQresultStatus", api.resultStatus);
    lib->resolve("PQresultErrorMessage", api.resultErrorMessage);
    lib->resolve("PQresultErrorField", api.resultErrorField);
    lib->resolve("PQclear", api.clear);
    lib->resolve("PQntuples", api.ntuples);
    lib->resolve("PQgetvalue", api.getvalue);
    lib->resolve("PQgetlength", api.getlength);
    lib->resolve("PQgetisnull", api.getisnull);
    lib->resolve("PQcmdTuples", api.cmdTuples);
    lib->resolve("PQconninfoParse", api.conninfoParse);
    lib->resolve("PQconninfoFree", api.conninfoFree);
    lib->resolve("PQfreemem", api.freemem);
    if (auto st = lib->check(); !st) {
      loaded = fail(st.error());
      return;
    }
    loaded = api;
  });
  if (!*loaded) return fail(loaded->error());
  return &**loaded;
}

Error unavailable(std::string message) {
  Error e("store: " + std::move(message));
  e.setKind(std::string(kErrStoreUnavailable));
  return e;
}

// Text the database takes: a UTF-8 database refuses invalid sequences and NUL, and a parameter
// ends at its first NUL, so each bad byte becomes U+FFFD (our own JSON never has one; a
// target's error text might).
std::string pgText(std::string_view s) {
  bool clean = std::none_of(s.begin(), s.end(), [](char c) {
    return c == '\0' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [rune, n] = utf8::decode(s);
    if (rune == utf8::kReplacement && n <= 1) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else if (rune == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// Array literals for unnest(): '{1,2}' and '{"a","b\"c"}'.
std::string intArray(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out + "}";
}

std::string textArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : pgText(v[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

using Param = std::optional<std::string>;

Param p(int64_t v) { return std::to_string(v); }
Param p(std::string_view v) { return pgText(v); }
Param p(TimePoint t) { return std::to_string(toMillis(t)); }

// Version 1 is the first schema; each later entry upgrades the one before it. The texts run in
// the schema varno_relay, in the transaction that records the new version.
constexpr const char* kMigrations[] = {
    // 1. Times are Unix milliseconds. A delivery is one webhook for one target; its body is kept
    //    once per webhook. Order within a target is the order of seq.
    R"(
CREATE SEQUENCE webhook_ids;
CREATE SEQUENCE delivery_seqs;
CREATE TABLE registrations(
  repo TEXT NOT NULL, issue BIGINT NOT NULL, branch TEXT NOT NULL, url TEXT NOT NULL,
  renewed_at BIGINT NOT NULL, parked_until BIGINT,
  PRIMARY KEY(repo, issue, branch, url));
CREATE TABLE accepted(key BIGINT PRIMARY KEY, at BIGINT NOT NULL);
CREATE INDEX accepted_at ON accepted(at);
CREATE TABLE webhooks(
  wid BIGINT PRIMARY KEY DEFAULT nextval('webhook_ids'), id TEXT NOT NULL, event TEXT NOT NULL,
  repo TEXT NOT NULL, issue BIGINT NOT NULL, body TEXT NOT NULL, created_at BIGINT NOT NULL);
CREATE INDEX webhooks_id ON webhooks(id);
CREATE TABLE deliveries(
  seq BIGINT PRIMARY KEY DEFAULT nextval('delivery_seqs'), wid BIGINT NOT NULL,
  target TEXT NOT NULL, status SMALLINT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  last_status INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',
  next_attempt_at BIGINT NOT NULL, created_at BIGINT NOT NULL, queued_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL);
CREATE INDEX deliveries_queue ON deliveries(target, status, seq);
CREATE INDEX deliveries_webhook ON deliveries(wid);
CREATE INDEX deliveries_done ON deliveries(status, updated_at);
CREATE TABLE dead_counts(target TEXT PRIMARY KEY, n BIGINT NOT NULL);
CREATE TABLE leases(target TEXT PRIMARY KEY, owner TEXT NOT NULL, until BIGINT NOT NULL);
)",
    // 2. Only waiting deliveries are indexed by target: a queue is read and bounded through
    //    that index, and the delivered and dead records (most of the table) no longer weigh on
    //    it. The operator's list by target walks the records in seq order instead.
    R"(
DROP INDEX deliveries_queue;
CREATE INDEX deliveries_waiting ON deliveries(target, seq) WHERE status = 0;
CREATE INDEX deliveries_target ON deliveries(target);
)",
    // 3. Notes the relay keeps (whether an older state file's registrations were imported).
    R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)",
    // 4. The targets woken by a registration, numbered, so that every relay hears of a wake
    //    made at another.
    R"(
CREATE SEQUENCE wake_numbers;
CREATE TABLE wakes(target TEXT PRIMARY KEY, n BIGINT NOT NULL);
)",
    // 5. Webhooks are no longer indexed by id: the ids are digests, so that every webhook
    //    stored cost the index a page of its own, while the one look-up by id (a redelivery)
    //    reads the table once.
    R"(
DROP INDEX IF EXISTS webhooks_id;
)",
};
static_assert(std::size(kMigrations) == PostgresStore::kSchemaVersion);

// One key for the lock that serialises schema changes across relays ("varno" in ASCII), and one
// for wakes: numbered under it, a wake is never visible before one numbered lower.
constexpr int64_t kSchemaLock = 0x7661726e6f;
constexpr int64_t kWakeLock = 0x7661726e6f01;

constexpr std::string_view kOverflowError = "the target's queue passed its bound (--max-waiting)";
// Takes the queue locks of the targets in the text array $1 for the transaction, in one order
// (so that two transactions never wait on each other), a row for each: deliveries for a target
// are numbered under its lock.
constexpr std::string_view kLockTargets =
    "SELECT pg_advisory_xact_lock(h) FROM (SELECT DISTINCT hashtextextended(t, 0) AS h FROM "
    "unnest($1::text[]) AS t ORDER BY 1) s";
constexpr std::string_view kParkingError =
    "its registration was removed and not made again within --park-for";

}  // namespace

bool isPostgresConnection(std::string_view store) {
  return store.starts_with("postgres://") || store.starts_with("postgresql://") ||
         store.find('=') != std::string_view::npos;
}

// ---- connections ---------------------------------------------------------------------------

struct PostgresStore::Connection {
  const PqApi* api = nullptr;
  PGconn* conn = nullptr;
  // The statements prepared on this connection, by their text: each is parsed and planned once
  // per connection, not on every commit (planning cost more than running most of them).
  std::unordered_map<std::string, std::string> prepared;
  ~Connection() {
    if (conn) api->finish(conn);
  }
  bool broken() const { return !conn || api->status(conn) != CONNECTION_OK; }
};

namespace {

// A query's rows, freed with the result.
class Rows {
 public:
  Rows(const PqApi* api, PGresult* r) : api_(api), r_(r) {}
  Rows(Rows&& o) noexcept : api_(o.api_), r_(std::exchange(o.r_, nullptr)) {}
  Rows(const Rows&) = delete;
  ~Rows() {
    if (r_) api_->clear(r_);
  }
  int size() const { return api_->ntuples(r_); }
  bool null(int row, int col) const { return api_->getisnull(r_, row, col) != 0; }
  std::string str(int row, int col) const {
    return std::string(api_->getvalue(r_, row, col),
                       static_cast<size_t>(api_->getlength(r_, row, col)));
  }
  int64_t i64(int row, int col) const {
    return std::strtoll(api_->getvalue(r_, row, col), nullptr, 10);
  }
  int64_t changed() const { return std::strtoll(api_->cmdTuples(r_), nullptr, 10); }

 private:
  const PqApi* api_;
  PGresult* r_;
};

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

class PostgresStore::Session {
  // Statements kept prepared per connection at most; the store has about thirty, the operator's
  // listings a few more by their filters.
  static constexpr size_t kMaxPrepared = 64;

 public:
  Session(PostgresStore* store, std::unique_ptr<Connection> c) : store_(store), c_(std::move(c)) {}
  ~Session() { store_->giveBack(std::move(c_)); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One statement with its parameters in text form; `what` names it in the error. Prepared
  // on the connection at its first use (a prepared statement outlives a rolled-back
  // transaction, so the record of it stays true).
  Result<Rows> query(std::string_view what, const char* sql,
                     const std::vector<Param>& params = {}) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& v : params) values.push_back(v ? v->c_str() : nullptr);
    const int n = static_cast<int>(values.size());
    auto it = c_->prepared.find(sql);
    if (it == c_->prepared.end()) {
      if (c_->prepared.size() >= kMaxPrepared) {
        return result(what, c_->api->execParams(c_->conn, sql, n, nullptr, values.data(), nullptr,
                                                nullptr, 0));
      }
      std::string name = fmt::format("varno_{}", c_->prepared.size() + 1);
      auto made = result(what, c_->api->prepare(c_->conn, name.c_str(), sql, n, nullptr));
      if (!made) return made;
      it = c_->prepared.emplace(sql, std::move(name)).first;
    }
    return result(what, c_->api->execPrepared(c_->conn, it->second.c_str(), n, values.data(),
                                              nullptr, nullptr, 0));
  }
  // Several statements without parameters (the schema's texts).
  Status script(std::string_view what, const char* sql) {
    auto r = result(what, c_->api->exec(c_->conn, sql));
    if (!r) return fail(r.error());
    return ok();
  }
  Status exec(std::string_view what, const char* sql, const std::vector<Param>& params = {}) {
    auto r = query(what, sql, params);
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  Result<Rows> result(std::string_view what, PGresult* r) {
    const PqApi* api = c_->api;
    Rows rows(api, r);
    auto st = r ? api->resultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
    std::string why = r ? trimmed(api->resultErrorMessage(r)) : "";
    if (why.empty()) why = trimmed(api->errorMessage(c_->conn));
    Error e = unavailable(fmt::format("{}: {}", what, why));
    const char* state = r ? api->resultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // A deadlock or a serialisation failure is worth one more try of the whole transaction.
    if (state && (std::string_view(state) == "40P01" || std::string_view(state) == "40001")) {
      Error again("the transaction can be tried again");
      again.setKind("store_retry");
      e = Error(e.message(), std::move(again));
      e.setKind(std::string(kErrStoreUnavailable));
    }
    return fail(std::move(e));
  }

 public:
  // Locks the targets' queues for this transaction (kLockTargets).
  Status lockTargets(const std::set<std::string>& targets) {
    if (targets.empty()) return ok();
    static const std::string sql(kLockTargets);
    std::vector<std::string> v(targets.begin(), targets.end());
    return exec("locking queues", sql.c_str(), {textArray(v)});
  }

  // Numbers from two sequences in one round trip: n from the first, then m from the second.
  Status nextvals(const char* first, size_t n, std::vector<int64_t>& a, const char* second,
                  size_t m, std::vector<int64_t>& b) {
    a.clear();
    b.clear();
    if (n + m == 0) return ok();
    auto sql = fmt::format(
        "SELECT 0, nextval('{}') FROM generate_series(1, $1::bigint) UNION ALL "
        "SELECT 1, nextval('{}') FROM generate_series(1, $2::bigint)",
        first, second);
    auto r =
        query("numbering", sql.c_str(), {p(static_cast<int64_t>(n)), p(static_cast<int64_t>(m))});
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) (r->i64(i, 0) == 0 ? a : b).push_back(r->i64(i, 1));
    if (a.size() != n || b.size() != m) return fail(unavailable("numbering: too few numbers"));
    return ok();
  }

  Result<std::vector<int64_t>> nextvals(const char* sequence, size_t n) {
    std::vector<int64_t> out;
    if (n == 0) return out;
    auto sql = fmt::format("SELECT nextval('{}') FROM generate_series(1, $1::bigint)", sequence);
    auto r = query("numbering", sql.c_str(), {p(static_cast<int64_t>(n))});
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) out.push_back(r->i64(i, 0));
    return out;
  }

 private:
  PostgresStore* store_;
  std::unique_ptr<Connection> c_;
};

PostgresStore::PostgresStore(Options options, Limits limits)
    : options_(std::move(options)), limits_(limits) {}

PostgresStore::~PostgresStore() = default;

Result<std::unique_ptr<PostgresStore>> PostgresStore::open(Options options, Limits limits) {
  auto api = pqApi();
  if (!api) return fail(api.error());
  // The connection string is given on the command line, where every user of the machine can
  // read it: a password belongs in PGPASSWORD or --store-password-file.
  char* err = nullptr;
  PQconninfoOption* parsed = (*api)->conninfoParse(options.connection.c_str(), &err);
  if (!parsed) {
    std::string why = trimmed(err);
    if (err) (*api)->freemem(err);
    return fail(errorf("invalid --store connection string: {}", why));
  }
  bool hasPassword = false;
  for (auto* o = parsed; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) hasPassword = true;
  }
  (*api)->conninfoFree(parsed);
  if (hasPassword) {
    return fail(
        Error("--store: the connection string holds a password, which the process list shows to "
              "every user; give it in PGPASSWORD or with --store-password-file"));
  }
  if (options.poolSize == 0) options.poolSize = 1;
  std::unique_ptr<PostgresStore> store(new PostgresStore(std::move(options), limits));
  if (auto st = store->migrate(); !st) return fail(st.error());
  return store;
}

Result<std::unique_ptr<PostgresStore::Connection>> PostgresStore::acquire() {
  auto api = pqApi();
  if (!api) return fail(api.error());
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (!c->broken()) return c;
      --open_;
    }
    if (open_ < options_.poolSize) break;
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.poolSize) {
      return fail(unavailable("every database connection is busy"));
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (now < retryAt_) return fail(unavailable("the database is unreachable; trying again shortly"));
  ++open_;
  lock.unlock();

  auto c = std::make_unique<Connection>();
  c->api = *api;
  // Ours first, so that the connection string's own values win.
  std::vector<const char*> keys = {"connect_timeout", "application_name", "dbname"};
  std::vector<const char*> values = {"5", "varno relay", options_.connection.c_str()};
  if (!options_.password.empty()) {
    keys.push_back("password");
    values.push_back(options_.password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  c->conn = c->api->connectdbParams(keys.data(), values.data(), 1);
  std::string why;
  if (c->broken()) {
    why = c->conn ? trimmed(c->api->errorMessage(c->conn)) : "out of memory";
  } else {
    // Its own schema, no statement that can hold a relay's thread for ever, and no notices
    // ("schema already exists") on the relay's standard error.
    for (const char* sql : {"SET search_path TO varno_relay", "SET statement_timeout = '30s'",
                            "SET client_min_messages TO warning"}) {
      PGresult* s = c->api->execParams(c->conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
      bool good = s && c->api->resultStatus(s) == PGRES_COMMAND_OK;
      if (!good && why.empty()) why = trimmed(c->api->errorMessage(c->conn));
      if (s) c->api->clear(s);
    }
    // The store's statements are few and prepared once per connection; their generic plans
    // (index look-ups by target and number) serve every value, so none is planned again per
    // call. A server older than 12 lacks the setting and plans as it always did.
    if (why.empty()) {
      PGresult* s = c->api->execParams(c->conn, "SET plan_cache_mode = force_generic_plan", 0,
                                       nullptr, nullptr, nullptr, nullptr, 0);
      if (s) c->api->clear(s);
    }
  }
  lock.lock();
  if (!why.empty()) {
    --open_;
    backoff_ = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(5),
        backoff_ == std::chrono::milliseconds(0) ? std::chrono::milliseconds(100) : backoff_ * 2);
    retryAt_ = std::chrono::steady_clock::now() + backoff_;
    freed_.notify_one();
    return fail(unavailable("connecting to the database: " + why));
  }
  backoff_ = std::chrono::milliseconds(0);
  retryAt_ = {};
  return c;
}

void PostgresStore::giveBack(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (!c || c->broken()) {
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

template <typename F>
Status PostgresStore::transaction(F&& body, bool durable) {
  for (int attempt = 0;; ++attempt) {
    auto c = acquire();
    if (!c) return fail(c.error());
    Session s(this, std::move(*c));
    Status st = s.exec("beginning a transaction", "BEGIN");
    if (st && !durable)
      st = s.exec("beginning a transaction", "SET LOCAL synchronous_commit = off");
    if (st) st = body(s);
    if (st) st = s.exec("committing", "COMMIT");
    if (st) return ok();
    (void)s.exec("rolling back", "ROLLBACK");
    if (attempt == 0 && st.error().is("store_retry")) continue;
    return st;
  }
}

template <typename F>
Status PostgresStore::statement(F&& body) {
  for (int attempt = 0;; ++attempt) {
    auto c = acquire();
    if (!c) return fail(c.error());
    Session s(this, std::move(*c));
    Status st = body(s);
    if (st || attempt > 0 || !st.error().is("store_retry")) return st;
  }
}

Status PostgresStore::migrate() {
  return transaction([&](Session& s) -> Status {
    if (auto st = s.exec("locking the schema", "SELECT pg_advisory_xact_lock($1::bigint)",
                         {p(kSchemaLock)});
        !st)
      return st;
    if (auto st = s.exec("making the schema", "CREATE SCHEMA IF NOT EXISTS varno_relay"); !st)
      return st;
    if (auto st = s.exec("making the schema",
                         "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
        !st)
      return st;
    auto v = s.query("reading the schema version", "SELECT max(version) FROM schema_version");
    if (!v) return fail(v.error());
    int64_t have = v->size() > 0 && !v->null(0, 0) ? v->i64(0, 0) : 0;
    if (have > kSchemaVersion) {
      return fail(errorf(
          "store: the database's schema is version {}, newer than this relay knows ({}); run "
          "the newer relay, or give this one a database of its own",
          have, kSchemaVersion));
    }
    for (int64_t i = have; i < kSchemaVersion; ++i) {
      if (auto st =
              s.script(fmt::format("upgrading the schema to version {}", i + 1), kMigrations[i]);
          !st)
        return st;
    }
    if (have == kSchemaVersion) return ok();
    if (auto st = s.exec("recording the schema version", "DELETE FROM schema_version"); !st)
      return st;
    return s.exec("recording the schema version",
                  "INSERT INTO schema_version(version) VALUES($1::integer)",
                  {p(int64_t{kSchemaVersion})});
  });
}

// ---- notes ---------------------------------------------------------------------------------

Result<std::string> PostgresStore::meta(const std::string& key) {
  std::string out;
  auto st = statement([&](Session& s) -> Status {
    auto r = s.query("reading meta", "SELECT value FROM meta WHERE key = $1", {p(key)});
    if (!r) return fail(r.error());
    out = r->size() > 0 ? r->str(0, 0) : std::string();
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Status PostgresStore::setMeta(const std::string& key, const std::string& value) {
  return statement([&](Session& s) {
    return s.exec("writing meta",
                  "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT (key) DO UPDATE SET "
                  "value = excluded.value",
                  {p(key), p(value)});
  });
}

// ---- registrations -------------------------------------------------------------------------

Result<std::vector<StoredRegistration>> PostgresStore::registrations() {
  std::vector<StoredRegistration> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("reading registrations",
                     "SELECT repo, issue, branch, url, renewed_at, parked_until FROM registrations "
                     "ORDER BY repo, issue, branch, url");
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      StoredRegistration reg;
      reg.reg.repo = r->str(i, 0);
      reg.reg.issue = r->i64(i, 1);
      reg.reg.branch = r->str(i, 2);
      reg.reg.url = r->str(i, 3);
      reg.renewedAt = fromMillis(r->i64(i, 4));
      if (!r->null(i, 5)) reg.parkedUntil = fromMillis(r->i64(i, 5));
      out.push_back(std::move(reg));
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Status PostgresStore::putRegistration(const StoredRegistration& r) {
  return statement([&](Session& s) {
    return s.exec("saving a registration",
                  "INSERT INTO registrations(repo, issue, branch, url, renewed_at, parked_until) "
                  "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT (repo, issue, branch, url) DO UPDATE "
                  "SET renewed_at = excluded.renewed_at, parked_until = excluded.parked_until",
                  {p(r.reg.repo), p(r.reg.issue), p(r.reg.branch), p(r.reg.url), p(r.renewedAt),
                   r.parkedUntil ? p(*r.parkedUntil) : Param{}});
  });
}

Status PostgresStore::removeRegistration(const events::AgentRegistration& reg,
                                         std::optional<TimePoint> parkUntil) {
  return statement([&](Session& s) {
    if (parkUntil) {
      return s.exec("removing a registration",
                    "UPDATE registrations SET parked_until = $1 WHERE repo = $2 AND issue = $3 AND "
                    "branch = $4 AND url = $5",
                    {p(*parkUntil), p(reg.repo), p(reg.issue), p(reg.branch), p(reg.url)});
    }
    return s.exec("removing a registration",
                  "DELETE FROM registrations WHERE repo = $1 AND issue = $2 AND branch = $3 AND "
                  "url = $4",
                  {p(reg.repo), p(reg.issue), p(reg.branch), p(reg.url)});
  });
}

Result<std::vector<std::pair<uint64_t, TimePoint>>> PostgresStore::acceptedSince(TimePoint since) {
  std::vector<std::pair<uint64_t, TimePoint>> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("reading accepted bodies",
                     "SELECT key, at FROM accepted WHERE at >= $1 ORDER BY at", {p(since)});
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      out.emplace_back(static_cast<uint64_t>(r->i64(i, 0)), fromMillis(r->i64(i, 1)));
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- the batch -----------------------------------------------------------------------------

namespace {

// Past its bound a target's oldest waiting deliveries become dead letters: one statement for
// every target the batch queued to, counting what it gave up. Finding the cut walks the bound's
// worth of the queue, so it is looked for only when the queue's span of numbers (its first and
// last, from the index) is longer than the bound: the count can be no more than the span, and a
// queue well inside its bound, the usual case, then costs every commit two index look-ups
// rather than a walk through the whole queue.
// `oldest` gets, for each target with deliveries left waiting, a number no higher than its
// first waiting one's.
Status boundQueues(PostgresStore::Session& s, const std::set<std::string>& targets, size_t bound,
                   TimePoint now, BatchResult& out, std::map<std::string, int64_t>& oldest) {
  if (targets.empty()) return ok();
  std::vector<std::string> v(targets.begin(), targets.end());
  auto r = s.query(
      "bounding queues",
      "WITH ends AS (SELECT t.target, (SELECT seq FROM deliveries d WHERE d.target = t.target "
      "AND d.status = 0 ORDER BY seq LIMIT 1) AS first, (SELECT seq FROM deliveries d WHERE "
      "d.target = t.target AND d.status = 0 ORDER BY seq DESC LIMIT 1) AS last FROM "
      "unnest($1::text[]) AS t(target)), "
      "cut AS (SELECT target, first, CASE WHEN last - first >= $2 THEN (SELECT seq FROM "
      "deliveries d WHERE d.target = ends.target AND d.status = 0 ORDER BY seq DESC OFFSET $2 "
      "LIMIT 1) END AS upto FROM ends), "
      "dead AS (UPDATE deliveries d SET status = 1, last_error = $3, updated_at = $4 FROM cut "
      "WHERE cut.upto IS NOT NULL AND d.target = cut.target AND d.status = 0 AND d.seq <= "
      "cut.upto RETURNING d.target), "
      "counted AS (SELECT target, count(*) AS n FROM dead GROUP BY target), "
      "bump AS (INSERT INTO dead_counts(target, n) SELECT target, n FROM counted "
      "ON CONFLICT (target) DO UPDATE SET n = dead_counts.n + excluded.n) "
      "SELECT cut.target, coalesce(counted.n, 0), coalesce(cut.upto + 1, cut.first, 0) FROM cut "
      "LEFT JOIN counted USING (target) ORDER BY cut.target",
      {textArray(v), p(static_cast<int64_t>(bound)), p(kOverflowError), p(now)});
  if (!r) return fail(r.error());
  for (int i = 0; i < r->size(); ++i) {
    const std::string target = r->str(i, 0);
    if (const int64_t n = r->i64(i, 1); n > 0) {
      out.overflowed.emplace_back(target, static_cast<size_t>(n));
    }
    if (const int64_t first = r->i64(i, 2); first > 0) {
      oldest[target] = first;
    } else {
      oldest.erase(target);
    }
  }
  return ok();
}

// The batch's webhooks in one statement, which is one round trip: the targets' queues locked
// (in one order, so that two relays never wait on each other, and deliveries for a target are
// numbered under its lock), the bodies remembered (one the database holds already is stored no
// more: another relay took it), and the new ones' records and deliveries written, numbered in
// the batch's order. With the numbers taken here no answer is needed before the next step.
// Returns which webhooks were stored and the numbers of their deliveries; `queued` gets their
// targets.
Status storeWebhooks(PostgresStore::Session& s, const std::vector<AcceptedWebhook>& webhooks,
                     BatchResult& out, std::set<std::string>& queued) {
  // A key twice in one batch is stored for its first copy only.
  std::vector<size_t> firsts;  // of the batch's webhooks, those sent
  {
    std::set<uint64_t> seen;
    for (size_t i = 0; i < webhooks.size(); ++i) {
      if (seen.insert(webhooks[i].bodyKey).second) firsts.push_back(i);
    }
  }
  std::set<std::string> targets;
  std::vector<int64_t> keys, ats, issues, dn;
  std::vector<std::string> ids, events, repos, bodies, dtarget;
  for (size_t n = 0; n < firsts.size(); ++n) {
    const auto& w = webhooks[firsts[n]];
    keys.push_back(static_cast<int64_t>(w.bodyKey));
    ats.push_back(toMillis(w.at));
    ids.push_back(w.id);
    events.push_back(w.event);
    repos.push_back(w.repo);
    issues.push_back(w.issue);
    bodies.push_back(w.body);
    for (const auto& t : w.targets) {
      dn.push_back(static_cast<int64_t>(n + 1));
      dtarget.push_back(t);
      targets.insert(t);
    }
  }
  std::vector<std::string> locked(targets.begin(), targets.end());
  // The locks first: the numbers are taken in `d`, which reads `f`, which waits for `lk`.
  static const std::string sql = fmt::format(
      "WITH lk AS (SELECT count(*) AS n FROM ({}) l), "
      "u AS (SELECT * FROM unnest($2::bigint[], $3::bigint[], $4::text[], $5::text[], "
      "$6::text[], $7::bigint[], $8::text[]) WITH ORDINALITY AS u(k, a, id, ev, repo, issue, "
      "body, n)), "
      "acc AS (INSERT INTO accepted(key, at) SELECT k, a FROM u ON CONFLICT DO NOTHING "
      "RETURNING key), "
      "f AS (SELECT u.n, nextval('webhook_ids') AS wid FROM u, lk WHERE lk.n >= 0 AND u.k IN "
      "(SELECT key FROM acc) ORDER BY u.n), "
      "w AS (INSERT INTO webhooks(wid, id, event, repo, issue, body, created_at) SELECT f.wid, "
      "u.id, u.ev, u.repo, u.issue, u.body, u.a FROM f JOIN u USING (n)), "
      "v AS (SELECT f.wid, t.target, u.a, t.o FROM unnest($9::bigint[], $10::text[]) WITH "
      "ORDINALITY AS t(n, target, o) JOIN f USING (n) JOIN u USING (n)), "
      "d AS (INSERT INTO deliveries(seq, wid, target, status, next_attempt_at, created_at, "
      "queued_at, updated_at) SELECT nextval('delivery_seqs'), x.wid, x.target, 0, x.a, x.a, "
      "x.a, x.a FROM (SELECT * FROM v ORDER BY o) x RETURNING seq, wid) "
      "SELECT f.n, d.seq FROM d JOIN f USING (wid) ORDER BY d.seq",
      kLockTargets);
  auto r = s.query(
      "storing webhooks", sql.c_str(),
      {textArray(locked), intArray(keys), intArray(ats), textArray(ids), textArray(events),
       textArray(repos), intArray(issues), textArray(bodies), intArray(dn), textArray(dtarget)});
  if (!r) return fail(r.error());
  std::vector<std::vector<int64_t>> seqsOf(firsts.size());
  for (int i = 0; i < r->size(); ++i) {
    const int64_t n = r->i64(i, 0);
    if (n < 1 || static_cast<size_t>(n) > firsts.size()) {
      return fail(unavailable("storing webhooks: an answer for no webhook sent"));
    }
    seqsOf[static_cast<size_t>(n - 1)].push_back(r->i64(i, 1));
  }
  out.stored.assign(webhooks.size(), false);
  out.seqs.assign(webhooks.size(), {});
  for (size_t n = 0; n < firsts.size(); ++n) {
    auto& seqs = seqsOf[n];
    if (seqs.empty()) continue;  // the database held its body already
    const auto& w = webhooks[firsts[n]];
    if (seqs.size() != w.targets.size()) {
      return fail(unavailable("storing webhooks: a webhook's deliveries went missing"));
    }
    out.stored[firsts[n]] = true;
    out.seqs[firsts[n]] = std::move(seqs);
    queued.insert(w.targets.begin(), w.targets.end());
  }
  return ok();
}

}  // namespace

Result<BatchResult> PostgresStore::commit(const Batch& batch) {
  BatchResult out;
  // Webhooks alone, the intake's usual batch, are one statement and so their own transaction,
  // committed (and flushed) as it ends; the queues' bounds follow in a second. A crash between
  // the two leaves a queue past its bound until the next commit for it.
  if (batch.outcomes.empty() && batch.redeliveries.empty()) {
    if (batch.webhooks.empty()) return out;
    std::set<std::string> queued;
    auto st = statement([&](Session& s) {
      out = BatchResult{};
      queued.clear();
      return storeWebhooks(s, batch.webhooks, out, queued);
    });
    if (!st) return fail(st.error());
    // A queue can hold no more deliveries than the span of its numbers: one whose first waiting
    // number, as last seen, is within the bound of the newest number it got here is within its
    // bound, and is not asked. (Numbers are only taken higher, and its first waiting one only
    // rises as deliveries end.)
    std::map<std::string, int64_t> newest;
    for (size_t i = 0; i < batch.webhooks.size(); ++i) {
      const auto& seqs = out.seqs[i];
      for (size_t t = 0; t < seqs.size(); ++t) {
        int64_t& n = newest[batch.webhooks[i].targets[t]];
        n = std::max(n, seqs[t]);
      }
    }
    std::set<std::string> asked;
    {
      std::lock_guard lock(oldestMu_);
      for (const auto& target : queued) {
        auto it = oldestWaiting_.find(target);
        if (it == oldestWaiting_.end() ||
            newest[target] - it->second >= static_cast<int64_t>(limits_.maxWaiting)) {
          asked.insert(target);
        }
      }
    }
    if (asked.empty()) return out;
    std::vector<std::pair<std::string, size_t>> overflowed;
    std::map<std::string, int64_t> oldest;
    auto bounded = statement([&](Session& s) {
      BatchResult b;
      oldest.clear();
      auto st = boundQueues(s, asked, limits_.maxWaiting, batch.now, b, oldest);
      overflowed = std::move(b.overflowed);
      return st;
    });
    // The webhooks are stored: a bound not kept now is kept by a later commit.
    if (bounded) {
      out.overflowed = std::move(overflowed);
      std::lock_guard lock(oldestMu_);
      for (const auto& target : asked) {
        if (auto it = oldest.find(target); it != oldest.end()) {
          oldestWaiting_[target] = it->second;
        } else {
          oldestWaiting_.erase(target);
        }
      }
    }
    return out;
  }
  auto body = [&](Session& s) -> Status {
    out = BatchResult{};
    std::set<std::string> queued;  // targets that got new waiting deliveries
    if (!batch.webhooks.empty()) {
      if (auto st = storeWebhooks(s, batch.webhooks, out, queued); !st) return st;
    }

    // ---- outcomes: the last one of a delivery in the batch counts
    if (!batch.outcomes.empty()) {
      std::map<int64_t, const DeliveryOutcome*> last;
      for (const auto& o : batch.outcomes) last[o.seq] = &o;
      std::vector<int64_t> seq, status, attempts, lastStatus, nextAt, at;
      std::vector<std::string> lastError;
      for (const auto& [n, o] : last) {
        seq.push_back(n);
        status.push_back(static_cast<int64_t>(o->status));
        attempts.push_back(o->attempts);
        lastStatus.push_back(o->lastStatus);
        lastError.push_back(o->lastError);
        nextAt.push_back(
            toMillis(o->status == DeliveryStatus::kWaiting ? o->nextAttemptAt : o->at));
        at.push_back(toMillis(o->at));
      }
      auto r = s.query(
          "recording deliveries",
          "WITH u AS (SELECT * FROM unnest($1::bigint[], $2::smallint[], $3::integer[], "
          "$4::integer[], $5::text[], $6::bigint[], $7::bigint[]) AS u(seq, status, attempts, "
          "last_status, last_error, next_at, at)), "
          "prev AS (SELECT d.seq, d.target, d.status AS was FROM deliveries d JOIN u ON u.seq = "
          "d.seq FOR UPDATE OF d), "
          "up AS (UPDATE deliveries d SET status = u.status, attempts = u.attempts, last_status = "
          "u.last_status, last_error = u.last_error, next_attempt_at = u.next_at, updated_at = "
          "u.at FROM u JOIN prev ON prev.seq = u.seq WHERE d.seq = u.seq RETURNING d.target, "
          "prev.was, d.status), "
          "counted AS (SELECT target, count(*) AS n FROM up WHERE status = 1 AND was <> 1 GROUP "
          "BY target), "
          "bump AS (INSERT INTO dead_counts(target, n) SELECT target, n FROM counted "
          "ON CONFLICT (target) DO UPDATE SET n = dead_counts.n + excluded.n) "
          "SELECT target FROM up WHERE status = 0 AND was <> 0",
          {intArray(seq), intArray(status), intArray(attempts), intArray(lastStatus),
           textArray(lastError), intArray(nextAt), intArray(at)});
      if (!r) return fail(r.error());
      for (int i = 0; i < r->size(); ++i) queued.insert(r->str(i, 0));
    }

    // ---- redeliveries: each to the back of its target's queue, with its id and its body
    for (const auto& rd : batch.redeliveries) {
      out.redelivered.push_back(0);
      Result<Rows> found =
          !rd.ids.empty()
              ? s.query("finding deliveries",
                        "SELECT d.seq, d.target FROM deliveries d JOIN webhooks w ON w.wid = "
                        "d.wid WHERE w.id = ANY($1::text[]) AND d.status <> 0 ORDER BY d.seq",
                        {textArray(rd.ids)})
              : s.query("finding deliveries",
                        "SELECT seq, target FROM deliveries WHERE target = $1 AND status <> 0 "
                        "AND created_at >= $2 ORDER BY seq",
                        {p(rd.target), p(rd.since ? toMillis(*rd.since) : int64_t{0})});
      if (!found) return fail(found.error());
      if (found->size() == 0) continue;
      std::vector<int64_t> old;
      std::set<std::string> targets;
      for (int i = 0; i < found->size(); ++i) {
        old.push_back(found->i64(i, 0));
        targets.insert(found->str(i, 1));
      }
      if (auto st = s.lockTargets(targets); !st) return st;
      auto fresh = s.nextvals("delivery_seqs", old.size());
      if (!fresh) return fail(fresh.error());
      if (auto st = s.exec(
              "redelivering",
              "INSERT INTO deliveries(seq, wid, target, status, attempts, last_status, "
              "last_error, next_attempt_at, created_at, queued_at, updated_at) "
              "SELECT u.fresh, d.wid, d.target, 0, 0, d.last_status, d.last_error, $3, "
              "d.created_at, $3, $3 FROM unnest($1::bigint[], $2::bigint[]) AS u(old, fresh) "
              "JOIN deliveries d ON d.seq = u.old",
              {intArray(old), intArray(*fresh), p(batch.now)});
          !st)
        return st;
      if (auto st = s.exec("redelivering", "DELETE FROM deliveries WHERE seq = ANY($1::bigint[])",
                           {intArray(old)});
          !st)
        return st;
      out.redelivered.back() += old.size();
      queued.insert(targets.begin(), targets.end());
    }
    // What this transaction sees of the queues counts only once it commits: the next commit of
    // webhooks asks again.
    {
      std::lock_guard lock(oldestMu_);
      for (const auto& target : queued) oldestWaiting_.erase(target);
    }
    std::map<std::string, int64_t> oldest;
    return boundQueues(s, queued, limits_.maxWaiting, batch.now, out, oldest);
  };
  bool durable = batch.durable || !batch.webhooks.empty();
  if (auto st = transaction(body, durable); !st) return fail(st.error());
  return out;
}

// ---- the queues ----------------------------------------------------------------------------

Result<std::vector<TargetQueue>> PostgresStore::queues() {
  std::vector<TargetQueue> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("reading the queues",
                     "SELECT target, count(*), min(created_at), (SELECT next_attempt_at FROM "
                     "deliveries f WHERE f.target = d.target AND f.status = 0 ORDER BY f.seq "
                     "LIMIT 1) FROM deliveries d WHERE status = 0 GROUP BY target ORDER BY target");
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      out.push_back(TargetQueue{.target = r->str(i, 0),
                                .waiting = static_cast<size_t>(r->i64(i, 1)),
                                .oldest = fromMillis(r->i64(i, 2)),
                                .nextAttemptAt = fromMillis(r->i64(i, 3))});
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

namespace {

DeliveryRecord recordFrom(const Rows& r, int i) {
  DeliveryRecord d;
  d.seq = r.i64(i, 0);
  d.id = r.str(i, 1);
  d.event = r.str(i, 2);
  d.repo = r.str(i, 3);
  d.issue = r.i64(i, 4);
  d.target = r.str(i, 5);
  d.status = static_cast<DeliveryStatus>(r.i64(i, 6));
  d.attempts = static_cast<int>(r.i64(i, 7));
  d.lastStatus = static_cast<int>(r.i64(i, 8));
  d.lastError = r.str(i, 9);
  if (d.status == DeliveryStatus::kWaiting) d.nextAttemptAt = fromMillis(r.i64(i, 10));
  d.createdAt = fromMillis(r.i64(i, 11));
  d.queuedAt = fromMillis(r.i64(i, 12));
  d.updatedAt = fromMillis(r.i64(i, 13));
  return d;
}

}  // namespace

Result<std::vector<StoredDelivery>> PostgresStore::waiting(const std::string& target,
                                                           int64_t afterSeq, size_t limit) {
  static const std::string sql = fmt::format(
      "SELECT {}, w.body FROM deliveries d JOIN webhooks w ON w.wid = d.wid "
      "WHERE d.target = $1 AND d.status = 0 AND d.seq > $2 ORDER BY d.seq LIMIT $3",
      kDeliveryColumns);
  std::vector<StoredDelivery> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("reading a queue", sql.c_str(),
                     {p(target), p(afterSeq), p(static_cast<int64_t>(limit))});
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      out.push_back(StoredDelivery{.record = recordFrom(*r, i), .body = r->str(i, 14)});
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<bool> PostgresStore::lease(const std::string& target, const std::string& owner,
                                  TimePoint now, TimePoint until) {
  bool taken = false;
  auto st = statement([&](Session& s) -> Status {
    auto r = s.query("taking a lease",
                     "INSERT INTO leases(target, owner, until) VALUES($1, $2, $3) ON CONFLICT "
                     "(target) DO UPDATE SET owner = excluded.owner, until = excluded.until "
                     "WHERE leases.owner = excluded.owner OR leases.until < $4 RETURNING 1",
                     {p(target), p(owner), p(until), p(now)});
    if (!r) return fail(r.error());
    taken = r->size() > 0;
    return ok();
  });
  if (!st) return fail(st.error());
  return taken;
}

Status PostgresStore::releaseLease(const std::string& target, const std::string& owner) {
  return statement([&](Session& s) {
    return s.exec("releasing a lease", "DELETE FROM leases WHERE target = $1 AND owner = $2",
                  {p(target), p(owner)});
  });
}

Status PostgresStore::wake(const std::string& target, TimePoint now) {
  return transaction([&](Session& s) -> Status {
    if (auto st = s.exec("waking a queue",
                         "UPDATE deliveries SET next_attempt_at = $1 WHERE target = $2 AND "
                         "status = 0 AND next_attempt_at > $1",
                         {p(now), p(target)});
        !st)
      return st;
    if (auto st =
            s.exec("waking a queue", "SELECT pg_advisory_xact_lock($1::bigint)", {p(kWakeLock)});
        !st)
      return st;
    return s.exec("waking a queue",
                  "INSERT INTO wakes(target, n) VALUES($1, nextval('wake_numbers')) ON CONFLICT "
                  "(target) DO UPDATE SET n = excluded.n",
                  {p(target)});
  });
}

Result<std::vector<std::string>> PostgresStore::wokenAfter(int64_t& cursor) {
  std::vector<std::string> out;
  int64_t next = cursor;
  auto st = transaction([&](Session& s) -> Status {
    out.clear();
    if (cursor == 0) {
      auto r = s.query("reading wakes", "SELECT coalesce(max(n), 0) + 1 FROM wakes");
      if (!r) return fail(r.error());
      next = r->i64(0, 0);
      return ok();
    }
    auto r = s.query("reading wakes", "SELECT target, n FROM wakes WHERE n >= $1 ORDER BY n",
                     {p(cursor)});
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      out.push_back(r->str(i, 0));
      next = std::max(next, r->i64(i, 1) + 1);
    }
    return ok();
  });
  if (!st) return fail(st.error());
  cursor = next;
  return out;
}

// ---- the operator --------------------------------------------------------------------------

Result<std::vector<DeliveryRecord>> PostgresStore::deliveries(const DeliveryFilter& filter) {
  std::string sql = fmt::format(
      "SELECT {} FROM deliveries d JOIN webhooks w ON w.wid = d.wid WHERE true", kDeliveryColumns);
  std::vector<Param> params;
  if (!filter.target.empty()) {
    params.push_back(p(filter.target));
    sql += fmt::format(" AND d.target = ${}", params.size());
  }
  if (filter.status) {
    params.push_back(p(static_cast<int64_t>(*filter.status)));
    sql += fmt::format(" AND d.status = ${}", params.size());
  }
  if (filter.since) {
    params.push_back(p(*filter.since));
    sql += fmt::format(" AND d.created_at >= ${}", params.size());
  }
  params.push_back(p(static_cast<int64_t>(filter.limit)));
  sql += fmt::format(" ORDER BY d.seq DESC LIMIT ${}", params.size());
  std::vector<DeliveryRecord> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("listing deliveries", sql.c_str(), params);
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) out.push_back(recordFrom(*r, i));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::pair<std::string, uint64_t>>> PostgresStore::deadCounts() {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto st = statement([&](Session& s) -> Status {
    out.clear();
    auto r = s.query("counting dead letters", "SELECT target, n FROM dead_counts ORDER BY target");
    if (!r) return fail(r.error());
    for (int i = 0; i < r->size(); ++i) {
      out.emplace_back(r->str(i, 0), static_cast<uint64_t>(r->i64(i, 1)));
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- upkeep --------------------------------------------------------------------------------

Result<Expired> PostgresStore::expire(TimePoint now) {
  Expired out;
  auto st = transaction([&](Session& s) -> Status {
    out = Expired{};
    auto gone =
        s.query("expiring", "DELETE FROM accepted WHERE at < $1", {p(now - limits_.acceptedFor)});
    if (!gone) return fail(gone.error());
    out.acceptedBodies = static_cast<size_t>(gone->changed());
    auto lapsed = s.query(
        "expiring", "DELETE FROM registrations WHERE parked_until IS NULL AND renewed_at <= $1",
        {p(now - limits_.registrationsFor)});
    if (!lapsed) return fail(lapsed.error());
    auto records =
        s.query("expiring", "DELETE FROM deliveries WHERE status <> 0 AND updated_at < $1",
                {p(now - limits_.keepFor)});
    if (!records) return fail(records.error());
    out.records = static_cast<size_t>(records->changed());
    if (out.records > 0) {
      if (auto st = s.exec("expiring",
                           "DELETE FROM webhooks w WHERE NOT EXISTS (SELECT 1 FROM deliveries d "
                           "WHERE d.wid = w.wid)");
          !st)
        return st;
    }
    // Parkings that ended: the registration goes, and unless its URL is registered (or parked)
    // otherwise, what waits for it becomes dead letters.
    auto ended = s.query("ending parkings",
                         "DELETE FROM registrations WHERE parked_until IS NOT NULL AND "
                         "parked_until <= $1 RETURNING repo, issue, branch, url",
                         {p(now)});
    if (!ended) return fail(ended.error());
    std::set<std::string> urls;
    for (int i = 0; i < ended->size(); ++i) {
      events::AgentRegistration r;
      r.repo = ended->str(i, 0);
      r.issue = ended->i64(i, 1);
      r.branch = ended->str(i, 2);
      r.url = ended->str(i, 3);
      urls.insert(r.url);
      out.parkingEnded.push_back(std::move(r));
    }
    if (urls.empty()) return ok();
    auto dead = s.query(
        "ending parkings",
        "WITH dead AS (UPDATE deliveries d SET status = 1, last_error = $2, updated_at = $3 "
        "WHERE d.status = 0 AND d.target = ANY($1::text[]) AND NOT EXISTS (SELECT 1 FROM "
        "registrations r WHERE r.url = d.target) RETURNING d.target), "
        "counted AS (SELECT target, count(*) AS n FROM dead GROUP BY target), "
        "bump AS (INSERT INTO dead_counts(target, n) SELECT target, n FROM counted "
        "ON CONFLICT (target) DO UPDATE SET n = dead_counts.n + excluded.n) "
        "SELECT target, n FROM counted ORDER BY target",
        {textArray(std::vector<std::string>(urls.begin(), urls.end())), p(kParkingError), p(now)});
    if (!dead) return fail(dead.error());
    for (int i = 0; i < dead->size(); ++i) {
      out.unparked.emplace_back(dead->str(i, 0), static_cast<size_t>(dead->i64(i, 1)));
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace varno::relay
