/*
 * Fetches one Forgejo issue and prints it as text or as a --json record, with its comments on
 * request. The run works out the repository and number, checks the host, finds the token and
 * fetches the issue before it chooses the output form. Comments take a second request: the text
 * form prints the issue first and then asks for them, while the JSON form gathers everything
 * before printing. The argument helpers also serve the comment command, so a change to them
 * affects both.
 */
#include "commands/issue.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/client.hpp"
#include "forgejo/issues.hpp"

namespace varno::commands {

namespace {

constexpr const char* kViewLong =
    R"(Fetch and display a Forgejo issue, including its full body text.

When repo is omitted, it is inferred from the current git remote.)";

}  // namespace

cli::Command& newIssueGroup(cli::Command& parent) {
  return parent.addCommand({.use = "issue", .shortHelp = "Manage Forgejo issues"});
}

cli::Command& newIssueViewCommand(cli::Command& issue, OptionsRun<IssueViewOptions> run) {
  auto opts = std::make_shared<IssueViewOptions>();
  auto& cmd = issue.addCommand({.use = "view [repo] <issue>",
                                .shortHelp = "View a Forgejo issue with its full body",
                                .longHelp = kViewLong,
                                .args = cli::rangeArgs(1, 2)});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->repo, "repo", "",
              "repo in owner/name form (default: inferred from git remote)");
  // Acts on the text form only; with --json, comments are fetched when the "comments" field is
  // asked for.
  f.boolVar(&opts->comments, "comments", false, "also print comments");
  opts->json = cli::addJsonFlags(cmd, kIssueFields);
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

// A single argument is taken as the issue: 12 with --repo team/tool gives team/tool and 12. With
// two arguments, team/tool 12, the flag is ignored. An empty repository part is passed on as it
// is, and repoOrGitRemote then turns to the git remote.
RepoAndIssue splitRepoArgs(std::string_view repoFlag, const cli::Args& args) {
  if (args.size() >= 2) return {args[0], args[1]};
  return {std::string(repoFlag), args.empty() ? std::string() : args[0]};
}

// The text 12 gives 12, while 0, -3 and text that is no number all end in the same error. The
// first parameter only names the value in that message.
Result<int64_t> parsePositive(std::string_view what, std::string_view text) {
  auto n = text::parseDecimal(text);
  if (!n || *n <= 0) {
    return fail(errorf("{} must be a positive integer, got {}", what, text::quote(text)));
  }
  return *n;
}

json::Ordered commentRecord(const forgejo::IssueComment& c) {
  json::Ordered o;
  o["id"] = c.id;
  o["author"] = cli::jsonTextOrNull(c.user.login);
  o["body"] = c.body;
  o["created_at"] = cli::jsonTime(c.createdAt);
  return o;
}

Status issueViewRun(const cli::Context& ctx, const IssueViewOptions& opts, const cli::Args& args) {
  auto [repoArg, issueText] = splitRepoArgs(opts.repo, args);
  auto repo = forgejo::repoOrGitRemote(ctx.processes(), repoArg);
  if (!repo) return fail(repo.error());
  auto number = parsePositive("issue", issueText);
  if (!number) return fail(number.error());
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  auto issue = forgejo::getIssue(ctx.transport, opts.host, *repo, *number, *token);
  if (!issue) return fail(issue.error());

  // The keys set here have to agree with kIssueFields, the list that the flag was registered with.
  if (jsonEnabled(opts.json)) {
    json::Ordered r;
    r["number"] = issue->number;
    r["title"] = issue->title;
    r["state"] = issue->state;
    r["author"] = cli::jsonTextOrNull(issue->user.login);
    r["body"] = issue->body;
    r["created_at"] = cli::jsonTime(issue->createdAt);
    r["url"] = cli::jsonTextOrNull(issue->htmlURL);
    // The comments cost a request of their own: only when asked for.
    if (opts.json->wants("comments")) {
      auto comments = forgejo::getIssueComments(ctx.transport, opts.host, *repo, *number, *token);
      // Nothing has been printed at this point, so a failed fetch leaves stdout empty instead of
      // showing a record without its comments.
      if (!comments) return fail(wrap("fetching comments", comments.error()));
      json::Ordered list = json::Ordered::array();
      for (const auto& c : *comments) list.push_back(commentRecord(c));
      r["comments"] = std::move(list);
    }
    return opts.json->printRecord(ctx, r);
  }

  auto& out = ctx.stdout_();
  // Title and state are passed through outsideText one by one because they come from the server;
  // the number is already an integer and the Markdown around them is fixed.
  out << fmt::format("# #{} {} ({})\n\n", issue->number, ctx.outsideText(issue->title),
                     ctx.outsideText(issue->state));
  out << fmt::format("@{} · {} · {}\n\n", ctx.outsideText(issue->user.login),
                     forgejo::formatDate(issue->createdAt), ctx.outsideText(issue->htmlURL));
  // Only a body of length zero gets the placeholder; one made of blanks is printed as it is.
  out << (issue->body.empty() ? std::string("_(no body)_") : ctx.outsideText(issue->body)) << "\n";
  // The issue stays on screen when the comments cannot be fetched.
  out.flush();
  if (!opts.comments) return ok();

  auto comments = forgejo::getIssueComments(ctx.transport, opts.host, *repo, *number, *token);
  if (!comments) return fail(wrap("fetching comments", comments.error()));
  for (const auto& c : *comments) {
    // The leading line break puts an empty line before the rule. In Markdown, three dashes
    // directly under text would turn that text into a heading.
    out << fmt::format("\n---\n**@{}** · {}\n\n{}\n", ctx.outsideText(c.user.login),
                       forgejo::formatDateTime(c.createdAt), ctx.outsideText(c.body));
  }
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerIssueCommands(cli::Command& root) {
  commands::newIssueViewCommand(commands::newIssueGroup(root));
}

}  // namespace varno
