#pragma once
// `varno keycloak add-user`: admits a Google account to Keycloak before its first login.
#include <string>
#include <string_view>
#include <vector>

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

// Keycloak's administration script and its configuration file inside the pod.
inline constexpr std::string_view kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
inline constexpr std::string_view kKcadmConfig = "/tmp/kcadm.config";

// value as one single-quoted shell word: '' when empty; a single quote inside becomes '\''.
std::string shellQuote(std::string_view value);

// The script run in the pod: log in with the admin password from the pod's own environment
// (expanded there, never seen here), then create the enabled, e-mail-verified user without a
// password. Every value from the command line is one single-quoted word.
std::string keycloakAddUserScript(const KeycloakAddUserOptions& opts,
                                  std::string_view kcadmPath = kKcadmPath);

// kubectl's arguments: -n <namespace> exec <workload> -- bash -c <script>.
std::vector<std::string> keycloakExecArgs(const KeycloakAddUserOptions& opts,
                                          const std::string& script);

Status keycloakAddUserRun(const cli::Context& ctx, const KeycloakAddUserOptions& opts,
                          const cli::Args& args);

// The `keycloak` group, attached to parent.
cli::Command& newKeycloakGroup(cli::Command& parent);
cli::Command& newKeycloakAddUserCommand(
    cli::Command& keycloak, OptionsRun<KeycloakAddUserOptions> run = keycloakAddUserRun);

}  // namespace varno::commands
