#pragma once
// `varno ci` and `varno ci logs`: Forgejo Actions runs, their tasks and the tasks' logs.
#include <cstdint>
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct CILogsOptions {
  std::string host;
  std::string repo;
  std::string namespace_;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  int pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
};

Status ciLogsRun(const cli::Context& ctx, const CILogsOptions& opts, const cli::Args& args);

// The `ci` group, attached to parent.
cli::Command& newCIGroup(cli::Command& parent);
cli::Command& newCILogsCommand(cli::Command& ci, OptionsRun<CILogsOptions> run = ciLogsRun);

}  // namespace varno::commands
