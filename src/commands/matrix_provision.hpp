#pragma once
// `varno matrix provision`: per-slot Matrix accounts and access tokens through MAS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct MatrixProvisionOptions {
  std::string namespace_;
  std::string homeserver;
  std::vector<std::string> slots;
  std::string operator_;
  bool dispatcher = false;
  std::string format;
  bool save = false;
  JsonOutputPtr json;
};

// The --json fields of a provisioned account (--format json keeps its own layout).
inline constexpr std::string_view kMatrixProvisionFields[] = {"slot", "username", "mxid", "token",
                                                              "created"};

// What a mas-cli run wrote to standard output and error together, and its failure (a
// kubectl that cannot start, or a non-zero exit as "exit status N").
struct MasRun {
  std::string output;
  std::optional<Error> error;
};

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service -- mas-cli manage
// <args...>, every argument on its own (no shell), no standard input.
MasRun masExec(process::Runner& runner, std::string_view namespace_,
               const std::vector<std::string>& args);
// Registers user (no admin, the given display name). true: created; false: it existed.
Result<bool> masRegisterUser(process::Runner& runner, std::string_view namespace_,
                             std::string_view user, std::string_view displayName);
// Issues a new compatibility access token for user and returns it.
Result<std::string> masIssueToken(process::Runner& runner, std::string_view namespace_,
                                  std::string_view user);

// The domain of Matrix user IDs: the homeserver without one leading "https://", then without
// one leading "http://".
std::string matrixDomain(std::string_view homeserver);
// "Claude JRV-1" for operator jrv and a slot ending in "-1"; "Claude (<slot>)" otherwise.
std::string matrixDisplayName(std::string_view operatorName, std::string_view slot);

// One provisioned account, as printed.
struct MatrixProvisionResult {
  std::string slot;  // the slot name, or varno-dispatcher
  std::string username;
  std::string mxid;
  std::string token;
  bool created = false;
};

// The results as "json" or, for any other format, the table.
std::string formatMatrixProvisionResults(const std::vector<MatrixProvisionResult>& results,
                                         std::string_view format);

Status matrixProvisionRun(const cli::Context& ctx, const MatrixProvisionOptions& opts,
                          const cli::Args& args);

// The `matrix` group, attached to parent.
cli::Command& newMatrixGroup(cli::Command& parent);
cli::Command& newMatrixProvisionCommand(
    cli::Command& matrix, OptionsRun<MatrixProvisionOptions> run = matrixProvisionRun);

}  // namespace varno::commands
