#pragma once
// `varno dispatcher run`, `broadcast` and `status`, the dispatcher role's commands.
#include <chrono>

#include "cli/command.hpp"

namespace varno {

// `dispatcher run` renews its relay registration every relayRefresh.
void registerDispatcherCommands(cli::Command& root,
                                std::chrono::milliseconds relayRefresh = std::chrono::hours(12));

}  // namespace varno
