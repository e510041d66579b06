#pragma once
// `varno relay run`, the relay role's command.
#include "cli/command.hpp"

namespace varno {

void registerRelayCommands(cli::Command& root);  // relay run

}  // namespace varno
