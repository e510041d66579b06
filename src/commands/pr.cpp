#include "commands/pr.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/settings.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "commands/issue.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/client.hpp"
#include "forgejo/pulls.hpp"

namespace varno::commands {

namespace {

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is discovered automatically (from the current slot's credentials, FORGEJO_TOKEN, or
the tea configuration), so per-slot identities work without extra flags.)";

// Like setOptionsRun, but first takes --host (without trailing "/") and --repo from the group's
// persistent flags.
template <class Options>
void setPRRun(cli::Command& cmd, std::shared_ptr<Options> opts,
              std::shared_ptr<const PRGroupOptions> group, OptionsRun<Options> run) {
  cmd.setRun([opts = std::move(opts), group = std::move(group), run = std::move(run)](
                 cli::Command& c, const cli::Args& args) {
    opts->host = withoutTrailingSlashes(group->host);
    opts->repo = group->repo;
    return run(c.ctx(), *opts, args);
  });
}

}  // namespace

// The two flags write straight into *group, so that record must outlive parsing; the subcommands'
// run closures hold the shared pointers that see to it.
cli::Command& newPRGroup(cli::Command& parent, const std::shared_ptr<PRGroupOptions>& group) {
  auto& pr = parent.addCommand(
      {.use = "pr", .shortHelp = "Manage Forgejo pull requests (per-slot identity aware)"});
  auto& pf = pr.persistentFlags();
  // The default is read while the tree is built, before the arguments are looked at, so it cannot
  // depend on another flag.
  pf.stringVar(&group->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  pf.stringVar(&group->repo, "repo", "",
               "repo in owner/name form (default: inferred from git remote)");
  return pr;
}

cli::Command& newPRCreateCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                 OptionsRun<PRCreateOptions> run) {
  auto opts = std::make_shared<PRCreateOptions>();
  auto& cmd = pr.addCommand(
      {.use = "create", .shortHelp = "Create a pull request", .longHelp = kCreateLong});
  auto& f = cmd.flags();
  f.stringVar(&opts->title, "title", "", "PR title (required)");
  f.stringVar(&opts->body, "body", "", "PR body text");
  f.stringVar(&opts->bodyFile, "body-file", "", "read PR body from file");
  f.boolVar(&opts->fromStdin, "stdin", false, "read PR body from stdin");
  f.stringVar(&opts->base, "base", "main", "base branch");
  f.stringVar(&opts->head, "head", "", "head branch (default: current branch)");
  // An explicitly empty title passes: only a missing flag is refused.
  f.markRequired("title");
  opts->json = cli::addJsonFlags(cmd, kPRFields);
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRListCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRListOptions> run) {
  auto opts = std::make_shared<PRListOptions>();
  auto& cmd = pr.addCommand({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}});
  // The state goes into the query as it is: only the values the help names pass.
  cmd.flags()
      .stringVar(&opts->state, "state", "open", "filter by state: open, closed, all")
      .oneOf({"open", "closed", "all"});
  opts->json = cli::addJsonFlags(cmd, kPRFields);
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRViewCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                               OptionsRun<PRViewOptions> run) {
  auto opts = std::make_shared<PRViewOptions>();
  auto& cmd = pr.addCommand(
      {.use = "view <number>", .shortHelp = "View a pull request", .args = cli::exactArgs(1)});
  cmd.flags().boolVar(&opts->comments, "comments", false, "also print comments");
  opts->json = cli::addJsonFlags(cmd, kPRViewFields);
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

cli::Command& newPRMergeCommand(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group,
                                OptionsRun<PRMergeOptions> run) {
  auto opts = std::make_shared<PRMergeOptions>();
  auto& cmd = pr.addCommand(
      {.use = "merge <number>", .shortHelp = "Merge a pull request", .args = cli::exactArgs(1)});
  cmd.flags()
      .stringVar(&opts->style, "style", "squash", "merge style: merge, squash, rebase")
      // The forge's own styles; the help names the three an agent uses.
      .oneOf({"merge", "rebase", "rebase-merge", "squash", "fast-forward-only", "manually-merged"});
  setPRRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

namespace {

// Repository and token, in that order, as every pr command obtains them.
struct RepoAndToken {
  std::string repo;
  std::string token;
};
// Stops at the first failure: repository, then host, then token. The host is checked before the
// lookup, so a refused host ends the command without any token being read.
Result<RepoAndToken> repoAndToken(const cli::Context& ctx, std::string_view repoFlag,
                                  std::string_view host) {
  auto repo = forgejo::repoOrGitRemote(ctx.processes(), repoFlag);
  if (!repo) return fail(repo.error());
  if (auto st = forgejo::checkHost(host); !st) return fail(st.error());
  // The slot's own account comes before tea, so agents act under their own identity.
  auto token = credentials::resolveForgejoToken(host);
  if (!token) return fail(token.error());
  return RepoAndToken{std::move(*repo), std::move(*token)};
}

// Asks git for the checked-out branch. With a detached HEAD git prints nothing and exits 0, so
// success can carry an empty string; callers must tell that apart from an error.
Result<std::string> currentBranch(process::Runner& runner) {
  process::Command cmd{.program = "git", .args = {"branch", "--show-current"}};
  cmd.stderrMode = process::Output::kDiscard;
  auto out = runner.run(cmd);
  if (!out) return fail(out.error());
  // The runner's own failure was handled above; this is git running and refusing, for example
  // outside a repository. Its stderr is discarded, so the exit status is all the message can give.
  if (out->exitCode != 0) return fail(errorf("exit status {}", out->exitCode));
  return std::string(text::trimSpace(out->stdoutText));
}

// Pads to at least width characters (not bytes), as the table's columns are counted.
std::string padRight(std::string s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    // Moves on by the byte length of the decoded character. "é" takes 2 bytes but counts once, so
    // at width 10 it gets 9 spaces where a byte count would give 8. Text already at or over the
    // width comes back unchanged.
    i += utf8::decode(std::string_view(s).substr(i)).second;
    ++chars;
  }
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// Titles of 40 bytes or more are cut to 36 bytes and "..."; never inside a character.
std::string shortTitle(std::string_view title) {
  if (title.size() < 40) return std::string(title);
  // 36 bytes plus the three dots make at most 39, which leaves a cut title inside the 40-wide
  // column. A 39-byte title is kept whole, a 40-byte one is cut.
  return std::string(text::truncateUTF8(title, 36)) + "...";
}

// Every field of kPRFields.
json::Ordered prRecord(const forgejo::PullRequest& pr) {
  json::Ordered r;
  r["number"] = pr.number;
  r["title"] = pr.title;
  r["state"] = pr.state;
  r["author"] = cli::jsonTextOrNull(pr.user.login);
  r["head_branch"] = cli::jsonTextOrNull(pr.headRef);
  r["base_branch"] = cli::jsonTextOrNull(pr.baseRef);
  r["body"] = pr.body;
  r["created_at"] = cli::jsonTime(pr.createdAt);
  r["url"] = cli::jsonTextOrNull(pr.htmlURL);
  return r;
}

}  // namespace

Status prCreateRun(const cli::Context& ctx, const PRCreateOptions& opts, const cli::Args&) {
  auto rt = repoAndToken(ctx, opts.repo, opts.host);
  if (!rt) return fail(rt.error());

  forgejo::NewPullRequest pr{.title = opts.title, .head = opts.head, .base = opts.base};
  if (pr.head.empty()) {
    auto branch = currentBranch(ctx.processes());
    if (!branch) {
      return fail(wrap("--head not set and could not determine current branch", branch.error()));
    }
    // A detached checkout has no branch: the empty head is sent and Forgejo judges it.
    pr.head = std::move(*branch);
  }
  // The body sources are not exclusive: stdin beats the file, the file beats --body.
  if (opts.fromStdin) {
    auto in = sys::readAll(ctx.stdin_());
    if (!in) return fail(wrap("reading stdin", in.error()));
    pr.body = std::move(*in);
  } else if (!opts.bodyFile.empty()) {
    auto content = sys::readFile(opts.bodyFile);
    if (!content) return fail(wrapf(content.error(), "reading {}", opts.bodyFile));
    pr.body = std::move(*content);
  } else {
    pr.body = opts.body;
  }

  auto created = forgejo::createPullRequest(ctx.transport, forgejo::baseURL(opts.host), rt->repo,
                                            rt->token, pr);
  if (!created) return fail(created.error());
  if (jsonEnabled(opts.json)) return opts.json->printRecord(ctx, prRecord(*created));
  ctx.stdout_() << fmt::format("#{} {}\n{}\n", created->number, ctx.outsideText(created->title),
                               ctx.outsideText(created->htmlURL));
  return ok();
}

Status prListRun(const cli::Context& ctx, const PRListOptions& opts, const cli::Args&) {
  auto rt = repoAndToken(ctx, opts.repo, opts.host);
  if (!rt) return fail(rt.error());
  auto prs = forgejo::listPullRequests(ctx.transport, forgejo::baseURL(opts.host), rt->repo,
                                       opts.state, rt->token);
  if (!prs) return fail(prs.error());
  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& pr : *prs) records.push_back(prRecord(pr));
    return opts.json->printList(ctx, records);
  }

  auto& out = ctx.stdout_();
  if (prs->empty()) {
    out << "No pull requests found.\n";
    return ok();
  }
  out << fmt::format("{:<6} {:<10} {:<40} {}\n", "INDEX", "STATE", "TITLE", "URL");
  out << std::string(90, '-') << "\n";
  for (const auto& pr : *prs) {
    out << fmt::format("{:<6} {} {} {}\n", pr.number, padRight(ctx.outsideText(pr.state), 10),
                       padRight(ctx.outsideText(shortTitle(pr.title)), 40),
                       ctx.outsideText(pr.htmlURL));
  }
  return ok();
}

Status prViewRun(const cli::Context& ctx, const PRViewOptions& opts, const cli::Args& args) {
  auto number = parsePositive("PR number", args.empty() ? std::string() : args[0]);
  if (!number) return fail(number.error());
  auto rt = repoAndToken(ctx, opts.repo, opts.host);
  if (!rt) return fail(rt.error());
  auto base = forgejo::baseURL(opts.host);
  auto pr = forgejo::getPullRequest(ctx.transport, base, rt->repo, *number, rt->token);
  if (!pr) return fail(pr.error());
  if (jsonEnabled(opts.json)) {
    json::Ordered r = prRecord(*pr);
    // The comments cost a request of their own: only when asked for.
    if (opts.json->wants("comments")) {
      auto comments =
          forgejo::getPullRequestComments(ctx.transport, base, rt->repo, *number, rt->token);
      if (!comments) return fail(comments.error());
      json::Ordered list = json::Ordered::array();
      for (const auto& c : *comments) list.push_back(commentRecord(c));
      r["comments"] = std::move(list);
    }
    return opts.json->printRecord(ctx, r);
  }

  auto& out = ctx.stdout_();
  out << fmt::format("# #{} {} ({})\n\n", pr->number, ctx.outsideText(pr->title),
                     ctx.outsideText(pr->state));
  out << fmt::format("@{} · {} → {} · {}\n\n", ctx.outsideText(pr->user.login),
                     ctx.outsideText(pr->headRef), ctx.outsideText(pr->baseRef),
                     ctx.outsideText(pr->htmlURL));
  out << (pr->body.empty() ? std::string("_(no body)_") : ctx.outsideText(pr->body)) << "\n";
  // The pull request stays on screen when the comments cannot be fetched.
  out.flush();
  if (!opts.comments) return ok();

  auto comments =
      forgejo::getPullRequestComments(ctx.transport, base, rt->repo, *number, rt->token);
  if (!comments) return fail(comments.error());
  for (const auto& c : *comments) {
    out << fmt::format("\n---\n**@{}** · {}\n\n{}\n", ctx.outsideText(c.user.login),
                       forgejo::formatDateTime(c.createdAt), ctx.outsideText(c.body));
  }
  return ok();
}

// Merges at once, without asking for confirmation. As in prViewRun, the number is checked before
// any lookup.
Status prMergeRun(const cli::Context& ctx, const PRMergeOptions& opts, const cli::Args& args) {
  auto number = parsePositive("PR number", args.empty() ? std::string() : args[0]);
  if (!number) return fail(number.error());
  auto rt = repoAndToken(ctx, opts.repo, opts.host);
  if (!rt) return fail(rt.error());
  auto merged = forgejo::mergePullRequest(ctx.transport, forgejo::baseURL(opts.host), rt->repo,
                                          *number, opts.style, rt->token);
  if (!merged) return fail(merged.error());
  // Prints the number that was asked for; nothing from the server's answer is shown.
  ctx.stdout_() << fmt::format("PR #{} merged.\n", *number);
  return ok();
}

}  // namespace varno::commands

namespace varno {

// The group command must exist before the subcommands can attach to it. All four share one
// PRGroupOptions record, which lives on in their run closures after this function returns. The
// builders' default arguments supply the real run functions.
void registerPRCommands(cli::Command& root) {
  auto group = std::make_shared<commands::PRGroupOptions>();
  auto& pr = commands::newPRGroup(root, group);
  commands::newPRCreateCommand(pr, group);
  commands::newPRListCommand(pr, group);
  commands::newPRViewCommand(pr, group);
  commands::newPRMergeCommand(pr, group);
}

}  // namespace varno
