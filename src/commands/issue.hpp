#pragma once
// `varno issue view [repo] <issue>`: prints a Forgejo issue with its full body.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "commands/options_run.hpp"
#include "forgejo/issues.hpp"

namespace varno::commands {

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  JsonOutputPtr json;
};

// The --json fields of `issue view`, and of a comment in its "comments" (shared with `pr view`).
inline constexpr std::string_view kIssueFields[] = {"number", "title",      "state", "author",
                                                    "body",   "created_at", "url",   "comments"};
json::Ordered commentRecord(const forgejo::IssueComment& c);

// Helpers shared by the Forgejo commands (comment, issue, pr).
//
// The repository and issue text of "[repo] <issue>": with two arguments the first is the
// repository (it replaces --repo), with one the repository is --repo.
struct RepoAndIssue {
  std::string repo;
  std::string issue;
};
RepoAndIssue splitRepoArgs(std::string_view repoFlag, const cli::Args& args);
// A decimal integer above 0; otherwise "<what> must be a positive integer, got %q".
Result<int64_t> parsePositive(std::string_view what, std::string_view text);

// args: [repo] <issue>; a repository given as an argument wins over --repo.
Status issueViewRun(const cli::Context& ctx, const IssueViewOptions& opts, const cli::Args& args);

// The `issue` group, attached to parent.
cli::Command& newIssueGroup(cli::Command& parent);
cli::Command& newIssueViewCommand(cli::Command& issue,
                                  OptionsRun<IssueViewOptions> run = issueViewRun);

}  // namespace varno::commands
