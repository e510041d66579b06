/*
 * Lists the repositories a Sourcebot server has indexed and searches the code in them, printing
 * either text or --json records. The group command and its subcommands share one options record,
 * which the persistent --host flag writes to; each subcommand also has a record of its own for its
 * own flags. A wrapper around each run copies the host from the first into the second just before
 * the run starts. Both runs then resolve the token, make one size-limited and time-limited call,
 * and return on the first error before anything is printed.
 */
#include "commands/codesearch.hpp"

#include "base/settings.hpp"
#include "codesearch/sourcebot.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"

namespace varno::commands {

namespace {

constexpr const char* kSearchLong =
    R"(Search code across all repositories indexed by Sourcebot (Zoekt).

The token is read from SOURCEBOT_TOKEN or ~/.config/varno/sourcebot-token.

Query syntax (Zoekt):
  foo                      literal text (case-insensitive by default)
  "foo bar"                exact phrase
  case:yes Foo             case-sensitive search
  foo.*bar                 regular expression (RE2 syntax)
  f:\.go$ foo              restrict to file paths matching a regular expression
  lang:python foo          restrict to a language
  sym:HandleRequest        symbol definitions (exact name, or a prefix)
  repo:varno foo           restrict to repositories (same as --repo)
  foo AND bar, foo OR bar  boolean operators
  foo -bar                 exclude a term
  (foo OR bar) lang:go     group with parentheses

Terms combine: lang:cpp f:\.hpp$ -test "fmt::format" finds fmt::format in C++ headers whose
lines do not mention test.

Examples:
  varno codesearch search "dispatchIssue"
  varno codesearch search "sym:dispatchIssue" --repo quennelwyn/varno
  varno codesearch search "lang:yaml kubectl" --matches 2 --files 20
  varno codesearch search "func.*Handler" --context 3
  varno codesearch search "TODO" --stats
  varno codesearch search "repo:varno f:\.cpp$ -test fmt::format" --files 5 --stats)";

// Like setOptionsRun, but first takes --host from the group's persistent flag, without trailing
// "/".
template <class Options>
void setCodesearchRun(cli::Command& cmd, std::shared_ptr<Options> opts,
                      std::shared_ptr<const CodesearchGroupOptions> group,
                      OptionsRun<Options> run) {
  // The copy happens inside the callback because --host has not been parsed yet while the commands
  // are being built. The closure shares ownership of both records, so they outlive the function
  // that created them, and the flags can go on writing into them.
  cmd.setRun([opts = std::move(opts), group = std::move(group), run = std::move(run)](
                 cli::Command& c, const cli::Args& args) {
    // Code that calls a run function directly skips this step and has to fill in opts.host itself.
    opts->host = withoutTrailingSlashes(group->host);
    return run(c.ctx(), *opts, args);
  });
}

// The returned callable keeps a reference to ctx, so it must not be stored beyond the run; both
// callers hand it straight to a render function.
codesearch::OutsideText outsideTextOf(const cli::Context& ctx) {
  return [&ctx](std::string_view s) { return ctx.outsideText(s); };
}

}  // namespace

// The subcommands must be given the same group record as this function. With a different one,
// --host would be parsed into one string and read from another.
cli::Command& newCodesearchGroup(cli::Command& parent,
                                 const std::shared_ptr<CodesearchGroupOptions>& group) {
  auto& cs = parent.addCommand({.use = "codesearch", .shortHelp = "Search code via Sourcebot"});
  cs.persistentFlags().stringVar(&group->host, "host", settings::get().sourcebotHost,
                                 "Sourcebot hostname");
  return cs;
}

cli::Command& newCodesearchReposCommand(cli::Command& codesearch,
                                        std::shared_ptr<const CodesearchGroupOptions> group,
                                        OptionsRun<CodesearchReposOptions> run) {
  auto opts = std::make_shared<CodesearchReposOptions>();
  auto& cmd = codesearch.addCommand({.use = "repos",
                                     .shortHelp = "List repositories indexed by Sourcebot",
                                     .args = cli::noArgs()});
  // The field list names what --json offers, so its names have to agree with the keys that
  // codesearchReposRun puts in each record.
  opts->json = cli::addJsonFlags(cmd, kCodesearchRepoFields);
  setCodesearchRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

// The query has to arrive as a single argument: search "foo bar" passes one, while search foo bar
// passes two and does not satisfy exactArgs(1). With the default limits a search asks for at most
// 5 chunks from each of 10 files, so 50 chunks at most.
cli::Command& newCodesearchSearchCommand(cli::Command& codesearch,
                                         std::shared_ptr<const CodesearchGroupOptions> group,
                                         OptionsRun<CodesearchSearchOptions> run) {
  auto opts = std::make_shared<CodesearchSearchOptions>();
  auto& cmd = codesearch.addCommand({.use = "search <query>",
                                     .shortHelp = "Search code across indexed repositories",
                                     .longHelp = kSearchLong,
                                     .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  f.stringArrayVar(&opts->repos, "repo", {}, "restrict search to this repo (may be repeated)");
  f.intVar(&opts->matches, "matches", 5, "max matching chunks per file");
  f.intVar(&opts->context, "context", 0, "lines of context around each match");
  f.intVar(&opts->files, "files", 10, "max number of files to return");
  f.boolVar(&opts->stats, "stats", false,
            "print search statistics (match count, duration, exhaustiveness)");
  opts->json = cli::addJsonFlags(cmd, kCodesearchSearchFields);
  setCodesearchRun(cmd, opts, std::move(group), std::move(run));
  return cmd;
}

Status codesearchReposRun(const cli::Context& ctx, const CodesearchReposOptions& opts,
                          const cli::Args&) {
  auto token = credentials::resolveSourcebotToken();
  if (!token) return fail(token.error());
  auto repos = codesearch::sourcebotListRepos(
      ctx.http(codesearch::kSourcebotTimeout).limitBody(kMaxAnswerBytes),
      codesearch::baseURL(opts.host), *token);
  if (!repos) return fail(repos.error());
  // The token lookup and the request come before this choice, so both output forms report the same
  // errors.
  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& r : *repos) {
      // The id and name are copied as they are, while the other four values go through
      // jsonTextOrNull and can come out as null. A new key here needs its name in
      // kCodesearchRepoFields too.
      json::Ordered o;
      o["id"] = r.repoId;
      o["name"] = r.repoName;
      o["display_name"] = cli::jsonTextOrNull(r.repoDisplayName);
      o["code_host_type"] = cli::jsonTextOrNull(r.codeHostType);
      o["url"] = cli::jsonTextOrNull(r.webUrl);
      o["indexed_at"] = cli::jsonTextOrNull(r.indexedAt);
      records.push_back(std::move(o));
    }
    return opts.json->printList(ctx, records);
  }
  // The renderer gets outsideTextOf as a callable because it has no ctx of its own, yet the names
  // and addresses it prints come from the server.
  ctx.stdout_() << codesearch::renderRepos(*repos, outsideTextOf(ctx));
  return ok();
}

Status codesearchSearchRun(const cli::Context& ctx, const CodesearchSearchOptions& opts,
                           const cli::Args& args) {
  auto token = credentials::resolveSourcebotToken();
  if (!token) return fail(token.error());
  codesearch::SourcebotSearchRequest req{.query = args[0],
                                         .repos = opts.repos,
                                         .matches = opts.matches,
                                         .contextLines = opts.context,
                                         .maxFileCount = opts.files};
  auto resp = codesearch::sourcebotSearch(
      ctx.http(codesearch::kSourcebotTimeout).limitBody(kMaxAnswerBytes),
      codesearch::baseURL(opts.host), *token, req);
  if (!resp) return fail(resp.error());
  if (jsonEnabled(opts.json)) {
    // Built from the inside out: chunks are collected per file, moved into that file's object, and
    // the object is moved into the list. Starting from an explicit array makes a search without
    // hits give an empty list rather than null.
    json::Ordered files = json::Ordered::array();
    for (const auto& f : resp->files) {
      json::Ordered chunks = json::Ordered::array();
      for (const auto& c : f.chunks) {
        json::Ordered chunk;
        chunk["start_line"] = c.contentStart;
        chunk["match_lines"] = c.matchStarts;
        chunk["content"] = c.content;
        chunks.push_back(std::move(chunk));
      }
      json::Ordered o;
      o["path"] = f.fileName;
      o["repository"] = f.repository;
      o["language"] = cli::jsonTextOrNull(f.language);
      o["url"] = cli::jsonTextOrNull(f.webUrl);
      o["branches"] = f.branches;
      o["chunks"] = std::move(chunks);
      files.push_back(std::move(o));
    }
    json::Ordered r;
    r["files"] = std::move(files);
    r["match_count"] = resp->totalMatchCount;
    r["file_count"] = resp->fileCount;
    r["exhaustive"] = resp->isSearchExhaustive;
    // The divisor turns nanoseconds into the milliseconds that the key promises: 2000000 becomes
    // 2.
    r["duration_ms"] = resp->duration / 1000000;
    return opts.json->printRecord(ctx, r);
  }
  // --stats matters only for this text form; the JSON record above is given the counts, the
  // duration and the exhaustive flag whether or not it was set.
  ctx.stdout_() << codesearch::renderSearch(*resp, opts.stats, outsideTextOf(ctx));
  return ok();
}

}  // namespace varno::commands

namespace varno {

// The local pointer ends with this function, but the closures of both subcommands hold copies of
// it, and these keep alive the string that --host writes to.
void registerCodesearchCommands(cli::Command& root) {
  auto group = std::make_shared<commands::CodesearchGroupOptions>();
  auto& cs = commands::newCodesearchGroup(root, group);
  commands::newCodesearchReposCommand(cs, group);
  commands::newCodesearchSearchCommand(cs, group);
}

}  // namespace varno
