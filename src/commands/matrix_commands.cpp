#include "commands/matrix_commands.hpp"

#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "base/settings.hpp"
#include "base/system.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "matrix/messages.hpp"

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

// The body has two possible sources, --body and --stdin. The flags do not exclude each other here;
// matrixSendRun checks the combination.
cli::Command& newMatrixSendCommand(cli::Command& parent, OptionsRun<MatrixSendOptions> run) {
  auto opts = std::make_shared<MatrixSendOptions>();
  auto& cmd = parent.addCommand({.use = "matrix-send <room-id>",
                                 .shortHelp = "Send a message to a Matrix room",
                                 .longHelp = kSendLong,
                                 .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  // This default is the base URL that requests go to, a different setting from the domain that
  // matrix provision uses to build user IDs.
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
  f.intVar(&opts->limit, "limit", 50, "number of messages to fetch").atLeast(1);
  opts->json = cli::addJsonFlags(cmd, kMatrixMessageFields);
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status matrixSendRun(const cli::Context& ctx, const MatrixSendOptions& opts,
                     const cli::Args& args) {
  // Both body checks come first: a missing body is reported even where no token is at hand.
  std::string body = opts.body;
  if (opts.fromStdin) {
    // Only a non-empty --body counts as a conflict, and it is found before stdin is read, so the
    // command does not wait for input it would then reject.
    if (!opts.body.empty()) return fail(errorf("--body and --stdin are mutually exclusive"));
    auto input = sys::readAll(ctx.stdin_());
    if (!input) return fail(wrap("reading stdin", input.error()));
    body = std::move(*input);
  }
  // One test serves both sources, so empty standard input is refused like a missing --body. The
  // body is not trimmed here: a lone newline counts as content.
  if (body.empty()) return fail(errorf("message body is empty; use --body or --stdin"));

  auto token = credentials::resolveMatrixToken();
  if (!token) return fail(token.error());
  // The time limit and the size cap are set on the client for this one call. The current time
  // comes from the context, so the caller's clock is used.
  auto eventId =
      matrix::matrixSendMessage(ctx.http(matrix::kMessagesTimeout).limitBody(kMaxAnswerBytes),
                                opts.homeserver, *token, args[0], body, ctx.now());
  if (!eventId) return fail(eventId.error());
  // The event ID is the whole output, on one line, so a script can capture it.
  ctx.stdout_() << ctx.outsideText(*eventId) << "\n";
  return ok();
}

Status matrixReadRun(const cli::Context& ctx, const MatrixReadOptions& opts,
                     const cli::Args& args) {
  auto token = credentials::resolveMatrixToken();
  if (!token) return fail(token.error());
  auto messages =
      matrix::matrixGetMessages(ctx.http(matrix::kMessagesTimeout).limitBody(kMaxAnswerBytes),
                                opts.homeserver, *token, args[0], opts.limit);
  if (!messages) return fail(messages.error());
  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& m : *messages) {
      json::Ordered o;
      o["sender"] = m.sender;
      // A redacted message has no body.
      o["body"] = cli::jsonTextOrNull(m.body);
      timeutil::Time sent;
      if (m.originServerTs != 0) {
        int64_t ms = m.originServerTs;
        int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
        sent = {.unixSeconds = secs, .nanos = static_cast<int32_t>((ms - secs * 1000) * 1000000)};
      }
      o["sent_at"] = cli::jsonTime(sent);
      o["origin_server_ts"] = cli::jsonNumberOrNull(m.originServerTs);
      records.push_back(std::move(o));
    }
    return opts.json->printList(ctx, records);
  }
  auto outside = [&ctx](std::string_view s) { return ctx.outsideText(s); };
  for (const auto& m : *messages) ctx.stdout_() << matrix::formatRoomMessage(m, outside);
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerMatrixMessageCommands(cli::Command& root) {
  commands::newMatrixSendCommand(root);
  commands::newMatrixReadCommand(root);
}

}  // namespace varno
