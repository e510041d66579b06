#pragma once
// `varno issue view [repo] <issue>`: prints a Forgejo issue with its full body.
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
};

// args: [repo] <issue>; a repository given as an argument wins over --repo.
Status issueViewRun(const cli::Context& ctx, const IssueViewOptions& opts, const cli::Args& args);

// The `issue` group, attached to parent.
cli::Command& newIssueGroup(cli::Command& parent);
cli::Command& newIssueViewCommand(cli::Command& issue,
                                  OptionsRun<IssueViewOptions> run = issueViewRun);

}  // namespace varno::commands
