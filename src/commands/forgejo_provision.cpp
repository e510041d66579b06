/*
 * Makes sure each named slot has a Forgejo account, gives it a fresh password and API token,
 * grants it access to the listed repositories, and prints or saves the tokens. The run first
 * checks the flags, admin token, host and repositories, and only then starts changing accounts.
 * Slots are handled one after another in the order given, and within a slot each step builds on
 * the one before: account, password, token, grants. Results are collected along the way and
 * printed after the last slot.
 */
#include "commands/forgejo_provision.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/admin_client.hpp"
#include "forgejo/client.hpp"
#include "slot/slot.hpp"

namespace varno::commands {

namespace {

constexpr const char* kProvisionLong =
    R"(Create a Forgejo user for each named slot (if it does not exist yet), generate a new API
token for it, and optionally grant it write access to repositories.

With --operator, account names follow the pattern claude-<operator>-<N>; without it they fall
back to <slot>-bot (legacy).

--repo grants write collaborator access and may be repeated.

--save writes the tokens to ~/.config/varno/credentials.json so that other varno commands
discover them.

Examples:
  # Provision four slots for operator jrv, grant access to one repo, and save the tokens
  varno forgejo provision --operator jrv \
    --slot varno-slot-1 --slot varno-slot-2 --slot varno-slot-3 --slot varno-slot-4 \
    --repo quennelwyn/varno --save

  # Print the token of one slot as a --slot-token line for the dispatcher
  varno forgejo provision --operator jrv --slot varno-slot-1 --format shell)";

}  // namespace

cli::Command& newForgejoProvisionCommand(cli::Command& forgejo,
                                         OptionsRun<ForgejoProvisionOptions> run) {
  auto opts = std::make_shared<ForgejoProvisionOptions>();
  auto& cmd = forgejo.addCommand(
      {.use = "provision",
       .shortHelp = "Declaratively provision per-slot Forgejo accounts and API tokens",
       .longHelp = kProvisionLong});
  const auto& s = settings::get();
  auto& f = cmd.flags();
  f.stringVar(&opts->host, "host", s.forgejoHost, "Forgejo hostname");
  f.stringVar(&opts->adminToken, "admin-token", "",
              "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  f.stringVar(&opts->adminTokenFile, "admin-token-file", "",
              "File holding the Forgejo admin token");
  f.stringArrayVar(&opts->slots, "slot", {},
                   "Slot name to provision (repeatable, e.g. varno-slot-1)");
  f.stringVar(&opts->operator_, "operator", "",
              "Operator prefix for username derivation (e.g. jrv → claude-jrv-N)");
  f.stringArrayVar(&opts->repos, "repo", {},
                   "Grant write access to this repo (repeatable, format: owner/repo)");
  f.stringVar(&opts->emailDomain, "email-domain", s.emailDomain,
              "Domain for bot account email addresses");
  // The run takes the value "table" to mean that --format was not used when it checks for a clash
  // with --json. A different default here would make every --json call fail that check unless the
  // check changes with it.
  f.stringVar(&opts->format, "format", "table", "Output format: table, shell, json");
  f.boolVar(&opts->save, "save", false, "Save tokens to ~/.config/varno/credentials.json");
  opts->json = cli::addJsonFlags(cmd, kForgejoProvisionFields);
  setHostOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

// Returns text instead of printing it, so the caller can pass the whole output through outsideText
// in one go. The token appears in full in all three forms.
std::string formatForgejoProvisionResults(const std::vector<ForgejoProvisionResult>& results,
                                          std::string_view format) {
  std::string out;
  if (format == "json") {
    json::Ordered list = json::Ordered::array();
    for (const auto& r : results) {
      json::Ordered o;
      // These capitalised keys belong to --format json alone; the --json flag uses the lower-case
      // names of kForgejoProvisionFields, so the two are not interchangeable for a script.
      o["Slot"] = r.slot;
      o["Username"] = r.username;
      o["Token"] = r.token;
      o["Created"] = r.created;
      list.push_back(std::move(o));
    }
    return json::encode(list, 2) + "\n";
  }
  if (format == "shell") {
    // One line per slot: slot varno-slot-1 with token T gives --slot-token varno-slot-1=T.
    for (const auto& r : results) out += fmt::format("--slot-token {}={}\n", r.slot, r.token);
    return out;
  }
  // The token starts in column 62, after 20 + 30 + 8 characters and three blanks, and comes last
  // without padding because nothing has to line up after it. The header and the rows must keep the
  // same widths. A longer slot or user name is not cut; it shifts the rest of its own row.
  out += fmt::format("{:<20} {:<30} {:<8} {}\n", "SLOT", "USERNAME", "CREATED", "TOKEN");
  out.append(90, '-');
  out += '\n';
  for (const auto& r : results) {
    out += fmt::format("{:<20} {:<30} {:<8} {}\n", r.slot, r.username, r.created ? "yes" : "no",
                       r.token);
  }
  return out;
}

Status forgejoProvisionRun(const cli::Context& ctx, const ForgejoProvisionOptions& opts,
                           const cli::Args&) {
  if (opts.slots.empty()) return fail(errorf("at least one --slot is required"));
  // Two output formats at once would leave one unprinted after the accounts were changed.
  if (jsonEnabled(opts.json) && opts.format != "table") {
    return fail(errorf("give --json or --format, not both"));
  }

  // The admin token comes from --admin-token or from the file, and only when both leave it empty
  // from the usual lookup for the host.
  std::string adminToken = opts.adminToken;
  if (!opts.adminTokenFile.empty()) {
    if (!adminToken.empty())
      return fail(errorf("give --admin-token or --admin-token-file, not both"));
    auto t = credentials::tokenFromFile(opts.adminTokenFile, "admin-token-file");
    if (!t) return fail(t.error());
    adminToken = std::move(*t);
  }
  // This covers a token read from the file too, and an error then still speaks of --admin-token.
  // It also runs on an empty token, which is how a call without either flag reaches the lookup
  // below.
  if (auto st = credentials::checkToken(adminToken, "--admin-token"); !st) return st;
  if (adminToken.empty()) {
    auto t = credentials::resolveToken(opts.host);
    // A bad_token error keeps its own message, because the "no Forgejo token" wording below would
    // hide what was wrong with the token.
    if (!t && t.error().is("bad_token")) return fail(t.error());
    if (!t) {
      return fail(Error(fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, "
                                    "or configure tea)",
                                    t.error().message()),
                        t.error()));
    }
    adminToken = std::move(*t);
  }
  if (auto st = forgejo::checkHost(opts.host); !st) return st;
  // The client takes over the token here, so adminToken must not be read after this line.
  forgejo::AdminClient client(ctx.transport, opts.host, std::move(adminToken));

  // Every --repo is checked before the first request, so a typo changes nothing in Forgejo.
  struct Grant {
    std::string owner, repo;
  };
  // The split is at the first slash: team/tool gives owner team and repository tool. With more
  // slashes the rest stays in the repository part, and the second loop judges the value as a
  // whole. As the loops are separate, a missing slash in any --repo is reported before a wrong
  // shape in an earlier one.
  std::vector<Grant> grants;
  for (const auto& r : opts.repos) {
    auto slash = r.find('/');
    if (slash == std::string::npos) {
      return fail(errorf("--repo {} must be in owner/repo format", text::quote(r)));
    }
    grants.push_back({r.substr(0, slash), r.substr(slash + 1)});
  }

  // Then the whole shape, as the value enters the collaborator request's path.
  for (const auto& r : opts.repos) {
    if (auto st = forgejo::checkRepo(r); !st) return st;
  }

  std::vector<ForgejoProvisionResult> results;
  for (const auto& slotName : opts.slots) {
    const std::string user = slot::slotUsername(opts.operator_, slotName);
    // The quoted form is for error messages only; requests, results and saved credentials use the
    // plain name.
    const std::string quoted = text::quote(user);
    const std::string email = user + "@" + opts.emailDomain;

    auto exists = client.userExists(user);
    if (!exists) return fail(wrapf(exists.error(), "checking user {}", quoted));
    // A new account needs some password to be created with. It is replaced right below, so new and
    // existing accounts take the same path to a token.
    if (!*exists) {
      auto password = forgejo::generatePassword();
      if (!password) return fail(wrapf(password.error(), "creating user {}", quoted));
      if (auto st = client.createUser(user, email, *password); !st) {
        return fail(wrapf(st.error(), "creating user {}", quoted));
      }
    }
    // The password is reset for existing accounts too: it is the only way to act as the
    // account for the token call, and no password is ever kept.
    auto password = forgejo::generatePassword();
    if (!password) return fail(wrapf(password.error(), "setting password for {}", quoted));
    if (auto st = client.setPassword(user, *password); !st) {
      return fail(wrapf(st.error(), "setting password for {}", quoted));
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
    // Must follow setPassword, because the call is given the password that was just set.
    auto token = client.generateToken(user, *password, now);
    if (!token) return fail(wrapf(token.error(), "generating token for {}", quoted));
    // Each slot's account gets access to every repository in the list; without --repo the list is
    // empty and the step does nothing.
    for (const auto& g : grants) {
      if (auto st = client.addCollaborator(g.owner, g.repo, user); !st) {
        return fail(wrapf(st.error(), "granting {} access to {}/{}", quoted, g.owner, g.repo));
      }
    }
    // Reached only when all steps for the slot have worked. The last value negates the answer from
    // before the creation, so true means that this run made the account.
    results.push_back({slotName, user, *token, !*exists});
    // Saving inside the loop means that the tokens of finished slots are already stored if a later
    // slot ends the run. A failed save is only a warning, since the token is also in the results;
    // it goes to stderr to keep stdout readable by a script.
    if (opts.save) {
      if (auto st = credentials::saveSlotCredentials(slotName, *token, user, "", ""); !st) {
        ctx.stderr_() << ctx.errorText(fmt::format(
            "warning: could not save credentials for {}: {}\n", slotName, st.error().message()));
      }
    }
  }

  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& r : results) {
      // The keys have to match kForgejoProvisionFields, the list that --json was registered with.
      records.push_back(
          {{"slot", r.slot}, {"username", r.username}, {"token", r.token}, {"created", r.created}});
    }
    return opts.json->printList(ctx, records);
  }
  ctx.stdout_() << ctx.outsideText(formatForgejoProvisionResults(results, opts.format));
  return ok();
}

}  // namespace varno::commands

namespace varno {

// The provision and mirror registrations both fetch their parent command here, so changes to the
// group's name or help text reach both.
cli::Command& forgejoGroup(cli::Command& root) {
  return root.group(
      {.use = "forgejo", .shortHelp = "Manage Forgejo resources (users, tokens, etc.)"});
}

void registerForgejoProvisionCommands(cli::Command& root) {
  commands::newForgejoProvisionCommand(forgejoGroup(root));
}

}  // namespace varno
