#include "commands/ci.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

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

cli::Command& newCIGroup(cli::Command& parent) {
  return parent.addCommand({.use = "ci", .shortHelp = "Interact with Forgejo Actions CI"});
}

cli::Command& newCILogsCommand(cli::Command& ci, OptionsRun<CILogsOptions> run) {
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
  f.intVar(&opts->pr, "pr", 0, "PR number");
  f.stringVar(&opts->branch, "branch", "", "branch name (push-event runs only)");
  f.int64Var(&opts->run, "run", 0, "run index (user-visible number)");
  f.int64Var(&opts->task, "task", 0, "task (job) ID");
  f.boolVar(&opts->logs, "logs", false, "fetch and print logs for selected task(s)");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status ciLogsRun(const cli::Context&, const CILogsOptions&, const cli::Args&) {
  return notImplemented("varno ci logs");
}

}  // namespace varno::commands

namespace varno {

void registerCILogsCommands(cli::Command& root) {
  commands::newCILogsCommand(commands::newCIGroup(root));
}

}  // namespace varno
