/*
 * Asks Forgejo to create a repository that mirrors an external git URL, then prints the mirror's
 * address and the name to add to the Sourcebot configuration. The run settles the token, host,
 * name and owner, packs them into one request record and passes it to the function that posts it
 * and reads the answer. Errors travel back as results through each layer, and output is written
 * only once the migration call has succeeded.
 */
#include "commands/forgejo_mirror.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/client.hpp"

namespace varno::commands {

namespace {

constexpr const char* kMirrorLong =
    R"(Create a mirrored repository in Forgejo that tracks an external git URL.

Forgejo polls the remote every --mirror-interval and syncs new commits automatically.
The mirrored repository can then be added to Sourcebot for indexing: add it to the repos of
the sourcebot ConfigMap (deploy/sourcebot/configmap.yaml) and apply it with
"kubectl apply -f deploy/sourcebot/configmap.yaml".)";

}  // namespace

// Every field is written even when it is empty, so an empty --mirror-interval reaches Forgejo as
// empty text instead of being left out.
std::string migrateRepoBody(const MirrorRequest& req) {
  json::Ordered body;
  body["clone_addr"] = req.cloneAddr;
  body["repo_name"] = req.repoName;
  body["repo_owner"] = req.repoOwner;
  body["mirror"] = req.mirror;
  body["mirror_interval"] = req.mirrorInterval;
  body["private"] = req.isPrivate;
  return json::encode(body);
}

Result<MigrateRepoResponse> forgejoMirrorRepo(const std::shared_ptr<net::Transport>& transport,
                                              std::string_view baseURL, std::string_view token,
                                              const MirrorRequest& req) {
  auto post = forgejo::newPostRequest(forgejo::apiURL(baseURL, "repos/migrate"), token,
                                      migrateRepoBody(req));
  if (!post) return fail(post.error());
  // The same kMigration record governs the sending, the success limit and the wording of a status
  // error, so the three steps have to keep using one record.
  auto resp = forgejo::send(transport, forgejo::kMigration, std::move(*post));
  if (!resp) return fail(resp.error());
  // Tested before the general check, because 409 also lies above the success limit and would
  // otherwise be reported as a plain status error.
  if (resp->status == 409) return fail(errorf("repository already exists on Forgejo"));
  if (resp->status >= forgejo::kMigration.successBelow) {
    return fail(forgejo::statusError(forgejo::kMigration, *resp));
  }
  auto doc = json::parseDocument(resp->body);
  if (!doc) return fail(wrap("parsing response", doc.error()));
  MigrateRepoResponse out;
  // A JSON null counts as success and leaves both fields empty, which the run copes with by
  // building the full name itself. Other answers that are not objects are parsing errors, even
  // though Forgejo has already accepted the request by then.
  if (!doc->is_null()) {
    if (auto st = json::requireObject(*doc); !st) return fail(wrap("parsing response", st.error()));
    if (auto st = json::getString(*doc, "full_name", out.fullName); !st) {
      return fail(wrap("parsing response", st.error()));
    }
    if (auto st = json::getString(*doc, "html_url", out.htmlURL); !st) {
      return fail(wrap("parsing response", st.error()));
    }
  }
  return out;
}

// For host/team/tool.git the suffix goes first, leaving host/team/tool, and the text after the
// last slash gives tool. Text without a slash is returned whole, apart from the suffix.
std::string mirrorNameFromURL(std::string_view url) {
  if (url.size() >= 4 && text::hasSuffix(url, ".git")) url.remove_suffix(4);
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Only the URL is positional. An empty --name means that the run infers one from the URL, so the
// flag's default has to stay empty.
cli::Command& newForgejoMirrorCommand(cli::Command& forgejo, OptionsRun<ForgejoMirrorOptions> run) {
  auto opts = std::make_shared<ForgejoMirrorOptions>();
  auto& cmd =
      forgejo.addCommand({.use = "mirror-repo <remote-url>",
                          .shortHelp = "Create a live Forgejo mirror of an external repository",
                          .longHelp = kMirrorLong,
                          .args = cli::exactArgs(1)});
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", settings::get().forgejoHost, "Forgejo hostname");
  // Required, but checked by the run after the token lookup, not by the framework.
  f.stringVar(&opts->owner, "owner", "", "Forgejo owner for the new repo (required)");
  f.stringVar(&opts->name, "name", "", "Repo name on Forgejo (default: inferred from URL)");
  f.boolVar(&opts->isPrivate, "private", false, "Make the mirrored repo private");
  f.stringVar(&opts->mirrorInterval, "mirror-interval", "8h0m0s",
              "How often to sync from the remote");
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status forgejoMirrorRun(const cli::Context& ctx, const ForgejoMirrorOptions& opts,
                        const cli::Args& args) {
  const std::string& remoteURL = args.at(0);
  // The token comes first: a missing token is reported even when --owner is missing too.
  auto token = credentials::resolveToken(opts.host);
  if (!token) return fail(token.error());
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  // The inferred name is kept in a variable of its own because it is needed twice: in the request
  // and in the advice printed at the end.
  std::string name = opts.name.empty() ? mirrorNameFromURL(remoteURL) : opts.name;
  if (opts.owner.empty()) return fail(errorf("--owner is required"));

  // The mirror field is fixed to true, as the command has no flag for a one-time copy.
  MirrorRequest req{.cloneAddr = remoteURL,
                    .repoName = name,
                    .repoOwner = opts.owner,
                    .mirror = true,
                    .mirrorInterval = opts.mirrorInterval,
                    .isPrivate = opts.isPrivate};
  auto resp = forgejoMirrorRepo(ctx.transport, forgejo::baseURL(opts.host), *token, req);
  if (!resp) return fail(resp.error());

  // The advice names the mirror itself; Forgejo's full name when it gives one.
  const std::string fullName = resp->fullName.empty() ? opts.owner + "/" + name : resp->fullName;
  // Both lines go through outsideText because the address and the full name can come from the
  // server's answer.
  ctx.stdout_() << ctx.outsideText(fmt::format("Mirrored: {}\n", resp->htmlURL))
                << ctx.outsideText(
                       fmt::format("Add to sourcebot configmap: {}\n", text::quote(fullName)));
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerForgejoMirrorCommands(cli::Command& root) {
  // The group comes from the helper that the provision command registers through as well, so its
  // name and help text are written in one place.
  commands::newForgejoMirrorCommand(forgejoGroup(root));
}

}  // namespace varno
