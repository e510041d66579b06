#pragma once
// `varno codesearch`: lists and searches the repositories that Sourcebot indexes.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

// The group's persistent flag, inherited by both subcommands.
struct CodesearchGroupOptions {
  std::string host;
};

struct CodesearchReposOptions {
  std::string host;
  JsonOutputPtr json;
};

// The --json fields of a repository of `codesearch repos`, and of the result of a search (its
// "files" each with the same keys as a file's block of text).
inline constexpr std::string_view kCodesearchRepoFields[] = {
    "id", "name", "display_name", "code_host_type", "url", "indexed_at"};
inline constexpr std::string_view kCodesearchSearchFields[] = {"files", "match_count", "file_count",
                                                               "exhaustive", "duration_ms"};

struct CodesearchSearchOptions {
  std::string host;
  std::vector<std::string> repos;
  int matches = 0;
  int context = 0;
  int files = 0;
  bool stats = false;
  JsonOutputPtr json;
};

Status codesearchReposRun(const cli::Context& ctx, const CodesearchReposOptions& opts,
                          const cli::Args& args);
// args[0] is the query, passed to the server unchanged.
Status codesearchSearchRun(const cli::Context& ctx, const CodesearchSearchOptions& opts,
                           const cli::Args& args);

// The `codesearch` group with its persistent --host, whose value lands in group; the
// subcommands copy it into their own records before they run.
cli::Command& newCodesearchGroup(cli::Command& parent,
                                 const std::shared_ptr<CodesearchGroupOptions>& group);
cli::Command& newCodesearchReposCommand(
    cli::Command& codesearch, std::shared_ptr<const CodesearchGroupOptions> group,
    OptionsRun<CodesearchReposOptions> run = codesearchReposRun);
cli::Command& newCodesearchSearchCommand(
    cli::Command& codesearch, std::shared_ptr<const CodesearchGroupOptions> group,
    OptionsRun<CodesearchSearchOptions> run = codesearchSearchRun);

}  // namespace varno::commands
