/*
 * Runs a private PostgreSQL server through its own command-line programs. A server is either
 * launched, which means a new temporary folder, initdb and then pg_ctl, or attached to when one is
 * already marked ready in the build's folder. Both kinds are reached through a Unix socket in
 * dir_, and every query goes through psql. Failures travel back as error results that carry the
 * program's output. stop() and crash() leave the data folder in place, so start() can follow
 * either.
 */
#include "support/postgres_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/process.hpp"

namespace varno::testing {

namespace {

namespace fs = std::filesystem;

// The newest installed server's programs (Debian keeps them per major version).
std::string findBinDir() {
  std::string best;
  std::error_code ec;
  // With ec, a missing folder makes the loop run zero times instead of throwing; the empty result
  // is what init() reports as not installed.
  for (auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    auto bin = e.path() / "bin";
    if (!fs::exists(bin / "pg_ctl", ec)) continue;
    // Version folders are numbers; compare them as numbers.
    auto version = [](const fs::path& p) { return std::atoi(p.parent_path().filename().c_str()); };
    // As text "9" would beat "16"; as numbers 16 wins.
    if (best.empty() || version(bin) > version(fs::path(best))) best = bin.string();
  }
  return best;
}

}  // namespace

// The lock is held during the launch, so threads that call at the same time wait and get the same
// server. A failed launch is remembered: later calls return its text at once instead of running
// initdb again.
Result<PostgresServer*> PostgresServer::shared() {
  static std::mutex mu;
  static PostgresServer* server = nullptr;
  static std::string failure;
  std::lock_guard lock(mu);
  if (server) return server;
  if (!failure.empty()) return fail(Error(failure));
  // Attaching sets no user or port, so the running server must use the defaults of user_ and
  // port_. With owned_ false the destructor neither stops it nor deletes its folder.
  if (std::error_code ec; fs::exists(fs::path(VARNO_TEST_POSTGRES_DIR) / "ready", ec)) {
    auto* s = new PostgresServer();
    s->dir_ = VARNO_TEST_POSTGRES_DIR;
    s->binDir_ = findBinDir();
    s->owned_ = false;
    server = s;
    return server;
  }
  auto s = launch();
  if (!s) {
    failure = s.error().message();
    return fail(Error(failure));
  }
  server = s->release();
  // Stopped when the test program ends, whichever way its tests went.
  std::atexit([] { delete server; });
  return server;
}

Result<std::unique_ptr<PostgresServer>> PostgresServer::launch() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  // On failure s is destroyed here, and its destructor removes the folder init() made.
  if (auto st = s->init(); !st) return fail(st.error());
  return s;
}

Status PostgresServer::init() {
  binDir_ = findBinDir();
  if (binDir_.empty())
    return fail(Error("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/pg_ctl)"));
  asRoot_ = ::geteuid() == 0;
  std::string tmpl = (fs::temp_directory_path() / "varno-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(Error("cannot make a folder for PostgreSQL"));
  // mkdtemp writes the final name over the X's in tmpl, so the path is known only now.
  dir_ = tmpl;
  // mkdtemp gives the folder to its creator alone, so initdb running as postgres could not write
  // there without this.
  if (asRoot_) {
    auto out = process::run({.program = "chown", .args = {"postgres:postgres", dir_.string()}});
    if (!out || out->exitCode != 0)
      return fail(Error("cannot hand " + dir_.string() + " to postgres"));
  }
  auto initdb = process::run({
      .program = asRoot_ ? "runuser" : binDir_ + "/initdb",
      .args = asRoot_ ? std::vector<std::string>{"-u", "postgres", "--", binDir_ + "/initdb", "-D",
                                                 (dir_ / "data").string(), "-U", user_,
                                                 "--auth=trust", "--no-sync", "-E", "UTF8"}
                      : std::vector<std::string>{"-D", (dir_ / "data").string(), "-U", user_,
                                                 "--auth=trust", "--no-sync", "-E", "UTF8"},
      .stderrMode = process::Output::kMergeIntoStdout,
      .extraEnv = {{"LC_ALL", "C"}},
  });
  if (!initdb) return fail(Error("initdb: " + initdb.error().message()));
  if (initdb->exitCode != 0) return fail(Error("initdb failed: " + initdb->stdoutText));
  return start();
}

namespace {

// As root, pg_ctl with {"stop"} becomes runuser with {"-u", "postgres", "--", pg_ctl, "stop"}. The
// program's path has to go into args before program is overwritten.
process::Command asServerUser(bool asRoot, std::string program, std::vector<std::string> args) {
  if (asRoot) {
    args.insert(args.begin(), {"-u", "postgres", "--", program});
    program = "runuser";
  }
  return {.program = std::move(program),
          .args = std::move(args),
          .stderrMode = process::Output::kMergeIntoStdout,
          .extraEnv = {{"LC_ALL", "C"}}};
}

}  // namespace

Status PostgresServer::start() {
  // -w waits until the server takes connections; the socket lives in our folder only.
  auto opts = "-k " + dir_.string() + " -p " + std::to_string(port_) +
              " -c listen_addresses='' -c max_connections=200 -c fsync=on";
  auto out = process::run(asServerUser(asRoot_, binDir_ + "/pg_ctl",
                                       {"start", "-w", "-t", "60", "-D", (dir_ / "data").string(),
                                        "-l", (dir_ / "server.log").string(), "-o", opts}));
  if (!out) return fail(Error("pg_ctl start: " + out.error().message()));
  if (out->exitCode != 0) return fail(Error("pg_ctl start failed: " + out->stdoutText));
  return {};
}

// Fast mode disconnects clients instead of waiting for them to leave, and -w returns only once the
// server is down.
Status PostgresServer::stop() {
  auto out = process::run(
      asServerUser(asRoot_, binDir_ + "/pg_ctl",
                   {"stop", "-w", "-t", "60", "-m", "fast", "-D", (dir_ / "data").string()}));
  if (!out) return fail(Error("pg_ctl stop: " + out.error().message()));
  if (out->exitCode != 0) return fail(Error("pg_ctl stop failed: " + out->stdoutText));
  return {};
}

// The next start() recovers from the write-ahead log.
Status PostgresServer::crash() {
  // Immediate mode: the postmaster kills its backends without a checkpoint, as a crash would.
  auto out = process::run(
      asServerUser(asRoot_, binDir_ + "/pg_ctl",
                   {"stop", "-w", "-t", "60", "-m", "immediate", "-D", (dir_ / "data").string()}));
  if (!out) return fail(Error("pg_ctl stop: " + out.error().message()));
  if (out->exitCode != 0) return fail(Error("pg_ctl stop failed: " + out->stdoutText));
  return {};
}

// A host that begins with a slash makes libpq look for a socket in that folder; the port only
// completes the socket's file name, .s.PGSQL.5432.
std::string PostgresServer::connectionString(const std::string& database) const {
  return "host=" + dir_.string() + " port=" + std::to_string(port_) + " dbname=" + database +
         " user=" + user_;
}

Result<std::string> PostgresServer::psql(const std::string& database,
                                         const std::string& sql) const {
  // -X keeps a personal psqlrc from changing the output. Standard error stays separate here, so
  // notices do not mix with the returned rows.
  auto out = process::run({.program = binDir_ + "/psql",
                           .args = {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                                    connectionString(database), "-c", sql},
                           .extraEnv = {{"LC_ALL", "C"}}});
  if (!out) return fail(Error("psql: " + out.error().message()));
  if (out->exitCode != 0) return fail(Error("psql failed: " + out->stderrText));
  return out->stdoutText;
}

Result<std::string> PostgresServer::freshDatabase() {
  // The process id separates test programs that share one server, the counter the calls within
  // one: process 4242 gets t4242_1, then t4242_2.
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  auto made = psql("postgres", "CREATE DATABASE " + name);
  if (!made) return fail(Error(made.error().message()));
  return connectionString(name);
}

PostgresServer::~PostgresServer() {
  if (!owned_) return;
  (void)stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace varno::testing
