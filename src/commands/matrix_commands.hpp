#pragma once
// `varno matrix-send` and `varno matrix-read`: talk in a Matrix room from the shell.
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct MatrixSendOptions {
  std::string homeserver;
  std::string body;
  bool fromStdin = false;
};

struct MatrixReadOptions {
  std::string homeserver;
  int limit = 0;
  JsonOutputPtr json;
};

// The --json fields of a message of `matrix-read`.
inline constexpr std::string_view kMatrixMessageFields[] = {"sender", "body", "sent_at",
                                                            "origin_server_ts"};

// args[0] is the room ID or alias, used as given.
Status matrixSendRun(const cli::Context& ctx, const MatrixSendOptions& opts, const cli::Args& args);
Status matrixReadRun(const cli::Context& ctx, const MatrixReadOptions& opts, const cli::Args& args);

cli::Command& newMatrixSendCommand(cli::Command& parent,
                                   OptionsRun<MatrixSendOptions> run = matrixSendRun);
cli::Command& newMatrixReadCommand(cli::Command& parent,
                                   OptionsRun<MatrixReadOptions> run = matrixReadRun);

}  // namespace varno::commands
