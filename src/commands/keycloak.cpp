/*
 * Creates a Keycloak user by running the administration script inside the Keycloak pod through
 * kubectl. The options become a two-step shell script, the script becomes the last argument of
 * kubectl exec, and the child's output goes straight to the terminal. Since a shell in the pod
 * parses the script, option values must pass through shellQuote before they enter it. Success is
 * judged by the exit status alone.
 */
#include "commands/keycloak.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/process.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {

namespace {

constexpr const char* kAddUserLong =
    R"(Create a Keycloak user with the given email address so that the person can log in via
Google SSO.

The user is created with emailVerified=true and no password, so authentication happens only
through Google. kcadm.sh runs inside the Keycloak pod via kubectl exec, so no local credentials
or port forwarding are needed.

Examples:
  varno keycloak add-user --email jane.doe@example.com
  varno keycloak add-user --email jane.doe@example.com --first-name Jane --last-name Doe)";

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the value closes the word, adds an
  // escaped quote and opens it again: O'Brien becomes 'O'\''Brien'. Other characters, such as $
  // and spaces, need no treatment there.
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string keycloakAddUserScript(const KeycloakAddUserOptions& opts, std::string_view kcadmPath) {
  // The variable stays in double quotes: the pod's shell expands it, so the password never
  // passes through this program or its command line.
  std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master --user "
      "keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kcadmPath, kKcadmConfig);
  // The e-mail address serves as the username too. The login above is against the master realm,
  // while -r names the realm that receives the user. A name left out is still sent, as an empty
  // value.
  std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s "
      "emailVerified=true -s firstName={} -s lastName={}",
      kcadmPath, kKcadmConfig, shellQuote(opts.realm), shellQuote(opts.email),
      shellQuote(opts.email), shellQuote(opts.firstName), shellQuote(opts.lastName));
  // The && keeps the creation from running after a failed login and makes the script's exit status
  // that of the step that failed. Both steps name the same --config file, through which the login
  // reaches the second one.
  return login + " && " + create;
}

std::vector<std::string> keycloakExecArgs(const KeycloakAddUserOptions& opts,
                                          const std::string& script) {
  // What follows "--" is the command for the pod, not options for kubectl. The script stays one
  // list element, because bash -c takes its program from a single argument.
  return {"-n", opts.namespace_, "exec", opts.workload, "--", "bash", "-c", script};
}

cli::Command& newKeycloakGroup(cli::Command& parent) {
  return parent.addCommand({.use = "keycloak", .shortHelp = "Keycloak administration utilities"});
}

cli::Command& newKeycloakAddUserCommand(cli::Command& keycloak,
                                        OptionsRun<KeycloakAddUserOptions> run) {
  auto opts = std::make_shared<KeycloakAddUserOptions>();
  auto& cmd = keycloak.addCommand(
      {.use = "add-user",
       .shortHelp = "Pre-register a Google account in Keycloak so it can log in via Google SSO",
       .longHelp = kAddUserLong});
  auto& f = cmd.flags();
  // Required, but checked by the run ("--email is required"), not by the framework.
  f.stringVar(&opts->email, "email", "", "Google account email address (required)");
  f.stringVar(&opts->firstName, "first-name", "", "First name (optional)");
  f.stringVar(&opts->lastName, "last-name", "", "Last name (optional)");
  f.stringVar(&opts->realm, "realm", "kube", "Keycloak realm to add the user to");
  f.stringVar(&opts->namespace_, "namespace", "authentication",
              "Kubernetes namespace of the Keycloak pod");
  f.stringVar(&opts->workload, "workload", "statefulset/keycloak",
              "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  setOptionsRun(cmd, opts, std::move(run));
  return cmd;
}

Status keycloakAddUserRun(const cli::Context& ctx, const KeycloakAddUserOptions& opts,
                          const cli::Args&) {
  if (opts.email.empty()) return fail(errorf("--email is required"));
  process::Command cmd;
  cmd.program = "kubectl";
  cmd.args = keycloakExecArgs(opts, keycloakAddUserScript(opts));
  // kcadm.sh speaks straight to the user; the child reads nothing.
  cmd.stdoutMode = process::Output::kPassThrough;
  cmd.stderrMode = process::Output::kPassThrough;
  cmd.stdinData = std::nullopt;
  // The child writes to the same terminal directly, so text still buffered here must go out first
  // or it would appear after the child's.
  ctx.stdout_().flush();
  auto out = ctx.processes().run(cmd);
  // This is a failure to run kubectl at all; a kubectl that ran and reported an error is caught by
  // the exit code below. In that case the message carries only the number, as the details have
  // already gone to the terminal.
  if (!out) return fail(wrap("kubectl exec failed", out.error()));
  if (out->exitCode != 0) {
    return fail(wrap("kubectl exec failed", errorf("exit status {}", out->exitCode)));
  }
  ctx.stdout_() << fmt::format("user {} created in realm {}\n", opts.email, opts.realm);
  return ok();
}

}  // namespace varno::commands

namespace varno {

void registerKeycloakCommands(cli::Command& root) {
  commands::newKeycloakAddUserCommand(commands::newKeycloakGroup(root));
}

}  // namespace varno
