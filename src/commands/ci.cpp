/*
 * Builds the `ci logs` command and carries it out against Forgejo. Registration binds the flags to
 * one shared options record, which the handler later reads to pick a mode: the log of one task,
 * the tasks or logs of one run, or a list of runs for a pull request or branch. Listings come from
 * the API client and leave either as JSON records or as padded tables, while log text is streamed
 * from the pod straight to standard output. Text from the forge passes through ctx.outsideText on
 * its way into a table, but goes into the JSON records unchanged.
 */
#include "commands/ci.hpp"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/client.hpp"

namespace varno::commands {

namespace {

constexpr const char* kCILogsLong = R"(View CI run and task logs from Forgejo Actions.

The token is read from the tea configuration (~/.config/tea/config.yml) or FORGEJO_TOKEN.
Logs are read from the Forgejo pod with kubectl exec, so the current kubectl context must have
access to the Forgejo pod.

Examples:
  # Runs of a pull request (push runs of its branch and its pull-request runs)
  varno ci logs --pr 42

  # Push runs of a branch
  varno ci logs --branch feat/x

  # Tasks (jobs) of a run
  varno ci logs --run 862

  # Logs of every task of a run
  varno ci logs --run 862 --logs

  # Log of one task
  varno ci logs --task 1326 --logs)";

}  // namespace

// Both the logs and the workflow registrars reach the group through this function, so its name and
// help text are set in one place.
cli::Command& newCIGroup(cli::Command& parent) {
  return parent.group({.use = "ci", .shortHelp = "Interact with Forgejo Actions CI"});
}

cli::Command& newCILogsCommand(cli::Command& ci, OptionsRun<CILogsOptions> run) {
  // The flags write into this record through plain pointers, so it has to outlive parsing; that is
  // why it is shared with the handler and not a local value.
  auto opts = std::make_shared<CILogsOptions>();
  auto& cmd = ci.addCommand(
      {.use = "logs", .shortHelp = "View Forgejo Actions run/task logs", .longHelp = kCILogsLong});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->repo, "repo", "quennelwyn/varno", "repo in owner/name form");
  f.stringVar(&opts->namespace_, "namespace", "dev", "Kubernetes namespace of the Forgejo pod");
  f.stringVar(&opts->deployment, "deployment", "forgejo", "Deployment name for kubectl exec");
  f.stringVar(&opts->container, "container", "forgejo", "Container name inside the pod");
  f.stringVar(&opts->logPrefix, "log-prefix", "/data/gitea/actions_log",
              "path prefix in pod where action logs are stored");
  // Zero stands for "not given" in --pr, --run and --task, and ciLogsRun tests for it when
  // choosing a mode.
  f.intVar(&opts->pr, "pr", 0, "PR number");
  f.stringVar(&opts->branch, "branch", "", "branch name (push-event runs only)");
  f.int64Var(&opts->run, "run", 0, "run index (user-visible number)");
  f.int64Var(&opts->task, "task", 0, "task (job) ID");
  f.boolVar(&opts->logs, "logs", false, "fetch and print logs for selected task(s)");
  // The record the flags choose: the run's tasks with --run, else the runs. The record lives
  // as long as the command, which holds it.
  opts->json = cli::addJsonFlags(cmd, kCILogsRecords,
                                 [o = opts.get()] { return o->run != 0 ? size_t{1} : size_t{0}; });
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

// Counts characters by stepping over one decoded sequence at a time. "feat…" has 7 bytes but 5
// characters, so width 14 adds 9 blanks. Text that is already wide enough comes back whole, never
// cut.
std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (std::string_view rest = s; !rest.empty(); ++chars) {
    rest.remove_prefix(utf8::decode(rest).second);
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// maxBytes must be at least 1, as the subtraction is unsigned. With 14, a 20-letter ASCII name
// keeps 13 letters and gains the ellipsis: 14 characters, though 16 bytes, which just fills the
// REF column.
std::string shorten(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(text::truncateUTF8(s, maxBytes - 1)) + "\u2026";
}

void printRuns(const cli::Context& ctx, const std::vector<forgejo::WorkflowRun>& runs) {
  auto& out = ctx.stdout_();
  out << padRight("INDEX", 6) << ' ' << padRight("STATUS", 12) << ' ' << padRight("DURATION", 9)
      << ' ' << padRight("REF", 14) << ' ' << padRight("EVENT", 10) << " TITLE\n";
  // The columns before TITLE take 56 characters with their blanks, so a title shortened to 40
  // still ends within the rule of 100.
  out << std::string(100, '-') << '\n';
  for (const auto& r : runs) {
    out << padRight(std::to_string(r.indexInRepo), 6) << ' '
        << padRight(ctx.outsideText(r.status), 12) << ' ' << padRight(forgejo::duration(r), 9)
        << ' ' << padRight(ctx.outsideText(shorten(r.prettyRef, 14)), 14) << ' '
        << padRight(ctx.outsideText(r.event), 10) << ' ' << ctx.outsideText(shorten(r.title, 40))
        << '\n';
  }
}

void printTaskList(const cli::Context& ctx, const std::vector<forgejo::CITask>& tasks) {
  auto& out = ctx.stdout_();
  out << padRight("TASK_ID", 8) << ' ' << padRight("STATUS", 12) << " NAME\n";
  out << std::string(60, '-') << '\n';
  for (const auto& t : tasks) {
    out << padRight(std::to_string(t.id), 8) << ' ' << padRight(ctx.outsideText(t.status), 12)
        << ' ' << ctx.outsideText(t.name) << '\n';
  }
}

namespace {

// The keys must stay in step with kCIRunFields, which declares the fields of this record. The ref
// and title are given in full here, whereas the table shortens them.
json::Ordered runRecord(const forgejo::WorkflowRun& r) {
  json::Ordered o;
  o["id"] = r.id;
  o["index"] = r.indexInRepo;
  o["status"] = r.status;
  o["event"] = cli::jsonTextOrNull(r.event);
  o["ref"] = cli::jsonTextOrNull(r.prettyRef);
  o["title"] = r.title;
  o["url"] = cli::jsonTextOrNull(r.htmlURL);
  o["created_at"] = cli::jsonTime(r.created);
  o["updated_at"] = cli::jsonTime(r.updated);
  return o;
}

// The keys must stay in step with kCITaskFields, the record chosen when --run is set.
json::Ordered taskRecord(const forgejo::CITask& t) {
  json::Ordered o;
  o["id"] = t.id;
  o["name"] = t.name;
  o["status"] = t.status;
  o["run_number"] = t.runNumber;
  o["head_branch"] = cli::jsonTextOrNull(t.headBranch);
  o["display_title"] = t.displayTitle;
  return o;
}

// --run N: the run's tasks, or with --logs every task's log one after another.
Status showRun(const cli::Context& ctx, const CILogsOptions& opts,
               const forgejo::ForgejoClient& client) {
  auto& out = ctx.stdout_();
  auto tasks = client.tasksForRun(opts.run);
  if (!tasks) return fail(wrap("fetching tasks", tasks.error()));
  // This comes before the test for an empty list, so a script gets printList's output for no tasks
  // and not an English sentence.
  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& t : *tasks) records.push_back(taskRecord(t));
    return opts.json->printList(ctx, records);
  }
  if (tasks->empty()) {
    out << fmt::format("no tasks found for run {}\n", opts.run);
    return ok();
  }
  if (opts.logs) {
    const forgejo::LogLocation where{opts.namespace_, opts.deployment, opts.container,
                                     opts.logPrefix, opts.repo};
    for (const auto& t : *tasks) {
      out << fmt::format("=== Task {}: {} [{}] ===\n", t.id, ctx.outsideText(t.name),
                         ctx.outsideText(t.status));
      // kubectl writes its complaints straight to the terminal: the header goes first.
      out.flush();
      // The job's own output, colours and all, streamed as it is decompressed.
      if (auto st = forgejo::streamTaskLogs(where, t.id, out); !st) {
        // Whatever part of the log was already written is pushed out first, so the message on
        // standard error follows it. The loop then goes on: one unreadable log does not hide the
        // others, and the command still ends with ok.
        out.flush();
        ctx.stderr_() << ctx.errorText(
            fmt::format("  error fetching logs: {}\n", st.error().message()));
        continue;
      }
      out << '\n';
    }
    return ok();
  }
  // The header line is a courtesy: the tasks are listed without it when the run lookup fails.
  if (auto run = client.runByIndex(opts.run)) {
    out << fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, ctx.outsideText(run->status),
                       ctx.outsideText(run->prettyRef), ctx.outsideText(run->title));
  }
  printTaskList(ctx, *tasks);
  out << fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
      opts.run);
  return ok();
}

}  // namespace

// The modes are tried in a fixed order: --task with --logs first, then --run, then the run
// listing. Host and repository are checked before the client or a log location is built from them.
Status ciLogsRun(const cli::Context& ctx, const CILogsOptions& opts, const cli::Args&) {
  const bool asJSON = jsonEnabled(opts.json);
  // Refused before the token is looked up or any request is made, so showRun never sees both
  // options together.
  if (asJSON && opts.logs) {
    return fail(errorf("--json lists runs or tasks; a log is text: leave out --logs or --json"));
  }
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  // The repository names the log file in the pod as well as the API paths.
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  if (auto st = forgejo::checkRepo(opts.repo); !st) return st;
  const forgejo::ForgejoClient client(opts.host, opts.repo, *token, ctx.transport);
  auto& out = ctx.stdout_();

  // A task ID is enough to find the log, so this mode returns before any call on the API client.
  if (opts.task != 0 && opts.logs) {
    const forgejo::LogLocation where{opts.namespace_, opts.deployment, opts.container,
                                     opts.logPrefix, opts.repo};
    return forgejo::streamTaskLogs(where, opts.task, out);
  }

  std::string branch = opts.branch;
  // A branch given with --branch takes precedence and saves the lookup of the pull request's head.
  if (opts.pr > 0 && branch.empty()) {
    auto head = client.prBranch(opts.pr);
    if (!head) return fail(wrap("fetching PR", head.error()));
    branch = std::move(*head);
  }

  if (opts.run != 0) return showRun(ctx, opts, client);

  Result<std::vector<forgejo::WorkflowRun>> runs;
  if (opts.pr > 0) {
    // With --json this line is left out, because standard output must then hold nothing but the
    // JSON.
    if (!asJSON) {
      out << fmt::format("PR #{} \u2192 branch: {}\n\n", opts.pr, ctx.outsideText(branch));
    }
    runs = client.runsForPR(opts.pr, branch);
  } else {
    // With neither --pr nor --branch the listing falls back to the runs of main.
    runs = client.runsForBranch(branch.empty() ? "main" : branch);
  }
  if (!runs) return fail(wrap("fetching runs", runs.error()));
  if (asJSON) {
    std::vector<json::Ordered> records;
    for (const auto& r : *runs) records.push_back(runRecord(r));
    return opts.json->printList(ctx, records);
  }
  if (runs->empty()) {
    out << "no runs found\n";
    return ok();
  }
  printRuns(ctx, *runs);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerCILogsCommands(cli::Command& root) {
  commands::newCILogsCommand(commands::newCIGroup(root));
}

}  // namespace varno
