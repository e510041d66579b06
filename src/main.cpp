// The entry: builds the whole command tree, runs the command the arguments name, and maps the
// outcome to the exit status (0, or exactly 1 on any failure).
#include <unistd.h>

#include <iostream>

#include "agent/commands.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "commands/registrars.hpp"
#include "dispatcher/commands.hpp"
#include "relay/commands.hpp"

int main(int argc, char** argv) {
  using namespace varno;
  // The tree lives as long as the process: freeing it node by node on the way out would cost
  // a short command about a fifth of its run.
  auto& root = *new cli::Command(
      {.use = "varno", .shortHelp = "DRQM varno monorepo toolkit", .version = cli::versionText()});

  registerAgentCommands(root);
  registerCILogsCommands(root);
  registerCIWorkflowCommands(root);
  registerCommentCommands(root);
  registerCodesearchCommands(root);
  registerDispatcherCommands(root);
  registerForgejoMirrorCommands(root);
  registerForgejoProvisionCommands(root);
  registerIssueCommands(root);
  registerKeycloakCommands(root);
  registerMatrixMessageCommands(root);
  registerMatrixProvisionCommands(root);
  registerPRCommands(root);
  registerRelayCommands(root);
  cli::addDefaultCommands(root);

  cli::Context ctx{.in = &std::cin,
                   .out = &std::cout,
                   .err = &std::cerr,
                   .stdoutIsTerminal = isatty(STDOUT_FILENO) == 1,
                   .stderrIsTerminal = isatty(STDERR_FILENO) == 1};
  cli::Args args(argv + 1, argv + argc);
  auto st = root.execute(args, ctx);
  std::cout.flush();
  if (!st) {
    // The framework has written a plain report whole; any other error is repeated here.
    if (!st.error().is(cli::kPlainError)) std::cerr << ctx.errorText(st.error().message()) << "\n";
    return 1;
  }
  return 0;
}
