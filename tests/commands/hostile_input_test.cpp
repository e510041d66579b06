// Values a careless or hostile user types never change where a Forgejo request goes, nor what
// it carries: every such value is refused before the first request, with a message that says
// what is wrong, and the fake forge sees nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/fake_forge.hpp"
#include "commands/registrars.hpp"

namespace varno::testing {
namespace {

// Feeds command lines with malformed repositories, hosts, file names, choices and tokens to the
// command tree, and compares the whole error text and the number of requests that reached the fake
// forge. Most tests loop over a table and pass each row to expectRefused, which runs it through
// runAll. Where values are accepted, the answers are registered on the forge first, runAll is
// called directly and the recorded requests are inspected. Forge, environment and runner belong to
// the fixture, so what one run leaves in them is seen by the next run of the same test.
class HostileInputTest : public ForgeTest {
 protected:
  // Runs `varno <args>` on a tree with every Forgejo command family; --host is the caller's.
  CommandRun runAll(const std::vector<std::string>& args) {
    cli::Command root({.use = "varno", .shortHelp = "test"});
    registerCILogsCommands(root);
    registerCIWorkflowCommands(root);
    registerCommentCommands(root);
    registerIssueCommands(root);
    registerPRCommands(root);
    registerForgejoMirrorCommands(root);
    registerForgejoProvisionCommands(root);
    std::istringstream in;
    std::ostringstream out, err;
    cli::Context ctx{.in = &in, .out = &out, .err = &err};
    // The runner decides the directory a command works in: "plain", which is no git work tree,
    // until useGitRepo puts another runner in its place.
    ctx.runner = runner_.get();
    auto st = root.execute(args, ctx);
    return {st, out.str(), err.str()};
  }

  // The forge outlives the single run, so its log is cleared first and the count covers this
  // command line alone. The message is compared whole, so a changed wording in the program fails
  // here.
  void expectRefused(const std::vector<std::string>& args, const std::string& message) {
    forge_->clearRequests();
    auto r = runAll(args);
    EXPECT_EQ(r.error(), message);
    // The text alone could not tell a refusal made before sending from an error made out of the
    // forge's answer; the count of zero does.
    EXPECT_EQ(forge_->requestCount(), 0u) << "a request went out";
  }
};

TEST_F(HostileInputTest, RepositoriesThatAreNotOwnerSlashNameAreRefusedBeforeAnyRequest) {
  const std::string h = host();
  struct Case {
    std::vector<std::string> args;
    std::string repo;  // as quoted in the message
  };
  // Each row breaks the owner/name form in its own way: "o" has no slash, "a/b/c" one too many,
  // "/n" an empty owner, and "a/.." the right shape but a dot segment as the name. Some commands
  // take the repository from --repo and some as an argument, yet the message is the same. The last
  // byte of "o/r\n" is a real newline, which the message shows as a backslash and an n.
  const Case cases[] = {
      {{"pr", "list", "--repo", "../../x", "--host", h}, "../../x"},
      {{"issue", "view", "1", "--repo", "../../../admin/users?x=", "--host", h},
       "../../../admin/users?x="},
      {{"pr", "view", "1", "--repo", "a/b#frag", "--host", h}, "a/b#frag"},
      {{"pr", "merge", "1", "--repo", "a/b/c", "--host", h}, "a/b/c"},
      {{"pr", "create", "--title", "t", "--head", "x", "--repo", "a/..", "--host", h}, "a/.."},
      {{"comment", "./n", "1", "--body", "x", "--host", h}, "./n"},
      {{"comment", "o/n?x", "1", "--body", "x", "--host", h}, "o/n?x"},
      {{"issue", "view", "o/n%2F..", "1", "--host", h}, "o/n%2F.."},
      {{"issue", "view", "/n", "1", "--host", h}, "/n"},
      {{"issue", "view", "o n/x", "1", "--host", h}, "o n/x"},
      {{"ci", "logs", "--repo", "o/r?limit=1", "--host", h}, "o/r?limit=1"},
      // The repository also names the log file inside the Forgejo pod.
      {{"ci", "logs", "--task", "5", "--logs", "--repo", "../../etc", "--host", h}, "../../etc"},
      {{"ci", "workflow", "list", "--repo", "o", "--host", h}, "o"},
      {{"ci", "workflow", "run", "ci.yml", "--repo", "o/r\n", "--host", h}, "o/r\\n"},
      {{"forgejo", "provision", "--slot", "varno-slot-1", "--repo", "o/r/../../x", "--host", h},
       "o/r/../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expectRefused(c.args, "invalid repository \"" + c.repo + "\": want owner/name");
  }
}

TEST_F(HostileInputTest, RepositoryInferredFromAHostileRemoteIsRefusedToo) {
  // With no --repo the value comes from origin. The ".git" ending is dropped and "%3F" stays
  // encoded, so what is checked and quoted is "o/n%3Fx=1".
  useGitRepo("https://forge.example/o/n%3Fx=1.git");
  expectRefused({"pr", "list", "--host", host()},
                "--repo not set and could not infer from git remote: invalid repository "
                "\"o/n%3Fx=1\": want owner/name");
  // The lone argument "3" is read as the issue number, which leaves the repository to be inferred
  // here as well.
  expectRefused({"issue", "view", "3", "--host", host()},
                "--repo not set and could not infer from git remote: invalid repository "
                "\"o/n%3Fx=1\": want owner/name");
}

TEST_F(HostileInputTest, OtherPathAndQueryValuesAreCheckedOrLimitedToTheirChoices) {
  const std::string h = host();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Where --repo is given it is well formed, so the refusal can only concern the other value.
  // "open&limit=1" begins with a permitted state and still fails, because the whole value has to
  // match a choice. The --run row has no repository at all and yet gets the flag's message: flags
  // are parsed before a repository is looked for.
  const Case cases[] = {
      {{"ci", "workflow", "run", "../../admin.yml", "--repo", "o/r", "--host", h},
       "invalid workflow file \"../../admin.yml\": want a single file name"},
      {{"ci", "workflow", "run", "ci.yml?x=1", "--repo", "o/r", "--host", h},
       "invalid workflow file \"ci.yml?x=1\": want a single file name"},
      {{"ci", "workflow", "run", "..", "--repo", "o/r", "--host", h},
       "invalid workflow file \"..\": want a single file name"},
      {{"pr", "list", "--repo", "o/r", "--state", "bogus", "--host", h},
       "invalid argument \"bogus\" for \"--state\" flag: want one of open, closed, all"},
      {{"pr", "list", "--repo", "o/r", "--state", "open&limit=1", "--host", h},
       "invalid argument \"open&limit=1\" for \"--state\" flag: want one of open, closed, all"},
      {{"pr", "merge", "3", "--repo", "o/r", "--style", "fast", "--host", h},
       "invalid argument \"fast\" for \"--style\" flag: want one of merge, rebase, "
       "rebase-merge, squash, fast-forward-only, manually-merged"},
      {{"ci", "logs", "--run", "abc", "--host", h},
       "invalid argument \"abc\" for \"--run\" flag: not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectRefused(c.args, c.message);
  }
}

TEST_F(HostileInputTest, HostMustBeAHostNotAURLOrAPath) {
  struct Case {
    std::string host, message;
  };
  // A value with a scheme gets the message about URLs, the others the general one. "http" is no
  // port number and 70000 is above the highest port, 65535. The empty string is refused like the
  // rest and not taken as a flag left out.
  const Case cases[] = {
      {"http://x",
       "invalid --host \"http://x\": --host takes a host name (host or host:port), not a URL"},
      // (Named without the trailing "/", which every --host loses first.)
      {"https://forge.example/",
       "invalid --host \"https://forge.example\": --host takes a host name (host or host:port), "
       "not a URL"},
      {"evil.example/api/v1/x?",
       "invalid --host \"evil.example/api/v1/x?\": want a host name, "
       "optionally with :port"},
      {"user@evil.example",
       "invalid --host \"user@evil.example\": want a host name, optionally with :port"},
      {"forge.example:http",
       "invalid --host \"forge.example:http\": want a host name, optionally with :port"},
      {"forge.example:70000",
       "invalid --host \"forge.example:70000\": want a host name, optionally with :port"},
      {"", "invalid --host \"\": want a host name, optionally with :port"},
      {"forge example",
       "invalid --host \"forge example\": want a host name, optionally with :port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"issue", "view", "o/n", "1", "--host", c.host},
             {"comment", "o/n", "1", "--body", "x", "--host", c.host},
             {"pr", "list", "--repo", "o/n", "--host", c.host},
             {"ci", "logs", "--repo", "o/n", "--host", c.host},
             {"ci", "workflow", "list", "--repo", "o/n", "--host", c.host},
             {"forgejo", "mirror-repo", "https://github.com/a/b", "--owner", "o", "--host", c.host},
         }) {
      expectRefused(args, c.message);
    }
  }
  // Host names, addresses and ports that are fine reach the forge.
  answer("GET", "/api/v1/repos/o/n/pulls", 200, "[]");
  auto r = runAll({"pr", "list", "--repo", "o/n", "--host", host()});
  EXPECT_EQ(r.error(), "");
  // The text for an empty list shows that the "[]" was fetched and read, not merely that --host
  // passed its check.
  EXPECT_EQ(r.out, "No pull requests found.\n");
}

// Every trailing "/" of a --host is removed, on every command that takes one: the requests go to
// the host's own API paths and the token is the host's.
TEST_F(HostileInputTest, TrailingSlashesOfAHostAreRemoved) {
  answer("GET", "/api/v1/repos/o/n/issues/1", 200, R"({"number":1})");
  answer("POST", "/api/v1/repos/o/n/issues/1/comments", 201, R"({"id":9})");
  answer("GET", "/api/v1/repos/o/n/pulls", 200, "[]");
  answer("GET", "/api/v1/repos/o/n/actions/runs", 200, R"({"workflow_runs":[]})");
  answer("GET", "/api/v1/repos/o/n/contents/.forgejo/workflows", 200, "[]");
  answer("POST", "/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches", 204, "");
  answer("POST", "/api/v1/repos/migrate", 201, R"({"full_name":"o/b","html_url":"h"})");
  // The 404 means that the slot's account does not exist yet. No answers are registered for the
  // steps after this look-up, so the provision run below is judged by its first request and its
  // result is dropped.
  answer("GET", "/api/v1/users/varno-slot-1-bot", 404, "{}");
  for (const std::string suffix : {"/", "//", "///"}) {
    const std::string h = host() + suffix;
    SCOPED_TRACE(h);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"issue", "view", "o/n", "1", "--host", h},
             {"comment", "o/n", "1", "--body", "x", "--host", h},
             {"pr", "list", "--repo", "o/n", "--host", h},
             {"ci", "logs", "--repo", "o/n", "--host", h},
             {"ci", "workflow", "list", "--repo", "o/n", "--host", h},
             {"ci", "workflow", "run", "ci.yml", "--repo", "o/n", "--host", h},
             {"forgejo", "mirror-repo", "https://github.com/a/b", "--owner", "o", "--host", h},
         }) {
      forge_->clearRequests();
      auto r = runAll(args);
      EXPECT_EQ(r.error(), "") << args[0] << " " << args[1];
      auto reqs = forge_->requests();
      ASSERT_FALSE(reqs.empty()) << args[0] << " " << args[1];
      for (const auto& req : reqs) {
        // A slash left on the host would give "//api/v1/...", which does not start with this
        // prefix.
        EXPECT_TRUE(req.path.starts_with("/api/v1/")) << req.path;
        EXPECT_EQ(req.header("Authorization"), "token env-token");
      }
    }
    // The token of a tea login for the host is found for "host/" too.
    {
      // Lives until the end of this block; the runs for the next suffix expect "env-token" again.
      EnvGuard noToken{{"FORGEJO_TOKEN", std::nullopt}};
      // HOME is dir_/home, so this is the file the program reads. The login's URL has no trailing
      // slash while h has one to three, so the token is found only if both are compared in the
      // same form. The file stays for the later suffixes, where the token from the environment
      // still wins over it.
      dir_.write("home/.config/tea/config.yml",
                 "logins:\n  - url: https://" + host() + "\n    token: tea-token\n");
      forge_->clearRequests();
      auto r = runAll({"issue", "view", "o/n", "1", "--host", h});
      EXPECT_EQ(r.error(), "");
      auto reqs = forge_->requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].header("Authorization"), "token tea-token");
    }
    // provision's first request is the account look-up, through its own admin client.
    forge_->clearRequests();
    runAll({"forgejo", "provision", "--slot", "varno-slot-1", "--admin-token", "t", "--host", h});
    auto reqs = forge_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs[0].path.starts_with("/api/v1/")) << reqs[0].path;
  }
}

TEST_F(HostileInputTest, TokensWithControlCharactersAreRefusedNamingTheirSource) {
  answer("GET", "/api/v1/repos/o/n/issues/1", 200, R"({"number":1})");
  // (An environment variable cannot hold a NUL byte.)
  const std::string values[] = {"abc\r\nX-Injected: yes", "abc\nX-Injected: yes", "abc\rx",
                                "abc\tx", "abc\x1b[2J"};
  for (const auto& v : values) {
    // Quoted, so that control characters do not reach the test's output raw.
    SCOPED_TRACE(text::quote(v));
    env_.set("FORGEJO_TOKEN", v);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"issue", "view", "o/n", "1", "--host", host()},
             {"pr", "view", "1", "--repo", "o/n", "--host", host()},
             {"ci", "logs", "--repo", "o/n", "--host", host()},
         }) {
      forge_->clearRequests();
      auto r = runAll(args);
      EXPECT_EQ(r.error(),
                "the token from FORGEJO_TOKEN holds a control character; check its value");
      // Every value in the table starts with "abc", and the expected message does not contain it.
      EXPECT_EQ(r.error().find("abc"), std::string::npos) << "the value leaked";
      EXPECT_EQ(forge_->requestCount(), 0u);
    }
    // FORGEJO_TOKEN still holds the same bad value here, so a message naming --admin-token also
    // shows that the flag is the source used.
    auto r = runAll(
        {"forgejo", "provision", "--slot", "varno-slot-1", "--admin-token", v, "--host", host()});
    EXPECT_EQ(r.error(), "the token from --admin-token holds a control character; check its value");
  }
  // The tea configuration and the credentials file are sources like the environment.
  env_.set("FORGEJO_TOKEN", std::nullopt);
  // The file gets the two-character escapes \r and \n, which YAML turns into real control
  // characters inside double quotes. The check therefore has to act on the parsed value and not on
  // the bytes of the file.
  dir_.write("home/.config/tea/config.yml",
             "logins:\n  - url: https://127.0.0.1:1\n    token: \"abc\\r\\nX-Injected: yes\"\n");
  expectRefused({"issue", "view", "o/n", "1", "--host", host()},
                "the token from the tea configuration holds a control character; check its value");
}

}  // namespace
}  // namespace varno::testing
