#pragma once
// `varno forgejo mirror-repo <remote-url>`: a Forgejo pull mirror of an external repository.
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "commands/options_run.hpp"
#include "net/http_client.hpp"

namespace varno::commands {

struct ForgejoMirrorOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool isPrivate = false;
  // Handed to Forgejo as typed; the program does not parse it.
  std::string mirrorInterval;
};

// The part of Forgejo's answer to a migration that the command uses.
struct MigrateRepoResponse {
  std::string fullName;  // "full_name"
  std::string htmlURL;   // "html_url"
};

struct MirrorRequest {
  std::string cloneAddr;
  std::string repoName;
  std::string repoOwner;
  bool mirror = true;
  std::string mirrorInterval;
  bool isPrivate = false;
};

// The migration body: clone_addr, repo_name, repo_owner, mirror, mirror_interval, private.
std::string migrateRepoBody(const MirrorRequest& req);

// POST <base>/api/v1/repos/migrate with a 30 s limit: 409 is "repository already exists on
// Forgejo", another status of 300 or more "Forgejo returned HTTP %d: %s".
Result<MigrateRepoResponse> forgejoMirrorRepo(const std::shared_ptr<net::Transport>& transport,
                                              std::string_view baseURL, std::string_view token,
                                              const MirrorRequest& req);

// The repository name a remote URL suggests: the last "/"-separated piece, without ".git".
std::string mirrorNameFromURL(std::string_view url);

// args[0] is the remote URL.
Status forgejoMirrorRun(const cli::Context& ctx, const ForgejoMirrorOptions& opts,
                        const cli::Args& args);

cli::Command& newForgejoMirrorCommand(cli::Command& forgejo,
                                      OptionsRun<ForgejoMirrorOptions> run = forgejoMirrorRun);

}  // namespace varno::commands
