#include "commands/forgejo_provision.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kProvisionLong =
    R"(Create a Forgejo user for each named slot (if it does not exist yet), generate a new API
token for it, and optionally grant it write access to repositories.

With --operator, account names follow the pattern claude-<operator>-<N>; without it they fall
back to <slot>-bot (legacy).

--repo grants write collaborator access and may be repeated.

--save writes the tokens to ~/.config/varno/credentials.json so that other varno commands
discover them.

Examples:
  # Provision four slots for operator jrv, grant access to one repo, and save the tokens
  varno forgejo provision --operator jrv \
    --slot varno-slot-1 --slot varno-slot-2 --slot varno-slot-3 --slot varno-slot-4 \
    --repo quennelwyn/varno --save

  # Print the token of one slot as a --slot-token line for the dispatcher
  varno forgejo provision --operator jrv --slot varno-slot-1 --format shell)";

}  // namespace

cli::Command& newForgejoProvisionCommand(cli::Command& forgejo,
                                         OptionsRun<ForgejoProvisionOptions> run) {
  auto opts = std::make_shared<ForgejoProvisionOptions>();
  auto& cmd = forgejo.addCommand(
      {.use = "provision",
       .shortHelp = "Declaratively provision per-slot Forgejo accounts and API tokens",
       .longHelp = kProvisionLong});
  const auto& s = settings::get();
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", s.forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->adminToken, "admin-token", "",
              "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  f.stringArrayVar(&opts->slots, "slot", {},
                   "Slot name to provision (repeatable, e.g. varno-slot-1)");
  f.stringVar(&opts->operator_, "operator", "",
              "Operator prefix for username derivation (e.g. jrv → claude-jrv-N)");
  f.stringArrayVar(&opts->repos, "repo", {},
                   "Grant write access to this repo (repeatable, format: owner/repo)");
  f.stringVar(&opts->emailDomain, "email-domain", s.emailDomain,
              "Domain for bot account email addresses");
  f.stringVar(&opts->format, "format", "table", "Output format: table, shell, json");
  f.boolVar(&opts->save, "save", false, "Save tokens to ~/.config/varno/credentials.json");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status forgejoProvisionRun(const cli::Context&, const ForgejoProvisionOptions&, const cli::Args&) {
  return notImplemented("varno forgejo provision");
}

}  // namespace varno::commands

namespace varno {

std::unique_ptr<cli::Command> newForgejoGroup() {
  return std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "forgejo", .shortHelp = "Manage Forgejo resources (users, tokens, etc.)"});
}

void registerForgejoProvisionCommands(cli::Command& root,
                                      std::unique_ptr<cli::Command> forgejoGroup) {
  if (!forgejoGroup) forgejoGroup = newForgejoGroup();
  auto& forgejo = root.addCommand(std::move(forgejoGroup));
  commands::newForgejoProvisionCommand(forgejo);
}

}  // namespace varno
