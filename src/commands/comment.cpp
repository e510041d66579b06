/*
 * Posts one comment on a Forgejo issue or pull request and prints the id of the new comment. The
 * run settles the repository, number, host, body and token in that order and sends the request
 * last, so a failure in any of them posts nothing. Splitting the arguments and parsing the number
 * are left to helpers shared with the issue command.
 */
#include "commands/comment.hpp"

#include <memory>

#include "base/settings.hpp"
#include "base/system.hpp"
#include "commands/issue.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/client.hpp"
#include "forgejo/issues.hpp"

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
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status commentRun(const cli::Context& ctx, const CommentOptions& opts, const cli::Args& args) {
  auto [repoArg, issueText] = splitRepoArgs(opts.repo, args);
  auto repo = forgejo::repoOrGitRemote(ctx.processes(), repoArg);
  if (!repo) return fail(repo.error());
  auto number = parsePositive("issue", issueText);
  if (!number) return fail(number.error());
  if (auto st = forgejo::checkHost(opts.host); !st) return st;

  // A copy, because the options are const and the text from stdin may have to take its place.
  std::string body = opts.body;
  if (opts.fromStdin) {
    // An empty --body is no conflict: only text in both places is.
    if (!opts.body.empty()) return fail(errorf("--body and --stdin are mutually exclusive"));
    // Input is read only after the repository, number and host have passed, so a mistake in those
    // is reported before the user has typed or piped a body.
    auto in = sys::readAll(ctx.stdin_());
    if (!in) return fail(wrap("reading stdin", in.error()));
    body = std::move(*in);
  }
  // Blanks and line breaks are a body; only nothing at all is refused.
  if (body.empty()) return fail(errorf("comment body is empty; use --body or --stdin"));

  // Looked up after the body check, so an empty comment is reported even when no token is set up.
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  auto id = forgejo::postComment(ctx.transport, opts.host, *repo, *number, body, *token);
  if (!id) return fail(id.error());
  // The id is all that goes to stdout, so a script can take the output as it stands.
  ctx.stdout_() << *id << "\n";
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerCommentCommands(cli::Command& root) { commands::newCommentCommand(root); }

}  // namespace varno
