#pragma once
// `varno comment [repo] <issue>`: posts a comment on a Forgejo issue or pull request.
#include <string>

#include "cli/command.hpp"
#include "commands/options_run.hpp"

namespace varno::commands {

struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool fromStdin = false;
};

// args: [repo] <issue>; a repository given as an argument wins over --repo.
Status commentRun(const cli::Context& ctx, const CommentOptions& opts, const cli::Args& args);

cli::Command& newCommentCommand(cli::Command& parent, OptionsRun<CommentOptions> run = commentRun);

}  // namespace varno::commands
