// The `relay` command family: `relay run`, the webhook relay process.
#include "relay/commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "cli/version.hpp"
#include "net/metrics.hpp"
#include "net/url.hpp"
#include "relay/postgres_store.hpp"
#include "relay/server.hpp"
#include "relay/sqlite_store.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace relay {

namespace {

constexpr int kDefaultPort = 8080;
constexpr std::string_view kRelaySecretEnv = "VARNO_RELAY_SECRET";
// Given to Server::stop on both ways out of runRelay: after a stop signal, and when signal
// handling cannot be switched to serving.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The flags of `relay run` as given. Durations stay text here; runRelay parses them, so that a bad
// one is reported under its flag's name. The numbers are signed ints for the same reason: a
// negative value can be refused before it is cast to size_t.
struct RunOptions {
  std::string host;
  int port = kDefaultPort;
  std::string secretFile;
  bool insecureNoSignature = false;
  std::vector<std::string> registerFrom;
  std::string stateFile;
  std::string store;
  std::string storePasswordFile;
  std::string lease = "30s";
  std::string deliverySecretFile;
  std::vector<std::string> metricsFrom;
  int maxWaiting = 100000;
  int maxConnections = 64;
  std::string retryFor = "24h";
  std::string keepFor = "168h";
  std::string parkFor = "15m";
  int pipeline = 1;
  // Taken from the server's own default, and handed on as the flag's default in
  // registerRelayCommands, so the number lives in one place.
  int maxConnsPerPeer = static_cast<int>(net::ServerOptions{}.maxConnectionsPerPeer);
  bool debug = false;
};

}  // namespace

// "24h", "15m", "30s", "1h30m", "500ms", "7d": a number and a unit, as many as given.
Result<std::chrono::milliseconds> parseDuration(std::string_view s) {
  // Every malformed input ends in this one message, which quotes the whole text and not just the
  // part that failed.
  auto bad = [&] {
    return fail(errorf("invalid duration {}: want a number and a unit such as 24h, 15m or 30s",
                       text::quote(s)));
  };
  // Without this check the loop would not run and an empty text would count as a duration of zero.
  if (s.empty()) return bad();
  std::chrono::milliseconds total{0};
  size_t i = 0;
  // Each round reads one number with its unit and adds it up: "1h30m" gives 1 * 3600000, then 30 *
  // 60000, so 5400000 ms. Units may come in any order and may repeat.
  while (i < s.size()) {
    size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // A number must come first, which also refuses signs and spaces. Nine digits at most keep the
    // product below in range: 999999999 days are about 8.6e16 ms, well inside int64_t.
    if (digits == i || digits - i > 9) return bad();
    int64_t n = 0;
    for (size_t k = i; k < digits; ++k) n = n * 10 + (s[k] - '0');
    // The unit is everything up to the next digit and has to match as a whole. That keeps "ms"
    // apart from "m", and makes "1.5h" fail, since its first unit reads as ".". A number at the
    // end without a unit leaves an empty unit and fails too.
    size_t unitEnd = digits;
    while (unitEnd < s.size() && (s[unitEnd] < '0' || s[unitEnd] > '9')) ++unitEnd;
    std::string_view unit = s.substr(digits, unitEnd - digits);
    int64_t ms = 0;
    if (unit == "ms") {
      ms = 1;
    } else if (unit == "s") {
      ms = 1000;
    } else if (unit == "m") {
      ms = 60 * 1000;
    } else if (unit == "h") {
      ms = 3600 * 1000;
    } else if (unit == "d") {
      ms = 24 * 3600 * 1000;
    } else {
      return bad();
    }
    total += std::chrono::milliseconds(n * ms);
    i = unitEnd;
  }
  return total;
}

namespace {

// $XDG_STATE_HOME/varno or ~/.local/state/varno: a folder of the user's own, never a shared one
// where someone else could plant registrations.
std::string defaultStateFile() {
  // Evaluated while the commands are registered, as the default of --state-file. XDG_STATE_HOME
  // wins over HOME.
  if (auto xdg = sys::getenv("XDG_STATE_HOME")) return *xdg + "/varno/relay-registrations.json";
  if (auto home = sys::getenv("HOME"))
    return *home + "/.local/state/varno/relay-registrations.json";
  // With neither variable set there is no default path. Unless --store is given, storeBeside then
  // passes the empty path on and runRelay keeps its data in memory.
  return "";
}

// The store beside the state file: its path with ".db" in place of the extension.
std::string storeBeside(const std::string& stateFile) {
  if (stateFile.empty()) return "";
  std::filesystem::path p(stateFile);
  // "relay-registrations.json" becomes "relay-registrations.db"; a name without an extension gets
  // ".db" appended.
  p.replace_extension(".db");
  return p.string();
}

// Creates the state file's missing folders with mode 0700. A folder that exists keeps its mode:
// it may be shared (a 1777 /tmp) or set up by the operator, and is not ours to change.
Status ensureFolder(const std::string& file) {
  auto folder = std::filesystem::path(file).parent_path();
  // A bare file name lies in the working directory, so there is nothing to create.
  if (folder.empty()) return ok();
  std::vector<std::filesystem::path> missing;
  // Walks up from the file's folder to the first ancestor that exists, collecting the missing ones
  // deepest first. A relative path ends the walk when its parent becomes empty.
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. The walk stops there, and nothing at or above that point is created or has its mode
    // changed.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The parent of "/" is "/" itself, so without this the loop would never end if even the root
    // could not be examined.
    if (p == p.parent_path()) break;
  }
  // Reversed, because a parent must exist before its child: with only /home/u/.local present,
  // "state" is made first and "varno" inside it second.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Skipping to the next folder also skips the chmod below, which would otherwise change the
      // mode of a folder this process did not create.
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs, not ours
      return fail(errorf("creating {}: {}", it->string(), sys::errnoText(errno)));
    }
    // The umask may have narrowed it further; exactly 0700 is what a private folder needs.
    if (::chmod(it->c_str(), 0700) != 0) {
      return fail(errorf("chmod {}: {}", it->string(), sys::errnoText(errno)));
    }
  }
  return ok();
}

// Checks the options and secrets first, then opens the store, loads it into the server, and only
// then listens. Each failure up to that point returns an error with no port opened. Once serving,
// it blocks until a stop signal and shuts the server down with the grace period.
Status runRelay(const cli::Context& ctx, const RunOptions& o) {
  // Blocked before any task starts, so that every task inherits the mask; until the relay
  // serves, a signal ends the process at once.
  sys::StopSignals signals;
  if (auto st = signals.begin(); !st) return st;
  // Shared by pointer because the logger is copied into the server's configuration: the copies
  // must lock the same mutex, or lines from different threads could mix. The stream is held by
  // reference, so the context has to outlive every copy of the logger.
  auto errMu = std::make_shared<std::mutex>();
  log::Logger logger([errMu, &err = ctx.stderr_()](std::string_view line) {
    std::lock_guard lock(*errMu);
    err << line;
    err.flush();
  });
  logger.printf("relay: starting varno {}", cli::versionText());
  // Sets process-wide state, so it comes before the server can answer a request for /metrics.
  if (auto st = net::allowMetricsFrom(o.metricsFrom); !st) return st;

  auto forgeSecret = webhooks::loadSecret(o.secretFile, kRelaySecretEnv);
  if (!forgeSecret) return fail(wrap("webhook secret", forgeSecret.error()));
  // An empty secret is not an error for loadSecret, so it is caught here: unsigned webhooks need
  // the explicit flag. When a secret is present the flag has no effect in this function.
  if (forgeSecret->empty() && !o.insecureNoSignature) {
    return fail(
        errorf("no webhook secret: give --secret-file or set {} (or "
               "--insecure-no-signature to accept unsigned webhooks)",
               kRelaySecretEnv));
  }
  // Unlike the webhook secret, this one may be empty without a flag; the start then goes on and
  // the log below says what that means.
  auto deliverySecret = webhooks::loadSecret(o.deliverySecretFile, webhooks::kDeliverySecretEnv);
  if (!deliverySecret) return fail(wrap("delivery secret", deliverySecret.error()));

  ServerConfig cfg;
  // Networks given on the command line replace the defaults and do not add to them. Whoever passes
  // --register-from and still wants loopback callers to register must list loopback too.
  for (const auto& cidr : o.registerFrom.empty() ? defaultRegisterFrom() : o.registerFrom) {
    auto net = parseNetwork(cidr);
    if (!net) return fail(wrap("--register-from", net.error()));
    cfg.registerFrom.push_back(*net);
  }
  // These range checks must stay ahead of the casts to size_t further down: -1 would otherwise
  // turn into the largest possible limit.
  if (o.maxWaiting <= 0) return fail(errorf("--max-waiting must be positive"));
  if (o.maxConnections <= 0) return fail(errorf("--max-connections must be positive"));
  if (o.pipeline <= 0 || o.pipeline > 256) {
    return fail(errorf("--pipeline must be between 1 and 256"));
  }
  if (o.maxConnsPerPeer <= 0) return fail(errorf("--max-conns-per-peer must be positive"));
  cfg.http.maxConnectionsPerPeer = static_cast<size_t>(o.maxConnsPerPeer);
  auto retryFor = parseDuration(o.retryFor);
  if (!retryFor) return fail(wrap("--retry-for", retryFor.error()));
  auto keepFor = parseDuration(o.keepFor);
  if (!keepFor) return fail(wrap("--keep-for", keepFor.error()));
  auto parkFor = parseDuration(o.parkFor);
  if (!parkFor) return fail(wrap("--park-for", parkFor.error()));
  cfg.forgeSecret = *forgeSecret;
  cfg.stateFile = o.stateFile;
  // The cast to whole seconds truncates: "1500ms" becomes 1 s and "900ms" becomes 0 s. The same
  // holds for --keep-for below, while --retry-for is passed on in milliseconds.
  cfg.parkFor = std::chrono::duration_cast<std::chrono::seconds>(*parkFor);
  cfg.delivery.secret = *deliverySecret;
  cfg.delivery.retryFor = *retryFor;
  cfg.delivery.maxConnections = static_cast<size_t>(o.maxConnections);
  // The limits have to be complete before a store is opened, since both kinds of store are given
  // them at open.
  cfg.delivery.limits.maxWaiting = static_cast<size_t>(o.maxWaiting);
  cfg.delivery.limits.keepFor = std::chrono::duration_cast<std::chrono::seconds>(*keepFor);
  cfg.delivery.window = static_cast<size_t>(o.pipeline);
  cfg.delivery.transport = ctx.transport;
  cfg.logger = logger;
  cfg.debug = o.debug;
  auto lease = parseDuration(o.lease);
  if (!lease) return fail(wrap("--lease", lease.error()));
  // Compared in milliseconds, so "999ms" is refused and "1000ms" is accepted.
  if (*lease < std::chrono::seconds(1)) return fail(errorf("--lease must be at least 1s"));
  cfg.delivery.lease = std::chrono::duration_cast<std::chrono::milliseconds>(*lease);
  // Picks one of three stores. A PostgreSQL connection leaves storePath empty; otherwise --store
  // is the SQLite file, or failing that the path beside the state file. An empty storePath without
  // PostgreSQL means memory only.
  const bool postgres = isPostgresConnection(o.store);
  const std::string storePath =
      postgres ? "" : (o.store.empty() ? storeBeside(o.stateFile) : o.store);
  // Refused instead of ignored, so that an operator who mistyped the --store connection does not
  // end up with a local SQLite file.
  if (!o.storePasswordFile.empty() && !postgres) {
    return fail(errorf("--store-password-file needs a PostgreSQL --store"));
  }
  if (postgres) {
    // Stays empty without a password file. It is passed beside the connection string, not merged
    // into it.
    std::string password;
    if (!o.storePasswordFile.empty()) {
      auto pw = webhooks::loadSecret(o.storePasswordFile, "");
      if (!pw) return fail(wrap("--store-password-file", pw.error()));
      password = *pw;
    }
    auto store =
        PostgresStore::open({.connection = o.store, .password = password}, cfg.delivery.limits);
    if (!store) return fail(store.error());
    cfg.store = std::move(*store);
  } else if (!storePath.empty()) {
    // Given the store's path, not the state file's: with --store elsewhere, it is that file's
    // folder that gets created.
    if (auto st = ensureFolder(storePath); !st) return st;
    // Opened here, so that a store that cannot be used ends the start with its own words.
    auto store = SqliteStore::open(storePath, cfg.delivery.limits);
    if (!store) return fail(store.error());
    cfg.store = std::move(*store);
    // One relay per SQLite store: its leases on targets are its own across restarts.
    cfg.delivery.owner = "local";
  } else {
    logger.print(
        "relay: warning: no --store and no --state-file: what the relay accepts is kept in memory "
        "only and lost at a restart");
  }

  // cfg is moved from here on and must not be read again. The messages below therefore use the
  // local forgeSecret, deliverySecret and storePath.
  Server server(std::move(cfg));
  // Has to succeed before start, so that registrations and waiting deliveries from an earlier run
  // are in place when the first request arrives.
  if (auto st = server.load(); !st) return fail(wrap("loading the store", st.error()));
  if (forgeSecret->empty()) {
    logger.print(
        "relay: warning: --insecure-no-signature: webhooks are accepted without a signature");
  }
  if (deliverySecret->empty()) {
    logger.print(
        "relay: no delivery secret: deliveries are unsigned, so /wakeup endpoints cannot tell "
        "them from anyone else's posts, and /register is open to every caller of the "
        "--register-from networks");
  } else {
    logger.print(
        "relay: deliveries are signed with the delivery secret; /register takes only requests "
        "signed with it, from the --register-from networks");
  }
  // The port logged below is the one start returned, not the one asked for.
  auto port = server.start(o.host, o.port);
  if (!port) return fail(port.error());
  logger.printf("relay: {} registration(s) restored from {}", server.registry().list().size(),
                postgres            ? "the PostgreSQL store"
                : storePath.empty() ? "(no store)"
                                    : storePath);
  logger.printf("relay: listening on {}:{}", o.host.empty() ? "0.0.0.0" : o.host, *port);

  // From here a signal is left for waitForStop and no longer ends the process at once. If the
  // switch fails, the server is already running and has to be stopped before returning.
  if (auto st = signals.serving(); !st) {
    server.stop(kShutdownGrace);
    return st;
  }
  signals.waitForStop();
  logger.print("relay: shutting down...");
  server.stop(kShutdownGrace);
  return ok();
}

// The text repeats limits and defaults as plain words (36 hours, 24 hours, the back-off steps, the
// retried status codes). Nothing ties them to the code, so a change there has to be made here as
// well.
constexpr const char* kRunLong =
    R"(Receive the forge's webhooks on POST /forgejo and deliver them as wakeup events to the
listeners registered for them.

A comment created on an issue or pull request becomes an "issue_comment" event, a closed pull
request a "pull_request_closed" event (status "merged" or "closed"), a finished Actions run an
"action_run" event (branch and status); every other webhook is acknowledged and dropped.

Each webhook must carry a valid X-Forgejo-Signature (HMAC-SHA256 of the body under the hook's
secret, from --secret-file or VARNO_RELAY_SECRET); a wrong or missing signature is answered 401.
Each webhook taken is logged on one line: its event, repository, issue or branch, delivery id
and number of targets.

Listeners register with POST /register and deregister with DELETE /register (body:
{"repo","issue","branch","url"}); a registration expires 36 hours after its last renewal. Only
callers in the --register-from networks may register. A registration for every event of a repo
(no issue, no branch) removed with DELETE stays parked for --park-for: its events are kept for
it and delivered if it registers again in that time.

Everything the relay takes is kept in its store (--store, SQLite; by default beside --state-file,
registrations.json -> registrations.db, whose registrations are imported at the first start): a
webhook is answered 200 only once it and its deliveries are on disk, and 503 with Retry-After
when the store cannot take it. The same webhook sent again within 24 hours (the forge retrying,
a replay, also after a restart) is answered 200 and not delivered twice.

Each event is POSTed to every matching registration's url, in order per target over a kept-alive
connection. Transport errors, 408, 425, 429 and 5xx answers are retried with back-off (1 s,
doubling, at most 5 min; Retry-After honoured) for --retry-for; a delivery waiting for its retry
holds its target's later ones, no other target's. 3xx and other 4xx answers fail it at once. A
delivery that fails for good is kept as a dead letter for --keep-for (as are delivered ones):
"varno relay deliveries" lists them and "varno relay redeliver" sends them again. A target's
queue holds at most --max-waiting deliveries; past it the oldest become dead letters. Up to
--pipeline deliveries go down a target's connection before the first answer comes back (only for
servers that read pipelined requests one at a time, as varno's listeners do).

Every delivery carries webhook-id (the same on every attempt and to every target: made from the
webhook's body) and webhook-timestamp; with a delivery secret (from --delivery-secret-file or
VARNO_DELIVERY_SECRET) also webhook-signature, in the Standard Webhooks format. With a delivery
secret, GET /deliveries and POST /redeliver take only requests signed with it.)";

constexpr const char* kRunExample =
    R"(  varno relay run --port 8080 --secret-file /etc/varno/webhook-secret \
    --delivery-secret-file /etc/varno/delivery-secret --register-from 10.0.0.0/8)";

// ---- the operator's commands ---------------------------------------------------------------

struct OperatorOptions {
  // Shared by `deliveries` and `redeliver`, each with an instance of its own. Only `deliveries`
  // has flags for status and json, so for `redeliver` json stays null.
  std::string relay;
  std::string target;
  std::string status;
  std::string since;
  std::shared_ptr<const cli::JsonOutput> json;
};

// The --json fields of a delivery of `relay deliveries`: the keys of the relay's answer.
constexpr std::string_view kDeliveryFields[] = {
    "id",       "event",       "repo",       "issue",           "target",    "status",
    "attempts", "last_status", "last_error", "next_attempt_at", "created_at"};

// A delivery of the relay's answer as a record of every field: what the relay sends as 0 or ""
// for "none" is null.
json::Ordered deliveryRecord(const json::Value& d) {
  // Keys are written in the order of kDeliveryFields, whatever the order in the answer. Keys the
  // relay sends beyond these are dropped, and one it leaves out becomes null, so every record has
  // the same shape.
  json::Ordered o = json::Ordered::object();
  for (std::string_view key : kDeliveryFields) {
    const json::Value* m = json::member(d, key);
    json::Ordered v = m ? json::Ordered(*m) : json::Ordered();
    // Zero means "none" only for issue and last_status. For
    // {"issue":0,"attempts":0,"last_error":""} the record has issue null, attempts 0 and
    // last_error null: no attempts yet is a real count.
    const bool none = (v.is_number_integer() && v.get<int64_t>() == 0 &&
                       (key == "issue" || key == "last_status")) ||
                      (v.is_string() && v.get<std::string>().empty());
    o[std::string(key)] = none ? json::Ordered() : std::move(v);
  }
  return o;
}

// Applies to the signed and the unsigned client alike.
constexpr auto kOperatorTimeout = std::chrono::seconds(30);

// A client for the relay's operator endpoints: signed as a control request when there is a
// delivery secret (VARNO_DELIVERY_SECRET), as the relay then demands.
Result<net::HttpClient> operatorClient(const cli::Context& ctx) {
  // The operator's commands have no flag for a secret file, so the path is empty and the secret
  // comes from the environment variable.
  auto secret = webhooks::loadSecret("", webhooks::kDeliverySecretEnv);
  if (!secret) return fail(wrap("delivery secret", secret.error()));
  if (secret->empty()) return ctx.http(kOperatorTimeout);
  // Signing wraps the transport of the context's own client, so signed requests leave by the same
  // way as unsigned ones.
  return net::HttpClient(kOperatorTimeout, webhooks::controlSigningTransport(
                                               ctx.http(kOperatorTimeout).transport(), *secret));
}

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// TIME as RFC 3339, or a duration ago ("2h": two hours before now).
Result<std::string> sinceTime(std::string_view text, std::chrono::system_clock::time_point now) {
  // Tried first, and returned exactly as typed, so a time with an offset keeps it. Only text that
  // is no RFC 3339 time is read as a duration.
  if (auto t = timeutil::parseRFC3339(text)) return std::string(text);
  auto ago = parseDuration(text);
  if (!ago) {
    return fail(
        errorf("invalid time {}: want RFC 3339 (2027-01-02T15:04:05Z) or a duration "
               "ago such as 2h",
               text::quote(text)));
  }
  // Counted back from the caller's clock: at 15:04:05Z, "2h" gives 13:04:05Z and "1h30m" gives
  // 13:34:05Z. The offset is set to zero so that the text is in UTC.
  auto t = timeutil::fromSystem(now - *ago);
  t.offsetSeconds = 0;
  return timeutil::formatRFC3339(t);
}

namespace {

Status deliveriesRun(const cli::Context& ctx, const OperatorOptions& o) {
  std::string query;
  // Leaves out filters that were not given and puts "?" before the first one and "&" before the
  // others. A target "a b" with status "failed" gives "?target=a+b&status=failed"; no filters at
  // all give an empty query.
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    query += query.empty() ? "?" : "&";
    query += fmt::format("{}={}", name, net::queryEscape(value));
  };
  add("target", o.target);
  add("status", o.status);
  if (!o.since.empty()) {
    // Resolved here, so the relay gets an absolute time, and a bad --since fails before any
    // request is sent.
    auto since = sinceTime(o.since, ctx.now());
    if (!since) return fail(since.error());
    add("since", *since);
  }
  auto client = operatorClient(ctx);
  if (!client) return fail(client.error());
  auto resp = client->request("GET", trimSlash(o.relay) + "/deliveries" + query, {}, "");
  if (!resp) return fail(resp.error());
  // The relay's own words are passed on with the status, since they say why it refused, for
  // example a missing signature.
  if (resp->status != 200) {
    return fail(errorf("relay returned HTTP {}: {}", resp->status, text::trimSpace(resp->body)));
  }
  auto doc = json::parseDocument(resp->body);
  if (!doc || !doc->is_array()) return fail(errorf("relay answered something that is no list"));
  // The JSON way out keeps null apart from 0 through deliveryRecord; the table below shows both as
  // an empty cell for issue and last status.
  if (o.json && o.json->enabled()) {
    std::vector<json::Ordered> records;
    for (const auto& d : *doc) records.push_back(deliveryRecord(d));
    return o.json->printList(ctx, records);
  }
  // One line per delivery, columns padded to their widest cell.
  std::vector<std::vector<std::string>> rows = {{"ID", "EVENT", "REPO", "ISSUE", "TARGET", "STATUS",
                                                 "ATTEMPTS", "LAST STATUS", "LAST ERROR",
                                                 "NEXT ATTEMPT", "CREATED"}};
  // A missing or null field becomes an empty cell, a string is taken without quotes, and anything
  // else is written as JSON, so the number 3 becomes "3".
  auto str = [](const json::Value& v, const char* key) -> std::string {
    const json::Value* m = json::member(v, key);
    if (!m || m->is_null()) return "";
    if (m->is_string()) return m->get<std::string>();
    return m->dump();
  };
  for (const auto& d : *doc) {
    // The relay's 0 for "none" is blanked in these two columns only; attempts still shows "0". The
    // cells must follow the order of the header row above.
    std::string issue = str(d, "issue");
    std::string last = str(d, "last_status");
    rows.push_back({str(d, "id"), str(d, "event"), str(d, "repo"), issue == "0" ? "" : issue,
                    str(d, "target"), str(d, "status"), str(d, "attempts"), last == "0" ? "" : last,
                    text::escapeControls(str(d, "last_error")), str(d, "next_attempt_at"),
                    str(d, "created_at")});
  }
  // The header is row 0, so there is a first row even for an empty list, and no column is narrower
  // than its title. The loop indexes width by cell, so no row may have more cells than the header.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the column's width plus a gap of two: a 4-character cell in a column 8 wide gets 8
      // - 4 + 2 = 6 spaces. The last column gets none, and spaces left by empty cells at the end
      // of a line are trimmed before it is added.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // The cells hold text from webhooks and targets, so the finished table goes through outsideText
  // before it reaches the terminal.
  ctx.stdout_() << ctx.outsideText(out);
  return ok();
}

Status redeliverRun(const cli::Context& ctx, const OperatorOptions& o, const cli::Args& ids) {
  json::Ordered body = json::Ordered::object();
  // Two forms that exclude each other: delivery ids alone, or a target together with a time.
  // Mixing them, or giving only half of the second form, fails before anything is sent, so a
  // target alone never puts its whole history back in the queue.
  if (!ids.empty()) {
    if (!o.target.empty() || !o.since.empty()) {
      return fail(errorf("give either delivery ids or --target and --since"));
    }
    body["ids"] = ids;
  } else {
    if (o.target.empty() || o.since.empty()) {
      return fail(errorf("give delivery ids, or --target and --since"));
    }
    // As in deliveriesRun, a duration such as "2h" is turned into an absolute time here, by this
    // machine's clock.
    auto since = sinceTime(o.since, ctx.now());
    if (!since) return fail(since.error());
    body["target"] = o.target;
    body["since"] = *since;
  }
  auto client = operatorClient(ctx);
  if (!client) return fail(client.error());
  auto resp = client->request("POST", trimSlash(o.relay) + "/redeliver",
                              {{"Content-Type", "application/json"}}, json::encode(body));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(errorf("relay returned HTTP {}: {}", resp->status, text::trimSpace(resp->body)));
  }
  // Stays 0 when the answer cannot be parsed or lacks the field. The 200 alone decides success, so
  // the command still ends well and prints 0.
  int64_t n = 0;
  auto doc = json::parseDocument(resp->body);
  if (doc && doc->is_object()) (void)json::getInt64(*doc, "redelivered", n);
  ctx.stdout_() << fmt::format("redelivered {} delivery(ies)\n", n);
  return ok();
}

// The three status words here are the ones the --status filter of `deliveries` describes.
constexpr const char* kDeliveriesLong =
    R"(List the relay's deliveries, newest first: those waiting for their target (status
"waiting"), the dead letters that failed for good ("failed") and those delivered
("delivered"), which the relay keeps for its --keep-for.

The relay answers callers of its --register-from networks; with a delivery secret
(VARNO_DELIVERY_SECRET) the request is signed with it.)";

constexpr const char* kRedeliverLong =
    R"(Put deliveries back in their targets' queues, with their ids: those named (a delivery id is
its webhook-id, the same for every target it went to), or those of --target since --since.

TIME is RFC 3339 or a duration ago ("2h", "30m").)";

}  // namespace

}  // namespace relay

// Builds the `relay` group and its three commands. Each command's flags write into an options
// object that its run callback reads later.
void registerRelayCommands(cli::Command& root) {
  using namespace relay;
  auto& group = root.addCommand(
      {.use = "relay",
       .shortHelp = "Webhook relay: forward forge webhooks to registered listeners"});
  // Held by a shared_ptr because the flags keep plain pointers to its fields and are parsed after
  // this function has returned. The copy captured by setRun keeps the object alive until then; a
  // local object would leave those pointers dangling.
  auto o = std::make_shared<RunOptions>();
  auto& cmd = group.addCommand({.use = "run",
                                .shortHelp = "Start the relay: receive webhooks and deliver them "
                                             "to registered listeners",
                                .longHelp = kRunLong,
                                .example = kRunExample});
  auto& f = cmd.flags();
  f.stringVar(&o->host, "host", "0.0.0.0", "Address to listen on");
  f.intVar(&o->port, "port", kDefaultPort, "Port to listen on");
  f.stringVar(&o->secretFile, "secret-file", "",
              "File holding the forge's webhook secret (or set VARNO_RELAY_SECRET)");
  f.boolVar(&o->insecureNoSignature, "insecure-no-signature", false,
            "Accept webhooks without a secret to check their signature against");
  f.stringArrayVar(&o->registerFrom, "register-from", {},
                   "Network (CIDR) allowed to register (repeatable; default: loopback and the "
                   "private ranges)");
  f.stringVar(&o->stateFile, "state-file", defaultStateFile(),
              "Registrations of an older relay (JSON), imported into the store at its first "
              "start; the store goes beside it unless --store is given");
  f.stringVar(&o->store, "store", "",
              "SQLite file holding registrations, accepted webhooks and deliveries (default: "
              "--state-file with .db in place of its extension), or a PostgreSQL database that "
              "several relays share (postgresql://… or a libpq connection string, no password)");
  f.stringVar(&o->storePasswordFile, "store-password-file", "",
              "File holding the PostgreSQL store's password (or set PGPASSWORD)");
  f.stringVar(&o->lease, "lease", "30s",
              "How long a relay holds a target's deliveries in a shared store; one that dies "
              "hands them on when it runs out (keep it above twice an attempt's 5 s, or another "
              "relay may take a target while an attempt waits)");
  f.stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
              "File holding the secret that signs deliveries (or set VARNO_DELIVERY_SECRET)");
  f.intVar(&o->maxWaiting, "max-waiting", 100000,
           "Deliveries that may wait per target; beyond it the oldest become dead letters");
  f.intVar(&o->maxConnections, "max-connections", 64, "Connections out to targets at most");
  f.stringVar(&o->retryFor, "retry-for", "24h",
              "How long a delivery is retried before it becomes a dead letter");
  f.stringVar(&o->keepFor, "keep-for", "168h",
              "How long delivered ones and dead letters are kept for the operator");
  f.stringVar(&o->parkFor, "park-for", "15m",
              "How long a removed registration for every event of a repo keeps its events");
  f.intVar(&o->pipeline, "pipeline", 1,
           "Deliveries in flight on a target's connection before its first answer (1: one at a "
           "time)");
  // Passes the field's current value as the default, which is the one RunOptions took from
  // ServerOptions.
  f.intVar(&o->maxConnsPerPeer, "max-conns-per-peer", o->maxConnsPerPeer,
           "Open connections one address may hold; more from it are closed at once");
  f.boolVar(&o->debug, "debug", false, "Log dropped webhooks and every delivery");
  f.stringArrayVar(&o->metricsFrom, "metrics-from", {},
                   "Network (CIDR) allowed to read /metrics (repeatable; default: loopback only)");
  cmd.setRun([o](cli::Command& c, const cli::Args&) { return runRelay(c.ctx(), *o); });

  // Separate from the object `redeliver` gets below, so flags of the two commands that share a
  // name do not write to the same fields.
  auto lo = std::make_shared<OperatorOptions>();
  auto& list = group.addCommand({.use = "deliveries",
                                 .shortHelp = "List the relay's deliveries and dead letters",
                                 .longHelp = kDeliveriesLong,
                                 .example = "  varno relay deliveries --status failed\n"
                                            "  varno relay deliveries --since 2h --json "
                                            "id,target,last_error",
                                 .args = cli::noArgs()});
  auto& lf = list.flags();
  // The setting is read when the command is registered and serves as the default; --relay
  // overrides it for one call.
  lf.stringVar(&lo->relay, "relay", settings::get().relayURL, "Relay base URL");
  lf.stringVar(&lo->target, "target", "", "Only the deliveries to this URL");
  lf.stringVar(&lo->status, "status", "", "Only those waiting, failed or delivered");
  lf.stringVar(&lo->since, "since", "", "Only those created since TIME (RFC 3339, or ago: 2h)");
  // The same list names the fields --json accepts and the keys deliveryRecord writes, so a field
  // added to kDeliveryFields appears in both.
  lo->json = cli::addJsonFlags(list, kDeliveryFields);
  list.setRun([lo](cli::Command& c, const cli::Args&) { return deliveriesRun(c.ctx(), *lo); });

  auto ro = std::make_shared<OperatorOptions>();
  auto& re = group.addCommand({.use = "redeliver [ID...]",
                               .shortHelp = "Send deliveries again, with their ids",
                               .longHelp = kRedeliverLong,
                               .example = "  varno relay redeliver msg_0f3a...\n"
                                          "  varno relay redeliver --target "
                                          "http://10.0.0.5:18081/wakeup --since 2h"});
  auto& rf = re.flags();
  rf.stringVar(&ro->relay, "relay", settings::get().relayURL, "Relay base URL");
  rf.stringVar(&ro->target, "target", "", "The target URL whose deliveries go again");
  rf.stringVar(&ro->since, "since", "", "With --target: those created since TIME");
  // The positional arguments are the delivery ids. None are required here, because the --target
  // and --since form has none; redeliverRun checks which form was used.
  re.setRun(
      [ro](cli::Command& c, const cli::Args& args) { return redeliverRun(c.ctx(), *ro, args); });
}

}  // namespace varno
