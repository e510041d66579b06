#include "commands/matrix_provision.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "slot/slot.hpp"

namespace varno::commands {

namespace {

constexpr const char* kProvisionLong =
    R"(Create a Matrix user for each named slot via mas-cli in the MAS pod, and issue a new
compatibility access token for each.

With --operator, usernames follow the pattern claude-<operator>-<N>; without it they fall back
to <slot>-bot (legacy).

--dispatcher also provisions a dispatcher account (claude-<operator>-dispatcher); its token is
saved under the key "varno-dispatcher", where "varno dispatcher run" finds it.

Existing users are left untouched; only a new token is issued.

--save writes the tokens to ~/.config/varno/credentials.json for the other commands
(matrix-send, matrix-read, dispatcher run).

Requires kubectl access with exec permission on the Matrix namespace.

Examples:
  # Provision four slots and the dispatcher for operator jrv, and save the tokens
  varno matrix provision --operator jrv \
    --slot varno-slot-1 --slot varno-slot-2 --slot varno-slot-3 --slot varno-slot-4 \
    --dispatcher --save

  # Provision one slot and print the result as JSON
  varno matrix provision --operator jrv --slot varno-slot-1 --format json)";

// The first of MAS's compatibility access tokens in text: its fixed prefix "mct_" and at least
// one letter, digit or underscore; empty when there is none.
std::string_view findCompatibilityToken(std::string_view text) {
  // Spelled out as ASCII ranges, so the result does not depend on the locale and bytes above 127
  // end a token.
  auto tokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  // A bare prefix is skipped and the search goes on one character further. In "mct_ mct_ab1." the
  // match at 0 has nothing after it, the next one at 5 runs up to the full stop at 12, and the
  // result is "mct_ab1".
  for (size_t at = text.find("mct_"); at != std::string_view::npos;
       at = text.find("mct_", at + 1)) {
    size_t end = at + 4;
    while (end < text.size() && tokenChar(text[end])) ++end;
    // The result is a view into the caller's text, so it must be copied if it is to outlive that
    // text.
    if (end > at + 4) return text.substr(at, end - at);
  }
  return {};
}

std::string trimmedOutput(const std::string& s) { return std::string(text::trimSpace(s)); }

// Changes ASCII letters only; digits, hyphens and the bytes of multi-byte characters stay as they
// are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Runs one "mas-cli manage" subcommand in the pod. Output and error are returned side by side, not
// as a Result, because callers need the text of a failed command as well.
MasRun masExec(process::Runner& runner, std::string_view namespace_,
               const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = "kubectl";
  cmd.args = {"exec",
              "-n",
              std::string(namespace_),
              "deployment/matrix-matrix-authentication-service",
              "--",
              "mas-cli",
              "manage"};
  // Appended after "--", so options such as --yes reach mas-cli and are not read by kubectl.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = process::Output::kCapture;
  // The streams are merged so that callers can search one text without knowing which stream
  // mas-cli or kubectl wrote to.
  cmd.stderrMode = process::Output::kMergeIntoStdout;
  auto out = runner.run(cmd);
  // When the process could not be run there is no text to return. A non-zero exit code, below,
  // also sets the error but keeps what was printed.
  if (!out) return {"", out.error()};
  MasRun r{std::move(out->stdoutText), std::nullopt};
  if (out->exitCode != 0) r.error = errorf("exit status {}", out->exitCode);
  return r;
}

// Has three outcomes: true for a newly created user, false for one that was already there, and an
// error for anything else. The caller goes on to issue a token in both of the first two.
Result<bool> masRegisterUser(process::Runner& runner, std::string_view namespace_,
                             std::string_view user, std::string_view displayName) {
  auto r = masExec(runner, namespace_,
                   {"register-user", "--yes", "--no-admin", "--display-name",
                    std::string(displayName), std::string(user)});
  if (!r.error) return true;
  // The failure is recognised by mas-cli's wording, so this string must match what the tool
  // prints; with different wording an existing user would be reported as an error.
  if (r.output.find("User already exists") != std::string::npos) return false;
  // The message carries the command's own output on a second line, since it was captured and the
  // user has not seen it. The underlying error stays attached as the cause.
  return fail(Error(fmt::format("register-user {}: {}\n{}", text::quote(user), r.error->message(),
                                trimmedOutput(r.output)),
                    *r.error));
}

Result<std::string> masIssueToken(process::Runner& runner, std::string_view namespace_,
                                  std::string_view user) {
  auto r = masExec(runner, namespace_, {"issue-compatibility-token", std::string(user)});
  if (r.error) {
    return fail(Error(fmt::format("issue-compatibility-token {}: {}\n{}", text::quote(user),
                                  r.error->message(), trimmedOutput(r.output)),
                      *r.error));
  }
  auto token = findCompatibilityToken(r.output);
  // A zero exit status is not enough: without a recognisable token there is nothing to print or
  // save, so this is an error too.
  if (token.empty()) {
    return fail(errorf("issue-compatibility-token {}: no token with prefix \"mct_\" in output\n{}",
                       text::quote(user), trimmedOutput(r.output)));
  }
  // Copied into a string, because the view points into r.output, which is destroyed on return.
  return std::string(token);
}

std::string matrixDomain(std::string_view homeserver) {
  if (text::hasPrefix(homeserver, "https://")) homeserver.remove_prefix(8);
  if (text::hasPrefix(homeserver, "http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

std::string matrixDisplayName(std::string_view operatorName, std::string_view slotName) {
  if (!operatorName.empty()) {
    // The short form needs both an operator and a number in the slot name. Operator jrv with a
    // slot whose suffix is 2 gives "Claude JRV-2"; if either is missing, slot varno-slot-2 shows
    // as "Claude (varno-slot-2)".
    if (auto number = slot::numberSuffix(slotName)) {
      return fmt::format("Claude {}-{}", upper(operatorName), *number);
    }
  }
  return fmt::format("Claude ({})", slotName);
}

// Knows "json" and treats any other format as the table. The JSON keys are lower case here, unlike
// those of forgejo provision.
std::string formatMatrixProvisionResults(const std::vector<MatrixProvisionResult>& results,
                                         std::string_view format) {
  if (format == "json") {
    json::Ordered list = json::Ordered::array();
    for (const auto& r : results) {
      json::Ordered o;
      o["slot"] = r.slot;
      o["username"] = r.username;
      o["mxid"] = r.mxid;
      o["token"] = r.token;
      o["created"] = r.created;
      list.push_back(std::move(o));
    }
    return json::encode(list, 2) + "\n";
  }
  // The widths are minimums, so long values shift a row but are not cut. The four padded columns
  // and their spaces take 97 characters, which puts the token in column 98.
  std::string out = fmt::format("{:<20} {:<20} {:<8} {:<45} {}\n", "SLOT", "USERNAME", "CREATED",
                                "MXID", "TOKEN");
  out.append(120, '-');
  out += '\n';
  for (const auto& r : results) {
    out += fmt::format("{:<20} {:<20} {:<8} {:<45} {}\n", r.slot, r.username,
                       r.created ? "yes" : "no", r.mxid, r.token);
  }
  return out;
}

cli::Command& newMatrixGroup(cli::Command& parent) {
  return parent.addCommand(
      {.use = "matrix", .shortHelp = "Manage Matrix resources (users, tokens, etc.)"});
}

cli::Command& newMatrixProvisionCommand(cli::Command& matrix,
                                        OptionsRun<MatrixProvisionOptions> run) {
  auto opts = std::make_shared<MatrixProvisionOptions>();
  auto& cmd = matrix.addCommand(
      {.use = "provision",
       .shortHelp = "Declaratively provision per-slot Matrix accounts and access tokens",
       .longHelp = kProvisionLong});
  auto& f = cmd.flags();
  f.stringVar(&opts->namespace_, "namespace", "matrix",
              "Kubernetes namespace where the MAS pod runs");
  f.stringVar(&opts->homeserver, "homeserver", settings::get().matrixDomain,
              "Matrix homeserver domain (used to construct MXIDs)");
  f.stringArrayVar(&opts->slots, "slot", {},
                   "Slot name to provision (repeatable, e.g. varno-slot-1)");
  f.stringVar(&opts->operator_, "operator", "",
              "Operator prefix for username derivation (e.g. jrv → claude-jrv-N)");
  f.boolVar(&opts->dispatcher, "dispatcher", false,
            "Also provision a dispatcher Matrix account (claude-<operator>-dispatcher), saved "
            "as varno-dispatcher");
  f.stringVar(&opts->format, "format", "table", "Output format: table, json");
  f.boolVar(&opts->save, "save", false, "Save tokens to ~/.config/varno/credentials.json");
  opts->json = cli::addJsonFlags(cmd, kMatrixProvisionFields);
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status matrixProvisionRun(const cli::Context& ctx, const MatrixProvisionOptions& opts,
                          const cli::Args&) {
  if (opts.slots.empty() && !opts.dispatcher) {
    return fail(errorf("at least one --slot or --dispatcher is required"));
  }
  if (opts.dispatcher && opts.operator_.empty()) {
    return fail(errorf("--dispatcher requires --operator"));
  }
  // Two output formats at once would leave one unprinted after the accounts were changed.
  if (jsonEnabled(opts.json) && opts.format != "table") {
    return fail(errorf("give --json or --format, not both"));
  }
  const std::string domain = matrixDomain(opts.homeserver);
  auto& runner = ctx.processes();
  std::vector<MatrixProvisionResult> results;

  auto provision = [&](const std::string& key, const std::string& user,
                       const std::string& displayName) -> Status {
    const std::string mxid = fmt::format("@{}:{}", user, domain);
    auto created = masRegisterUser(runner, opts.namespace_, user, displayName);
    if (!created) return fail(wrapf(created.error(), "register {}", text::quote(user)));
    auto token = masIssueToken(runner, opts.namespace_, user);
    if (!token) return fail(wrapf(token.error(), "issue token for {}", text::quote(user)));
    results.push_back({key, user, mxid, *token, *created});
    if (opts.save) {
      if (auto st = credentials::saveSlotCredentials(key, "", "", *token, mxid); !st) {
        ctx.stderr_() << ctx.errorText(fmt::format(
            "warning: could not save credentials for {}: {}\n", key, st.error().message()));
      }
    }
    return ok();
  };

  for (const auto& slotName : opts.slots) {
    auto st = provision(slotName, slot::slotUsername(opts.operator_, slotName),
                        matrixDisplayName(opts.operator_, slotName));
    if (!st) return fail(wrapf(st.error(), "slot {}", slotName));
  }
  if (opts.dispatcher) {
    auto st = provision(std::string(credentials::kDispatcherKey),
                        fmt::format("claude-{}-dispatcher", opts.operator_),
                        fmt::format("Claude {} Dispatcher", upper(opts.operator_)));
    if (!st) return fail(wrap("dispatcher", st.error()));
  }

  if (jsonEnabled(opts.json)) {
    std::vector<json::Ordered> records;
    for (const auto& r : results) {
      records.push_back({{"slot", r.slot},
                         {"username", r.username},
                         {"mxid", r.mxid},
                         {"token", r.token},
                         {"created", r.created}});
    }
    return opts.json->printList(ctx, records);
  }
  ctx.stdout_() << ctx.outsideText(formatMatrixProvisionResults(results, opts.format));
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerMatrixProvisionCommands(cli::Command& root) {
  commands::newMatrixProvisionCommand(commands::newMatrixGroup(root));
}

}  // namespace varno
