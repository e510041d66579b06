// `varno keycloak add-user`: the kcadm.sh script, checked by running it through a real bash with
// kcadm.sh replaced by a program that records its arguments, and the kubectl command line.
#include "commands/keycloak.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "cli/command.hpp"
#include "commands/registrars.hpp"
#include "support/fake_kubectl.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using Argv = std::vector<std::string>;

using testing::RunResult;

// Checks add-user on two levels: the shell script it generates and the kubectl call that carries
// it. The script tests use runScript, which executes the generated text in bash with a recorder in
// place of kcadm.sh and returns the arguments of each call. The command tests go through
// runAddUser, which puts "keycloak add-user" before the given arguments, and mostly look at what a
// fake kubectl received. There the expected script comes from keycloakAddUserScript itself, so its
// wording is pinned by the script tests alone.
RunResult runAddUser(const std::vector<std::string>& args) {
  std::vector<std::string> full{"keycloak", "add-user"};
  full.insert(full.end(), args.begin(), args.end());
  return testing::runCommand({registerKeycloakCommands}, full);
}

// Nothing can be escaped inside single quotes in a shell, so a quote in the value closes the word,
// adds an escaped quote and opens it again: o'brien becomes 'o'\''brien'.
TEST(ShellQuote, OneSingleQuotedWord) {
  struct Case {
    std::string in, out;
  };
  // An empty value must still give a pair of quotes, or the argument would vanish from the command
  // line.
  const Case cases[] = {
      {"", "''"},
      {"kube", "'kube'"},
      {"o'brien", "'o'\\''brien'"},
      {"'", "''\\'''"},
      {"a b $(x) `y` \\ \"", "'a b $(x) `y` \\ \"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

// Runs the script as the pod's bash would, with a recorder in place of kcadm.sh; returns the
// arguments of each kcadm.sh call.
std::vector<Argv> runScript(const KeycloakAddUserOptions& opts, const std::string& password,
                            int firstExit = 0) {
  testing::TempDir dir;
  const std::string log = (dir.path() / "calls").string();
  // The recorder ends each argument with a NUL, which no argument can contain, and each call with
  // a line break, so blanks and line breaks inside values keep their place. It appends, so that
  // later calls do not erase earlier ones. Every call exits with firstExit, not just the first.
  dir.write("kcadm.sh",
            "#!/bin/bash\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                log +
                "'\n"
                "printf '\\n' >> '" +
                log +
                "'\n"
                "exit " +
                std::to_string(firstExit) + "\n");
  ::chmod((dir.path() / "kcadm.sh").c_str(), 0755);
  const std::string script = keycloakAddUserScript(opts, (dir.path() / "kcadm.sh").string());
  process::Command cmd{.program = "bash", .args = {"-c", script}};
  // A relative "touch pwned" that did run would create its file in this folder, where the check
  // below looks for it.
  cmd.workingDir = dir.str();
  // The password travels in the environment; the script text only refers to the variable.
  cmd.extraEnv = {{"KEYCLOAK_ADMIN_PASSWORD", password}};
  auto r = process::run(cmd);
  // A value is expected even when the script exits with an error, as it does in the refused login
  // case.
  EXPECT_TRUE(r.has_value());
  std::vector<Argv> calls;
  Argv cur;
  std::string word;
  // A line break ends a call only when no word is in progress: in "x\ty\nz" it follows other
  // characters and stays in the argument. An argument that begins with a line break would be split
  // wrongly, so test values must not do that.
  for (char c : testing::TempDir::readFile(log)) {
    if (c == '\0') {
      cur.push_back(word);
      word.clear();
    } else if (c == '\n' && word.empty()) {
      calls.push_back(cur);
      cur.clear();
    } else {
      word += c;
    }
  }
  // Nothing in the values ran: a command substitution would have left this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  return calls;
}

TEST(KeycloakScript, EveryValueReachesKcadmAsExactlyOneArgument) {
  const std::string nasty = "O'Neil $(touch pwned) `touch pwned` \"q\" \\ ; && x\ty\nz";
  // Quotes, blanks and command substitutions in every value.
  KeycloakAddUserOptions opts{.email = "o'neil $(touch pwned)@example.com",
                              .firstName = nasty,
                              .lastName = "' ' $(touch pwned)",
                              .realm = "my 'realm' $(touch pwned); touch pwned",
                              .namespace_ = "authentication",
                              .workload = "statefulset/keycloak"};
  const std::string password = "pa ss\"w'rd $(touch pwned)";
  auto calls = runScript(opts, password);
  ASSERT_EQ(calls.size(), 2u);
  // The recorder sees the expanded password as one argument, because the script puts the variable
  // in double quotes and bash does not run substitutions found in an expanded value.
  EXPECT_EQ(calls[0], (Argv{"config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                            "http://localhost:8080", "--realm", "master", "--user", "keycloak",
                            "--password", password}));
  // The email address is sent twice, as the email and as the user name.
  EXPECT_EQ(calls[1], (Argv{"create", "users", "--config", "/tmp/kcadm.config", "-r", opts.realm,
                            "-s", "email=" + opts.email, "-s", "username=" + opts.email, "-s",
                            "enabled=true", "-s", "emailVerified=true", "-s", "firstName=" + nasty,
                            "-s", "lastName=" + opts.lastName}));
}

TEST(KeycloakScript, EmptyNamesAndAFailedLogin) {
  KeycloakAddUserOptions opts{.email = "a@b.c", .realm = "kube"};
  auto script = keycloakAddUserScript(opts);
  // The full text is compared so that the default kcadm.sh path, the order of the options and the
  // && between login and creation cannot change unnoticed.
  EXPECT_EQ(script,
            "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
            "--server http://localhost:8080 --realm master --user keycloak --password "
            "\"$KEYCLOAK_ADMIN_PASSWORD\" && /opt/bitnami/keycloak/bin/kcadm.sh create users "
            "--config /tmp/kcadm.config -r 'kube' -s email='a@b.c' -s username='a@b.c' -s "
            "enabled=true -s emailVerified=true -s firstName='' -s lastName=''");
  auto calls = runScript(opts, "pw");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].back(), "lastName=");
  // The call ends with -s, firstName=, -s, lastName=, so the first name is third from the end.
  // Both must be present although empty.
  EXPECT_EQ(calls[1][calls[1].size() - 3], "firstName=");
  // A refused login stops the script before the user is created.
  EXPECT_EQ(runScript(opts, "pw", 1).size(), 1u);
}

TEST(KeycloakAddUser, RunsTheScriptInThePodWithoutInput) {
  testing::FakeKubectl kubectl;
  auto r = runAddUser({"--email", "jane@example.com", "--first-name", "Jane", "--workload",
                       "pod/keycloak-0", "--namespace", "auth", "--realm", "staff"});
  ASSERT_TRUE(r.status) << r.message();
  // No --last-name was given, so it stays empty here too; the options must match the flags above
  // for the scripts to be equal.
  KeycloakAddUserOptions opts{.email = "jane@example.com",
                              .firstName = "Jane",
                              .realm = "staff",
                              .namespace_ = "auth",
                              .workload = "pod/keycloak-0"};
  ASSERT_EQ(kubectl.calls().size(), 1u);
  EXPECT_EQ(kubectl.calls()[0], (Argv{"-n", "auth", "exec", "pod/keycloak-0", "--", "bash", "-c",
                                      keycloakAddUserScript(opts)}));
  // stdinOf counts calls from 1, while the calls list is indexed from 0; both refer to the same
  // single call.
  EXPECT_EQ(kubectl.stdinOf(1), "/dev/null");
  EXPECT_EQ(r.out, "user jane@example.com created in realm staff\n");
}

TEST(KeycloakAddUser, FailuresOfTheCheckAndTheExec) {
  {
    // Each block has a fake of its own, so the calls and scripted answers of one failure do not
    // reach the next.
    testing::FakeKubectl kubectl;
    auto r = runAddUser({"--first-name", "Jane"});
    EXPECT_EQ(r.message(), "--email is required");
    EXPECT_TRUE(kubectl.calls().empty());
  }
  {
    testing::FakeKubectl kubectl;
    // The first call is scripted to print nothing and exit with 3, the number expected in the
    // message.
    kubectl.script(1, "", "", 3);
    auto r = runAddUser({"--email", "a@b.c"});
    EXPECT_EQ(r.message(), "kubectl exec failed: exit status 3");
    EXPECT_EQ(r.out, "");
  }
  {
    testing::TempDir empty;
    // With PATH set to an empty folder no kubectl can be found, and the failure to start it gets
    // the same prefix as a failed exit.
    testing::EnvGuard path{{"PATH", empty.str()}};
    auto r = runAddUser({"--email", "a@b.c"});
    EXPECT_EQ(r.message(),
              "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
  }
}

}  // namespace
}  // namespace varno::commands
