#pragma once
// `varno pr`: create, list, view and merge Forgejo pull requests under the slot's own identity.
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

// The group's persistent flags, inherited by every pr subcommand.
struct PRGroupOptions {
  std::string host;
  std::string repo;
};

// The --json fields of a pull request (`pr create`, `pr list`); `pr view` adds "comments".
inline constexpr std::string_view kPRFields[] = {"number", "title",       "state",
                                                 "author", "head_branch", "base_branch",
                                                 "body",   "created_at",  "url"};
inline constexpr std::string_view kPRViewFields[] = {
    "number",      "title", "state",      "author", "head_branch",
    "base_branch", "body",  "created_at", "url",    "comments"};

struct PRCreateOptions {
  std::string host;
  std::string repo;
  std::string title;
  std::string body;
  std::string bodyFile;
  bool fromStdin = false;
  std::string base;
  std::string head;
  JsonOutputPtr json;
};

struct PRListOptions {
  std::string host;
  std::string repo;
  std::string state;
  JsonOutputPtr json;
};

struct PRViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  JsonOutputPtr json;
};

struct PRMergeOptions {
  std::string host;
  std::string repo;
  std::string style;
};

Status prCreateRun(const cli::Context& ctx, const PRCreateOptions& opts, const cli::Args& args);
Status prListRun(const cli::Context& ctx, const PRListOptions& opts, const cli::Args& args);
// args[0] is the pull request's number as typed.
Status prViewRun(const cli::Context& ctx, const PRViewOptions& opts, const cli::Args& args);
Status prMergeRun(const cli::Context& ctx, const PRMergeOptions& opts, const cli::Args& args);

// The `pr` group with its persistent --host and --repo, whose values land in group; the
// subcommands below copy them into their own records before they run.
cli::Command& newPRGroup(cli::Command& parent, const std::shared_ptr<PRGroupOptions>& group);
cli::Command& newPRCreateCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                 OptionsRun<PRCreateOptions> run = prCreateRun);
cli::Command& newPRListCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRListOptions> run = prListRun);
cli::Command& newPRViewCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRViewOptions> run = prViewRun);
cli::Command& newPRMergeCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                OptionsRun<PRMergeOptions> run = prMergeRun);

}  // namespace varno::commands
