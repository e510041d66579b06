#pragma once
// The command families' registrars. main() runs each once at start-up to build the whole tree
// before it looks at the arguments; they are independent of each other's order (shared groups
// are found or created through cli::Command::group).
#include <chrono>
#include <memory>

#include "cli/command.hpp"

namespace varno {

void registerAgentCommands(cli::Command& root);       // agent and its six subcommands
void registerCILogsCommands(cli::Command& root);      // ci, ci logs
void registerCIWorkflowCommands(cli::Command& root);  // ci workflow list/run
void registerCommentCommands(cli::Command& root);     // comment
void registerCodesearchCommands(cli::Command& root);  // codesearch repos/search
// dispatcher run/broadcast; `dispatcher run` renews its relay registration every relayRefresh.
void registerDispatcherCommands(cli::Command& root,
                                std::chrono::milliseconds relayRefresh = std::chrono::hours(12));
void registerForgejoMirrorCommands(cli::Command& root);     // forgejo mirror-repo
void registerForgejoProvisionCommands(cli::Command& root);  // forgejo provision
void registerIssueCommands(cli::Command& root);             // issue view
void registerKeycloakCommands(cli::Command& root);          // keycloak add-user
void registerMatrixMessageCommands(cli::Command& root);     // matrix-send, matrix-read
void registerMatrixProvisionCommands(cli::Command& root);   // matrix provision
void registerPRCommands(cli::Command& root);                // pr create/list/view/merge
void registerRelayCommands(cli::Command& root);             // relay run

// The forgejo group under root, created by whichever registrar needs it first.
cli::Command& forgejoGroup(cli::Command& root);

}  // namespace varno
