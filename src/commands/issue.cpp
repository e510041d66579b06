#include "commands/issue.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kViewLong =
    R"(Fetch and display a Forgejo issue, including its full body text.

When repo is omitted, it is inferred from the current git remote.)";

}  // namespace

cli::Command& newIssueGroup(cli::Command& parent) {
  return parent.addCommand({.use = "issue", .shortHelp = "Manage Forgejo issues"});
}

cli::Command& newIssueViewCommand(cli::Command& issue, OptionsRun<IssueViewOptions> run) {
  auto opts = std::make_shared<IssueViewOptions>();
  auto& cmd = issue.addCommand({.use = "view [repo] <issue>",
                                .shortHelp = "View a Forgejo issue with its full body",
                                .longHelp = kViewLong,
                                .args = cli::rangeArgs(1, 2)});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->repo, "repo", "",
              "repo in owner/name form (default: inferred from git remote)");
  f.boolVar(&opts->comments, "comments", false, "also print comments");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status issueViewRun(const cli::Context&, const IssueViewOptions&, const cli::Args&) {
  return notImplemented("varno issue view");
}

}  // namespace varno::commands

namespace varno {

void registerIssueCommands(cli::Command& root) {
  commands::newIssueViewCommand(commands::newIssueGroup(root));
}

}  // namespace varno
