#include "commands/keycloak.hpp"

#include <memory>

#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kAddUserLong =
    R"(Create a Keycloak user with the given email address so that the person can log in via
Google SSO.

The user is created with emailVerified=true and no password, so authentication happens only
through Google. kcadm.sh runs inside the Keycloak pod via kubectl exec, so no local credentials
or port forwarding are needed.

Examples:
  varno keycloak add-user --email jane.doe@example.com
  varno keycloak add-user --email jane.doe@example.com --first-name Jane --last-name Doe)";

}  // namespace

cli::Command& newKeycloakGroup(cli::Command& parent) {
  return parent.addCommand({.use = "keycloak", .shortHelp = "Keycloak administration utilities"});
}

cli::Command& newKeycloakAddUserCommand(cli::Command& keycloak,
                                        OptionsRun<KeycloakAddUserOptions> run) {
  auto opts = std::make_shared<KeycloakAddUserOptions>();
  auto& cmd = keycloak.addCommand(
      {.use = "add-user",
       .shortHelp = "Pre-register a Google account in Keycloak so it can log in via Google SSO",
       .longHelp = kAddUserLong});
  auto& f = cmd.flags();
  // Required, but checked by the run ("--email is required"), not by the framework.
  f.stringVar(&opts->email, "email", "", "Google account email address (required)");
  f.stringVar(&opts->firstName, "first-name", "", "First name (optional)");
  f.stringVar(&opts->lastName, "last-name", "", "Last name (optional)");
  f.stringVar(&opts->realm, "realm", "kube", "Keycloak realm to add the user to");
  f.stringVar(&opts->namespace_, "namespace", "authentication",
              "Kubernetes namespace of the Keycloak pod");
  f.stringVar(&opts->workload, "workload", "statefulset/keycloak",
              "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status keycloakAddUserRun(const cli::Context&, const KeycloakAddUserOptions&, const cli::Args&) {
  return notImplemented("varno keycloak add-user");
}

}  // namespace varno::commands

namespace varno {

void registerKeycloakCommands(cli::Command& root) {
  commands::newKeycloakAddUserCommand(commands::newKeycloakGroup(root));
}

}  // namespace varno
