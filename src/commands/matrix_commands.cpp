#include "commands/matrix_commands.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kSendLong =
    R"(Send a text message to a Matrix room via the client-server API.

The room is an internal room ID (!roomid:server) or a room alias (#alias:server).

The access token is resolved in this order:
  1. MATRIX_TOKEN environment variable
  2. the current slot's entry in ~/.config/varno/credentials.json
  3. MATRIX_BOT_TOKEN environment variable (legacy))";

constexpr const char* kReadLong =
    R"(Fetch recent messages from a Matrix room and print them in chronological order.

The access token is resolved in this order:
  1. MATRIX_TOKEN environment variable
  2. the current slot's entry in ~/.config/varno/credentials.json
  3. MATRIX_BOT_TOKEN environment variable (legacy))";

}  // namespace

cli::Command& newMatrixSendCommand(cli::Command& parent, OptionsRun<MatrixSendOptions> run) {
  auto opts = std::make_shared<MatrixSendOptions>();
  auto& cmd = parent.addCommand({.use = "matrix-send <room-id>",
                                 .shortHelp = "Send a message to a Matrix room",
                                 .longHelp = kSendLong,
                                 .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  f.stringVar(&opts->homeserver, "homeserver", settings::get().matrixHomeserver,
              "Matrix homeserver base URL");
  f.stringVar(&opts->body, "body", "", "message body text");
  f.boolVar(&opts->fromStdin, "stdin", false, "read message body from stdin");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

cli::Command& newMatrixReadCommand(cli::Command& parent, OptionsRun<MatrixReadOptions> run) {
  auto opts = std::make_shared<MatrixReadOptions>();
  auto& cmd = parent.addCommand({.use = "matrix-read <room-id>",
                                 .shortHelp = "Read recent messages from a Matrix room",
                                 .longHelp = kReadLong,
                                 .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  f.stringVar(&opts->homeserver, "homeserver", settings::get().matrixHomeserver,
              "Matrix homeserver base URL");
  f.intVar(&opts->limit, "limit", 50, "number of messages to fetch");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status matrixSendRun(const cli::Context&, const MatrixSendOptions&, const cli::Args&) {
  return notImplemented("varno matrix-send");
}

Status matrixReadRun(const cli::Context&, const MatrixReadOptions&, const cli::Args&) {
  return notImplemented("varno matrix-read");
}

}  // namespace varno::commands

namespace varno {

void registerMatrixMessageCommands(cli::Command& root) {
  commands::newMatrixSendCommand(root);
  commands::newMatrixReadCommand(root);
}

}  // namespace varno
