#pragma once
// `varno keycloak add-user`: admits a Google account to Keycloak before its first login.
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct KeycloakAddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
  std::string namespace_;
  std::string workload;
};

Status keycloakAddUserRun(const cli::Context& ctx, const KeycloakAddUserOptions& opts,
                          const cli::Args& args);

// The `keycloak` group, attached to parent.
cli::Command& newKeycloakGroup(cli::Command& parent);
cli::Command& newKeycloakAddUserCommand(
    cli::Command& keycloak, OptionsRun<KeycloakAddUserOptions> run = keycloakAddUserRun);

}  // namespace varno::commands
