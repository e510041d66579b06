#pragma once
// `varno forgejo provision`: per-slot Forgejo accounts and API tokens.
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct ForgejoProvisionOptions {
  std::string host;
  std::string adminToken;
  std::string adminTokenFile;
  std::vector<std::string> slots;
  std::string operator_;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
  JsonOutputPtr json;
};

// The --json fields of a provisioned slot (--format json keeps its own keys).
inline constexpr std::string_view kForgejoProvisionFields[] = {"slot", "username", "token",
                                                               "created"};

// One provisioned slot, as printed.
struct ForgejoProvisionResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;
};

// The results in one of the output formats: "json", "shell", anything else the table.
std::string formatForgejoProvisionResults(const std::vector<ForgejoProvisionResult>& results,
                                          std::string_view format);

Status forgejoProvisionRun(const cli::Context& ctx, const ForgejoProvisionOptions& opts,
                           const cli::Args& args);

cli::Command& newForgejoProvisionCommand(
    cli::Command& forgejo, OptionsRun<ForgejoProvisionOptions> run = forgejoProvisionRun);

}  // namespace varno::commands
