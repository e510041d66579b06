#pragma once
// `varno forgejo mirror-repo <remote-url>`: a Forgejo pull mirror of an external repository.
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct ForgejoMirrorOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool isPrivate = false;
  // Handed to Forgejo as typed; the program does not parse it.
  std::string mirrorInterval;
};

// args[0] is the remote URL.
Status forgejoMirrorRun(const cli::Context& ctx, const ForgejoMirrorOptions& opts,
                        const cli::Args& args);

cli::Command& newForgejoMirrorCommand(cli::Command& forgejo,
                                      OptionsRun<ForgejoMirrorOptions> run = forgejoMirrorRun);

}  // namespace varno::commands
