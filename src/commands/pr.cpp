#include "commands/pr.hpp"

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is discovered automatically (from the current slot's credentials, FORGEJO_TOKEN, or
the tea configuration), so per-slot identities work without extra flags.)";

// Like setOptionsRun, but first takes --host and --repo from the group's persistent flags.
template <class Options>
void setPRRun(cli::Command& cmd, std::shared_ptr<Options> opts,
              std::shared_ptr<const PRGroupOptions> group, OptionsRun<Options> run) {
  cmd.setRun([opts = std::move(opts), group = std::move(group), run = std::move(run)](
                 cli::Command& c, const cli::Args& args) {
    opts->host = group->host;
    opts->repo = group->repo;
    return run(c.ctx(), *opts, args);
  });
}

}  // namespace

cli::Command& newPRGroup(cli::Command& parent, const std::shared_ptr<PRGroupOptions>& group) {
  auto& pr = parent.addCommand(
      {.use = "pr", .shortHelp = "Manage Forgejo pull requests (per-slot identity aware)"});
  auto& pf = pr.persistentFlags();
  pf.stringVar(&group->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  pf.stringVar(&group->repo, "repo", "",
               "repo in owner/name form (default: inferred from git remote)");
  return pr;
}

cli::Command& newPRCreateCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                 OptionsRun<PRCreateOptions> run) {
  auto opts = std::make_shared<PRCreateOptions>();
  auto& cmd = pr.addCommand(
      {.use = "create", .shortHelp = "Create a pull request", .longHelp = kCreateLong});
  auto& f = cmd.flags();
  f.stringVar(&opts->title, "title", "", "PR title (required)");
  f.stringVar(&opts->body, "body", "", "PR body text");
  f.stringVar(&opts->bodyFile, "body-file", "", "read PR body from file");
  f.boolVar(&opts->fromStdin, "stdin", false, "read PR body from stdin");
  f.stringVar(&opts->base, "base", "main", "base branch");
  f.stringVar(&opts->head, "head", "", "head branch (default: current branch)");
  // An explicitly empty title passes: only a missing flag is refused.
  f.markRequired("title");
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRListCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRListOptions> run) {
  auto opts = std::make_shared<PRListOptions>();
  auto& cmd = pr.addCommand({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}});
  cmd.flags().stringVar(&opts->state, "state", "open", "filter by state: open, closed, all");
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRViewCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRViewOptions> run) {
  auto opts = std::make_shared<PRViewOptions>();
  auto& cmd = pr.addCommand(
      {.use = "view <number>", .shortHelp = "View a pull request", .args = cli::exactArgs(1)});
  cmd.flags().boolVar(&opts->comments, "comments", false, "also print comments");
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRMergeCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                OptionsRun<PRMergeOptions> run) {
  auto opts = std::make_shared<PRMergeOptions>();
  auto& cmd = pr.addCommand(
      {.use = "merge <number>", .shortHelp = "Merge a pull request", .args = cli::exactArgs(1)});
  cmd.flags().stringVar(&opts->style, "style", "squash", "merge style: merge, squash, rebase");
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

Status prCreateRun(const cli::Context&, const PRCreateOptions&, const cli::Args&) {
  return notImplemented("varno pr create");
}

Status prListRun(const cli::Context&, const PRListOptions&, const cli::Args&) {
  return notImplemented("varno pr list");
}

Status prViewRun(const cli::Context&, const PRViewOptions&, const cli::Args&) {
  return notImplemented("varno pr view");
}

Status prMergeRun(const cli::Context&, const PRMergeOptions&, const cli::Args&) {
  return notImplemented("varno pr merge");
}

}  // namespace varno::commands

namespace varno {

void registerPRCommands(cli::Command& root) {
  auto group = std::make_shared<commands::PRGroupOptions>();
  auto& pr = commands::newPRGroup(root, group);
  commands::newPRCreateCommand(pr, group);
  commands::newPRListCommand(pr, group);
  commands::newPRViewCommand(pr, group);
  commands::newPRMergeCommand(pr, group);
}

}  // namespace varno
