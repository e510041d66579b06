#include "commands/ci_workflow.hpp"

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kRunLong = R"(Trigger a workflow_dispatch event for a workflow.

The argument is the workflow's file name (as listed by "varno ci workflow list").

Examples:
  # Run ci.yml on main
  varno ci workflow run ci.yml

  # Run ci.yml on another branch
  varno ci workflow run ci.yml --ref feat/x)";

void addRepoFlags(cli::FlagSet& f, std::string* host, std::string* repo) {
  f.stringVar(host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(repo, "repo", "quennelwyn/varno", "repo in owner/name form");
}

}  // namespace

std::unique_ptr<cli::Command> newCIWorkflowGroup() {
  return std::make_unique<cli::Command>(
      cli::CommandSpec{.use = "workflow", .shortHelp = "Manage Forgejo Actions workflows"});
}

cli::Command& newCIWorkflowListCommand(cli::Command& workflow,
                                       OptionsRun<CIWorkflowListOptions> run) {
  auto opts = std::make_shared<CIWorkflowListOptions>();
  auto& cmd = workflow.addCommand({.use = "list", .shortHelp = "List all workflows in the repo"});
  addRepoFlags(cmd.flags(), &opts->host, &opts->repo);
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

cli::Command& newCIWorkflowRunCommand(cli::Command& workflow,
                                      OptionsRun<CIWorkflowRunOptions> run) {
  auto opts = std::make_shared<CIWorkflowRunOptions>();
  auto& cmd = workflow.addCommand({.use = "run <workflow-file>",
                                   .shortHelp = "Dispatch a workflow_dispatch event",
                                   .longHelp = kRunLong,
                                   .args = cli::exactArgs(1)});
  addRepoFlags(cmd.flags(), &opts->host, &opts->repo);
  cmd.flags().stringVar(&opts->ref, "ref", "main",
                        "git ref (branch, tag, or SHA) to run the workflow on");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status ciWorkflowListRun(const cli::Context&, const CIWorkflowListOptions&, const cli::Args&) {
  return notImplemented("varno ci workflow list");
}

Status ciWorkflowRunRun(const cli::Context&, const CIWorkflowRunOptions&, const cli::Args&) {
  return notImplemented("varno ci workflow run");
}

}  // namespace varno::commands

namespace varno {

void registerCIWorkflowCommands(cli::Command& root) {
  auto workflow = commands::newCIWorkflowGroup();
  commands::newCIWorkflowListCommand(*workflow);
  commands::newCIWorkflowRunCommand(*workflow);
  // `ci` is registered first, so workflow normally lands under it; the root is the fall-back.
  for (auto& child : root.commands()) {
    if (child->spec().use == "ci") {
      child->addCommand(std::move(workflow));
      return;
    }
  }
  root.addCommand(std::move(workflow));
}

}  // namespace varno
