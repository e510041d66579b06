#pragma once
// `varno matrix provision`: per-slot Matrix accounts and access tokens through MAS.
#include <string>
#include <vector>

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
};

Status matrixProvisionRun(const cli::Context& ctx, const MatrixProvisionOptions& opts,
                          const cli::Args& args);

// The `matrix` group, attached to parent.
cli::Command& newMatrixGroup(cli::Command& parent);
cli::Command& newMatrixProvisionCommand(
    cli::Command& matrix, OptionsRun<MatrixProvisionOptions> run = matrixProvisionRun);

}  // namespace varno::commands
