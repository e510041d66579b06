#pragma once
// `varno ci workflow list` and `varno ci workflow run`: the repository's Actions workflows.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/options_run.hpp"
#include "forgejo/ci_client.hpp"

namespace varno::commands {

struct CIWorkflowListOptions {
  std::string host;
  std::string repo;
  JsonOutputPtr json;
};

inline constexpr std::string_view kCIWorkflowFields[] = {"name", "path"};

struct CIWorkflowRunOptions {
  std::string host;
  std::string repo;
  std::string ref;
};

// The FILE / PATH table on standard output, names and paths through ctx.outsideText.
void printWorkflows(const cli::Context& ctx, const std::vector<forgejo::WorkflowFile>& files);

Status ciWorkflowListRun(const cli::Context& ctx, const CIWorkflowListOptions& opts,
                         const cli::Args& args);
// args[0] is the workflow's file name.
Status ciWorkflowRunRun(const cli::Context& ctx, const CIWorkflowRunOptions& opts,
                        const cli::Args& args);

// The `workflow` group, not yet attached to a parent.
std::unique_ptr<cli::Command> newCIWorkflowGroup();
cli::Command& newCIWorkflowListCommand(cli::Command& workflow,
                                       OptionsRun<CIWorkflowListOptions> run = ciWorkflowListRun);
cli::Command& newCIWorkflowRunCommand(cli::Command& workflow,
                                      OptionsRun<CIWorkflowRunOptions> run = ciWorkflowRunRun);

}  // namespace varno::commands
