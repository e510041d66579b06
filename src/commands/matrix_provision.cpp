#include "commands/matrix_provision.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kProvisionLong =
    R"(Create a Matrix user for each named slot via mas-cli in the MAS pod, and issue a new
compatibility access token for each.

With --operator, usernames follow the pattern claude-<operator>-<N>; without it they fall back
to <slot>-bot (legacy).

--dispatcher also provisions a dispatcher account (claude-<operator>-dispatcher); its token is
saved under the key "varno-dispatcher", where "varno dispatcher run" finds it.

Existing users are left untouched; only a new token is issued.

--save writes the tokens to ~/.config/varno/credentials.json for the other commands
(matrix-send, matrix-read, dispatcher run).

Requires kubectl access with exec permission on the Matrix namespace.

Examples:
  # Provision four slots and the dispatcher for operator jrv, and save the tokens
  varno matrix provision --operator jrv \
    --slot varno-slot-1 --slot varno-slot-2 --slot varno-slot-3 --slot varno-slot-4 \
    --dispatcher --save

  # Provision one slot and print the result as JSON
  varno matrix provision --operator jrv --slot varno-slot-1 --format json)";

}  // namespace

cli::Command& newMatrixGroup(cli::Command& parent) {
  return parent.addCommand(
      {.use = "matrix", .shortHelp = "Manage Matrix resources (users, tokens, etc.)"});
}

cli::Command& newMatrixProvisionCommand(cli::Command& matrix,
                                        OptionsRun<MatrixProvisionOptions> run) {
  auto opts = std::make_shared<MatrixProvisionOptions>();
  auto& cmd = matrix.addCommand(
      {.use = "provision",
       .shortHelp = "Declaratively provision per-slot Matrix accounts and access tokens",
       .longHelp = kProvisionLong});
  auto& f = cmd.flags();
  f.stringVar(&opts->namespace_, "namespace", "matrix",
              "Kubernetes namespace where the MAS pod runs");
  f.stringVar(&opts->homeserver, "homeserver", settings::get().matrixDomain,
              "Matrix homeserver domain (used to construct MXIDs)");
  f.stringArrayVar(&opts->slots, "slot", {},
                   "Slot name to provision (repeatable, e.g. varno-slot-1)");
  f.stringVar(&opts->operator_, "operator", "",
              "Operator prefix for username derivation (e.g. jrv → claude-jrv-N)");
  f.boolVar(&opts->dispatcher, "dispatcher", false,
            "Also provision a dispatcher Matrix account (claude-<operator>-dispatcher), saved "
            "as varno-dispatcher");
  f.stringVar(&opts->format, "format", "table", "Output format: table, json");
  f.boolVar(&opts->save, "save", false, "Save tokens to ~/.config/varno/credentials.json");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status matrixProvisionRun(const cli::Context&, const MatrixProvisionOptions&, const cli::Args&) {
  return notImplemented("varno matrix provision");
}

}  // namespace varno::commands

namespace varno {

void registerMatrixProvisionCommands(cli::Command& root) {
  commands::newMatrixProvisionCommand(commands::newMatrixGroup(root));
}

}  // namespace varno
