#pragma once
// A PostgreSQL server of the test program's own: initdb into a temporary folder, pg_ctl on a Unix
// socket in that folder (no TCP port at all), stopped when the program ends. Nothing needs a
// system service.
//
// CTest runs every test case as a process of its own, and initdb takes seconds, so one server
// serves the whole CTest run: the `postgres` fixture (scripts/test-postgres) starts it in the
// build's test-postgres folder before the tests that need it and stops it after them. A test
// program run by hand starts its own on first use.
//
// PostgreSQL refuses to run as root, so as root the server's programs run as the `postgres`
// account (Debian's package makes it) through runuser; the folder is handed to that account.
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace varno::testing {

class PostgresServer {
 public:
  // The server of this test program, started on first call; an error when PostgreSQL is not
  // installed or would not start (the test should fail with that text, not skip).
  static Result<PostgresServer*> shared();
  // A server of the caller's alone, for tests that crash or stop it; stopped when it goes.
  static Result<std::unique_ptr<PostgresServer>> launch();

  // A libpq connection string for a database of its own, made for the caller ("host=… port=…
  // dbname=… user=…"): tests never see each other's tables.
  Result<std::string> freshDatabase();
  // The same for the server's first database (for checks that span databases).
  std::string connectionString(const std::string& database = "postgres") const;

  // A crash of the database: every backend killed, nothing flushed beyond what it committed.
  Status crash();
  // Starts it again on the same folder and socket (after crash() or stop()).
  Status start();
  Status stop();

  // Runs one SQL text through psql on `database`; its standard output (unaligned, tuples only).
  Result<std::string> psql(const std::string& database, const std::string& sql) const;

  const std::filesystem::path& socketDir() const { return dir_; }
  int port() const { return port_; }

  ~PostgresServer();

 private:
  PostgresServer() = default;
  Status init();

  std::filesystem::path dir_;  // the socket folder; the data folder is dir_/data
  std::string binDir_;
  std::string user_ = "varno";
  int port_ = 5432;  // only names the socket file: no TCP listener is opened
  int databases_ = 0;
  bool asRoot_ = false;
  bool owned_ = true;  // false for the CTest run's server, which the fixture stops
};

}  // namespace varno::testing
