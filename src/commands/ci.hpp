#pragma once
// `varno ci` and `varno ci logs`: Forgejo Actions runs, their tasks and the tasks' logs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/options_run.hpp"
#include "forgejo/ci_client.hpp"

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
  JsonOutputPtr json;
};

// The --json fields of `ci logs`: its run listing, and with --run the run's task listing.
inline constexpr std::string_view kCIRunFields[] = {
    "id", "index", "status", "event", "ref", "title", "url", "created_at", "updated_at"};
inline constexpr std::string_view kCITaskFields[] = {"id",         "name",        "status",
                                                     "run_number", "head_branch", "display_title"};
inline constexpr cli::JsonRecord kCILogsRecords[] = {{"runs", kCIRunFields},
                                                     {"tasks, with --run", kCITaskFields}};

// The run table (INDEX, STATUS, DURATION, REF, EVENT, TITLE) and the task table (TASK_ID,
// STATUS, NAME) on standard output; text from the forge goes through ctx.outsideText.
void printRuns(const cli::Context& ctx, const std::vector<forgejo::WorkflowRun>& runs);
void printTaskList(const cli::Context& ctx, const std::vector<forgejo::CITask>& tasks);

// s padded with blanks to at least `width` characters (UTF-8 characters, not bytes).
std::string padRight(std::string_view s, size_t width);
// s itself when it has at most maxBytes bytes, else its longest prefix of at most maxBytes − 1
// bytes that ends on a character boundary, and "…".
std::string shorten(std::string_view s, size_t maxBytes);

Status ciLogsRun(const cli::Context& ctx, const CILogsOptions& opts, const cli::Args& args);

// The `ci` group, attached to parent.
cli::Command& newCIGroup(cli::Command& parent);
cli::Command& newCILogsCommand(cli::Command& ci, OptionsRun<CILogsOptions> run = ciLogsRun);

}  // namespace varno::commands
