#include "commands/forgejo_mirror.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kMirrorLong =
    R"(Create a mirrored repository in Forgejo that tracks an external git URL.

Forgejo polls the remote every --mirror-interval and syncs new commits automatically.
The mirrored repository can then be added to Sourcebot for indexing: add it to the repos of
the sourcebot ConfigMap (deploy/sourcebot/configmap.yaml) and apply it with
"kubectl apply -f deploy/sourcebot/configmap.yaml".)";

}  // namespace

cli::Command& newForgejoMirrorCommand(cli::Command& forgejo, OptionsRun<ForgejoMirrorOptions> run) {
  auto opts = std::make_shared<ForgejoMirrorOptions>();
  auto& cmd =
      forgejo.addCommand({.use = "mirror-repo <remote-url>",
                          .shortHelp = "Create a live Forgejo mirror of an external repository",
                          .longHelp = kMirrorLong,
                          .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  // Required, but checked by the run after the token lookup, not by the framework.
  f.stringVar(&opts->owner, "owner", "", "Forgejo owner for the new repo (required)");
  f.stringVar(&opts->name, "name", "", "Repo name on Forgejo (default: inferred from URL)");
  f.boolVar(&opts->isPrivate, "private", false, "Make the mirrored repo private");
  f.stringVar(&opts->mirrorInterval, "mirror-interval", "8h0m0s",
              "How often to sync from the remote");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status forgejoMirrorRun(const cli::Context&, const ForgejoMirrorOptions&, const cli::Args&) {
  return notImplemented("varno forgejo mirror-repo");
}

}  // namespace varno::commands

namespace varno {

void registerForgejoMirrorCommands(cli::Command& forgejoGroup) {
  commands::newForgejoMirrorCommand(forgejoGroup);
}

}  // namespace varno
