#pragma once
// The command families' registrars. main() runs them once at start-up, in this order, to build
// the whole tree before it looks at the arguments.
#include <memory>

#include "cli/command.hpp"

namespace varno {

void registerAgentCommands(cli::Command& root);       // agent and its six subcommands
void registerCILogsCommands(cli::Command& root);      // ci, ci logs
void registerCIWorkflowCommands(cli::Command& root);  // workflow list/run, under "ci" if found
void registerCommentCommands(cli::Command& root);     // comment
void registerCodesearchCommands(cli::Command& root);  // codesearch repos/search
void registerDispatcherCommands(cli::Command& root);  // dispatcher run/broadcast
// mirror-repo is attached to the forgejo group, which exists before any registrar runs.
void registerForgejoMirrorCommands(cli::Command& forgejoGroup);
// Attaches the forgejo group to the root and provision to the group.
void registerForgejoProvisionCommands(cli::Command& root,
                                      std::unique_ptr<cli::Command> forgejoGroup);
void registerIssueCommands(cli::Command& root);            // issue view
void registerKeycloakCommands(cli::Command& root);         // keycloak add-user
void registerMatrixMessageCommands(cli::Command& root);    // matrix-send, matrix-read
void registerMatrixProvisionCommands(cli::Command& root);  // matrix provision
void registerPRCommands(cli::Command& root);               // pr create/list/view/merge
void registerRelayCommands(cli::Command& root);            // relay run

// The forgejo group's record.
std::unique_ptr<cli::Command> newForgejoGroup();

}  // namespace varno
