#pragma once
// The one-shot command families' registrars (the roles' own are in agent/, dispatcher/ and
// relay/). main() runs each once at start-up to build the whole tree before it looks at the
// arguments; they are independent of each other's order (shared groups are found or created
// through cli::Command::group).
#include <memory>

#include "cli/command.hpp"

namespace varno {

void registerCILogsCommands(cli::Command& root);            // ci, ci logs
void registerCIWorkflowCommands(cli::Command& root);        // ci workflow list/run
void registerCommentCommands(cli::Command& root);           // comment
void registerCodesearchCommands(cli::Command& root);        // codesearch repos/search
void registerForgejoMirrorCommands(cli::Command& root);     // forgejo mirror-repo
void registerForgejoProvisionCommands(cli::Command& root);  // forgejo provision
void registerIssueCommands(cli::Command& root);             // issue view
void registerKeycloakCommands(cli::Command& root);          // keycloak add-user
void registerMatrixMessageCommands(cli::Command& root);     // matrix-send, matrix-read
void registerMatrixProvisionCommands(cli::Command& root);   // matrix provision
void registerPRCommands(cli::Command& root);                // pr create/list/view/merge

// The forgejo group under root, created by whichever registrar needs it first.
cli::Command& forgejoGroup(cli::Command& root);

}  // namespace varno
