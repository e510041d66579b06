#include "commands/comment.hpp"

#include <memory>

#include "base/settings.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kCommentLong = R"(Post a comment on a Forgejo issue or pull request.

When repo is omitted, it is inferred from the current git remote.
The body comes from --body or, for multiline content, from --stdin.)";

}  // namespace

cli::Command& newCommentCommand(cli::Command& parent, OptionsRun<CommentOptions> run) {
  auto opts = std::make_shared<CommentOptions>();
  auto& cmd = parent.addCommand({.use = "comment [repo] <issue>",
                                 .shortHelp = "Post a comment on a Forgejo issue or PR",
                                 .longHelp = kCommentLong,
                                 .args = cli::rangeArgs(1, 2)});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->repo, "repo", "",
              "repo in owner/name form (default: inferred from git remote)");
  f.stringVar(&opts->body, "body", "", "comment body text");
  f.boolVar(&opts->fromStdin, "stdin", false, "read comment body from stdin");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status commentRun(const cli::Context&, const CommentOptions&, const cli::Args&) {
  return notImplemented("varno comment");
}

}  // namespace varno::commands

namespace varno {

void registerCommentCommands(cli::Command& root) { commands::newCommentCommand(root); }

}  // namespace varno
