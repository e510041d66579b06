/*
 * Lists a repository's workflow files and dispatches one of them by name. Registration builds a
 * detached `workflow` group, adds the two subcommands and hangs it under `ci`; each subcommand has
 * its own options record, filled by the flags and read by its handler. Both handlers resolve the
 * token, check their input, build a client and make one call on it, wrapping a failure with the
 * step that failed.
 */
#include "commands/ci_workflow.hpp"

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/ci.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/ci_client.hpp"
#include "forgejo/client.hpp"

namespace varno::commands {

namespace {

constexpr const char* kRunLong = R"(Trigger a workflow_dispatch event for a workflow.

The argument is the workflow's file name (as listed by "varno ci workflow list").

Examples:
  # Run ci.yml on main
  varno ci workflow run ci.yml

  # Run ci.yml on another branch
  varno ci workflow run ci.yml --ref feat/x)";

// Gives both subcommands the same --host and --repo. The strings are written through these
// pointers at parsing, so they must live as long as the command. The host's default is read from
// the settings when the command is built, not when it runs.
void addRepoFlags(cli::FlagSet& f, std::string* host, std::string* repo) {
  f.stringVar(host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(repo, "repo", "quennelwyn/varno", "repo in owner/name form");
}

}  // namespace

std::unique_ptr<cli::Command> newCIWorkflowGroup() {
  return std::make_unique<cli::Command>(
      cli::CommandInfo{.use = "workflow", .shortHelp = "Manage Forgejo Actions workflows"});
}

cli::Command& newCIWorkflowListCommand(cli::Command& workflow,
                                       OptionsRun<CIWorkflowListOptions> run) {
  // Shared with the handler, which keeps the strings that the flags point to alive after this
  // function returns.
  auto opts = std::make_shared<CIWorkflowListOptions>();
  auto& cmd = workflow.addCommand({.use = "list", .shortHelp = "List all workflows in the repo"});
  addRepoFlags(cmd.flags(), &opts->host, &opts->repo);
  // There is just one kind of record here, so no callback is needed to choose between several as
  // in `ci logs`.
  opts->json = cli::addJsonFlags(cmd, kCIWorkflowFields);
  setHostOptionsRun(cmd, opts, std::move(run));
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
  // Without --ref the workflow is dispatched on main.
  cmd.flags().stringVar(&opts->ref, "ref", "main",
                        "git ref (branch, tag, or SHA) to run the workflow on");
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

void printWorkflows(const cli::Context& ctx, const std::vector<forgejo::WorkflowFile>& files) {
  auto& out = ctx.stdout_();
  out << padRight("FILE", 40) << " PATH\n";
  out << std::string(80, '-') << '\n';
  for (const auto& f : files) {
    // The name is padded to 40 characters after outsideText has been applied; a longer one is
    // printed whole and pushes its path to the right.
    out << padRight(ctx.outsideText(f.name), 40) << ' ' << ctx.outsideText(f.path) << '\n';
  }
}

Status ciWorkflowListRun(const cli::Context& ctx, const CIWorkflowListOptions& opts,
                         const cli::Args&) {
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  if (auto st = forgejo::checkRepo(opts.repo); !st) return st;
  const forgejo::ForgejoClient client(opts.host, opts.repo, *token, ctx.transport);
  auto files = client.listWorkflows();
  if (!files) return fail(wrap("listing workflows", files.error()));
  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    // The keys must match kCIWorkflowFields. The values are the forge's own text, since
    // outsideText is applied for the table only.
    for (const auto& f : *files) records.push_back({{"name", f.name}, {"path", f.path}});
    return opts.json->printList(ctx, records);
  }
  // Only the plain-text form reports an empty list in words; the JSON branch has already returned.
  if (files->empty()) {
    ctx.stdout_() << "no workflows found\n";
    return ok();
  }
  printWorkflows(ctx, *files);
  return ok();
}

Status ciWorkflowRunRun(const cli::Context& ctx, const CIWorkflowRunOptions& opts,
                        const cli::Args& args) {
  // The framework has checked the count; this guards callers that bypass it.
  if (args.size() != 1) {
    return fail(errorf("accepts 1 arg(s), received {}", args.size()));
  }
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  if (auto st = forgejo::checkRepo(opts.repo); !st) return st;
  // The argument is checked as a single path segment before the client exists, so a rejected name
  // ends the command with nothing dispatched.
  if (auto st = forgejo::checkPathSegment("workflow file", args[0]); !st) return st;
  const forgejo::ForgejoClient client(opts.host, opts.repo, *token, ctx.transport);
  if (auto st = client.dispatchWorkflow(args[0], opts.ref); !st) {
    return fail(wrap("dispatching workflow", st.error()));
  }
  // Printed only after the dispatch call succeeded; it confirms the request, not the outcome of
  // the run.
  ctx.stdout_() << fmt::format("Dispatched {} on ref {}\n", args[0], text::quote(opts.ref));
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerCIWorkflowCommands(cli::Command& root) {
  auto workflow = commands::newCIWorkflowGroup();
  commands::newCIWorkflowListCommand(*workflow);
  commands::newCIWorkflowRunCommand(*workflow);
  // Ownership of the group passes to `ci` here and the local pointer is empty afterwards, so the
  // subcommands have to be added before this line.
  commands::newCIGroup(root).addCommand(std::move(workflow));
}

}  // namespace varno
