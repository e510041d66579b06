// The declared command families: where each command sits, its argument rule, and that its flags
// land in its options record with the right kinds and defaults.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "cli/command.hpp"
#include "commands/ci.hpp"
#include "commands/codesearch.hpp"
#include "commands/forgejo_provision.hpp"
#include "commands/keycloak.hpp"
#include "commands/matrix_provision.hpp"
#include "commands/pr.hpp"
#include "commands/registrars.hpp"

namespace varno::commands {
namespace {

// A bare root without families, for tests that register just what they need.
std::unique_ptr<cli::Command> newRoot() {
  return std::make_unique<cli::Command>(
      cli::CommandInfo{.use = "varno", .shortHelp = "DRQM varno monorepo toolkit"});
}

// Every family this file covers, registered in start-up order.
std::unique_ptr<cli::Command> newTree() {
  auto root = newRoot();
  registerCILogsCommands(*root);
  registerCIWorkflowCommands(*root);
  registerCommentCommands(*root);
  registerCodesearchCommands(*root);
  registerForgejoMirrorCommands(*root);
  registerForgejoProvisionCommands(*root);
  registerIssueCommands(*root);
  registerKeycloakCommands(*root);
  registerMatrixMessageCommands(*root);
  registerMatrixProvisionCommands(*root);
  registerPRCommands(*root);
  return root;
}

// ctx holds the addresses of its sibling streams, so an instance must stay where it was made. The
// tests keep it as a local and take a new one per run.
struct Streams {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Context ctx{&in, &out, &err};
};

// Walks down one word at a time and gives up with nullptr at the first word that has no child; an
// empty path yields the root. findChild also answers to aliases, which the pr ls check below
// relies on.
cli::Command* find(cli::Command& root, const std::vector<std::string>& path) {
  cli::Command* c = &root;
  for (const auto& word : path) {
    c = c->findChild(word);
    if (!c) return nullptr;
  }
  return c;
}

TEST(CommandTree, EveryCommandSitsUnderItsParentWithItsUsageAndSummary) {
  struct Case {
    // Serves twice: to look the command up and, joined with blanks behind varno, as the
    // commandPath it must report.
    std::vector<std::string> path;
    std::string use, shortHelp;
    // Marks a command that just holds others and cannot be run itself.
    bool group;
  };
  // The name does not tell the place: comment, matrix-send and matrix-read are runnable commands
  // directly under the root, while matrix is a separate group for provision.
  const Case cases[] = {
      {{"ci"}, "ci", "Interact with Forgejo Actions CI", true},
      {{"ci", "logs"}, "logs", "View Forgejo Actions run/task logs", false},
      {{"ci", "workflow"}, "workflow", "Manage Forgejo Actions workflows", true},
      {{"ci", "workflow", "list"}, "list", "List all workflows in the repo", false},
      {{"ci", "workflow", "run"},
       "run <workflow-file>",
       "Dispatch a workflow_dispatch event",
       false},
      {{"comment"}, "comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", false},
      {{"codesearch"}, "codesearch", "Search code via Sourcebot", true},
      {{"codesearch", "repos"}, "repos", "List repositories indexed by Sourcebot", false},
      {{"codesearch", "search"},
       "search <query>",
       "Search code across indexed repositories",
       false},
      {{"forgejo"}, "forgejo", "Manage Forgejo resources (users, tokens, etc.)", true},
      {{"forgejo", "mirror-repo"},
       "mirror-repo <remote-url>",
       "Create a live Forgejo mirror of an external repository",
       false},
      {{"forgejo", "provision"},
       "provision",
       "Declaratively provision per-slot Forgejo accounts and API tokens",
       false},
      {{"issue"}, "issue", "Manage Forgejo issues", true},
      {{"issue", "view"}, "view [repo] <issue>", "View a Forgejo issue with its full body", false},
      {{"keycloak"}, "keycloak", "Keycloak administration utilities", true},
      {{"keycloak", "add-user"},
       "add-user",
       "Pre-register a Google account in Keycloak so it can log in via Google SSO",
       false},
      {{"matrix-send"}, "matrix-send <room-id>", "Send a message to a Matrix room", false},
      {{"matrix-read"}, "matrix-read <room-id>", "Read recent messages from a Matrix room", false},
      {{"matrix"}, "matrix", "Manage Matrix resources (users, tokens, etc.)", true},
      {{"matrix", "provision"},
       "provision",
       "Declaratively provision per-slot Matrix accounts and access tokens",
       false},
      {{"pr"}, "pr", "Manage Forgejo pull requests (per-slot identity aware)", true},
      {{"pr", "create"}, "create", "Create a pull request", false},
      {{"pr", "list"}, "list", "List pull requests", false},
      {{"pr", "view"}, "view <number>", "View a pull request", false},
      {{"pr", "merge"}, "merge <number>", "Merge a pull request", false},
  };
  auto root = newTree();
  for (const auto& c : cases) {
    std::string path = "varno";
    // Built from the words and not from use, so placeholders in the usage stay out: comment, whose
    // usage lists a repo and an issue, still reports "varno comment".
    for (const auto& w : c.path) path += " " + w;
    SCOPED_TRACE(path);
    cli::Command* cmd = find(*root, c.path);
    // A missing command ends the test here, since the lines below go through the pointer.
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->commandPath(), path);
    EXPECT_EQ(cmd->info().use, c.use);
    EXPECT_EQ(cmd->info().shortHelp, c.shortHelp);
    EXPECT_EQ(cmd->runnable(), !c.group);
  }
  // workflow belongs to ci and must not be reachable from the root.
  EXPECT_EQ(find(*root, {"workflow"}), nullptr);
  // Compares pointers: the alias leads to the same command object, not to a second one. Two null
  // results would be equal as well, but the table has already shown that pr list exists.
  EXPECT_EQ(find(*root, {"pr", "ls"}), find(*root, {"pr", "list"}));
}

// Two registrars each fill ci and forgejo. Whichever comes first creates the group and the other
// has to find it; within both groups the order here is the reverse of newTree's.
TEST(CommandTree, RegistrarsThatShareAGroupWorkInAnyOrder) {
  auto root = newRoot();
  root->addCommand({.use = "cinema"});  // named like ci's prefix, yet not ci
  registerForgejoProvisionCommands(*root);
  registerCIWorkflowCommands(*root);
  registerForgejoMirrorCommands(*root);
  registerCILogsCommands(*root);
  // If the second registrar added a group of its own, the count would be 5: cinema, two forgejo
  // and two ci.
  EXPECT_EQ(root->commands().size(), 3u);  // cinema, forgejo, ci: each group once
  ASSERT_NE(find(*root, {"ci", "workflow", "run"}), nullptr);
  ASSERT_NE(find(*root, {"ci", "logs"}), nullptr);
  ASSERT_NE(find(*root, {"forgejo", "mirror-repo"}), nullptr);
  ASSERT_NE(find(*root, {"forgejo", "provision"}), nullptr);
  // The summary is the same whichever registrar made the group; here the workflow one came first.
  // The asserts above ensure that ci is found.
  EXPECT_EQ(find(*root, {"ci"})->info().shortHelp, "Interact with Forgejo Actions CI");
  // A lookup by prefix could have hung workflow under cinema, which was added first.
  EXPECT_EQ(find(*root, {"cinema", "workflow"}), nullptr);
}

TEST(CommandTree, ArgumentRulesAndRequiredFlagsRefuseBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The command that takes no arguments reports a stray word as an unknown command, while the
  // others state the count they accept and the count they got. The last row passes --body, so the
  // message has to name the flag that is missing and not one that was given.
  const Case cases[] = {
      {{"codesearch", "repos", "extra"}, R"(unknown command "extra" for "varno codesearch repos")"},
      {{"issue", "view"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"comment", "o/n", "7", "8"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"pr", "view"}, "accepts 1 arg(s), received 0"},
      {{"pr", "merge", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"ci", "workflow", "run"}, "accepts 1 arg(s), received 0"},
      {{"forgejo", "mirror-repo"}, "accepts 1 arg(s), received 0"},
      {{"matrix-send", "!a:x", "!b:x"}, "accepts 1 arg(s), received 2"},
      {{"matrix-read"}, "accepts 1 arg(s), received 0"},
      {{"codesearch", "search"}, "accepts 1 arg(s), received 0"},
      {{"pr", "create", "--body", "b"}, R"(required flag(s) "title" not set)"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same message, so the first word goes into the trace to tell them
    // apart.
    SCOPED_TRACE(c.args[0] + " " + c.message);
    // A new tree per row, so that a flag set by one row cannot count as set for another.
    auto root = newTree();
    Streams s;
    // The real runs are registered here, so arguments that slipped past a check would reach them.
    // The exact message shows that the rule itself refused.
    auto st = root->execute(c.args, s.ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// Builds one family on a fresh root with a run that records what it was given.
template <class Options>
struct Captured {
  Status status;
  // Stays empty if parsing refuses before the run, which is how the tests tell a refusal from a
  // run.
  std::optional<Options> opts;
  cli::Args args;
};

// The caller has to name Options, as nothing in the arguments lets it be deduced; Build comes from
// the lambda. That lambda receives the root and the recording run and must attach the family to
// it. The tree is gone when parse returns, so the results have to be copies.
template <class Options, class Build>
Captured<Options> parse(Build build, const cli::Args& args) {
  Captured<Options> got;
  auto root = newRoot();
  // Captures got by reference, which holds because execute finishes before parse returns.
  // Returning ok leaves got.status to tell about parsing alone.
  build(*root, [&got](const cli::Context&, const Options& o, const cli::Args& a) -> Status {
    got.opts = o;
    got.args = a;
    return ok();
  });
  Streams s;
  got.status = root->execute(args, s.ctx);
  return got;
}

TEST(CommandFlags, PRSubcommandsSeeTheGroupFlagsAndTheirOwn) {
  // The group and its subcommand share one PRGroupOptions, so flags declared on pr show up in the
  // create record. It is a shared_ptr because this lambda has already returned, and dropped its
  // own handle, by the time execute parses the flags.
  auto buildCreate = [](cli::Command& root, OptionsRun<PRCreateOptions> run) {
    auto group = std::make_shared<PRGroupOptions>();
    newPRCreateCommand(newPRGroup(root, group), group, std::move(run));
  };
  // --stdin and --body-file are given together and both arrive, so parsing does not weigh them
  // against each other.
  auto created = parse<PRCreateOptions>(
      buildCreate, {"pr", "create", "--title=", "--repo", "o/n", "--stdin", "--body-file", "f"});
  ASSERT_TRUE(created.status.has_value()) << created.status.error().message();
  ASSERT_TRUE(created.opts);
  EXPECT_EQ(created.opts->title, "");  // given but empty: passes the required test
  EXPECT_EQ(created.opts->repo, "o/n");
  // Compared with the settings instead of a literal, so the test holds whatever host is
  // configured.
  EXPECT_EQ(created.opts->host, settings::get().forgejoHost);
  EXPECT_TRUE(created.opts->fromStdin);
  EXPECT_EQ(created.opts->bodyFile, "f");
  EXPECT_EQ(created.opts->base, "main");
  EXPECT_EQ(created.opts->head, "");

  auto missing = parse<PRCreateOptions>(buildCreate, {"pr", "create", "--body", "b"});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().message(), R"(required flag(s) "title" not set)");
  // No record means that the required flag is checked before the run is called.
  EXPECT_FALSE(missing.opts);

  auto buildList = [](cli::Command& root, OptionsRun<PRListOptions> run) {
    auto group = std::make_shared<PRGroupOptions>();
    newPRListCommand(newPRGroup(root, group), group, std::move(run));
  };
  // Name and alias must give the same defaults, and both accept the group's --host after the
  // subcommand.
  for (const char* name : {"list", "ls"}) {
    SCOPED_TRACE(name);
    auto listed = parse<PRListOptions>(buildList, {"pr", name, "--host", "h.example:3000"});
    ASSERT_TRUE(listed.opts);
    EXPECT_EQ(listed.opts->state, "open");
    EXPECT_EQ(listed.opts->host, "h.example:3000");
    EXPECT_EQ(listed.opts->repo, "");
  }
  auto all = parse<PRListOptions>(buildList, {"pr", "ls", "--state", "all"});
  ASSERT_TRUE(all.opts);
  EXPECT_EQ(all.opts->state, "all");
}

TEST(CommandFlags, RepeatableFlagsKeepOneValuePerOccurrence) {
  // Commas do not split a value: two occurrences of --slot give two entries although they hold
  // three slot names, and "o/a,o/b" stays one repository.
  auto got = parse<ForgejoProvisionOptions>(
      [](cli::Command& root, OptionsRun<ForgejoProvisionOptions> run) {
        // The provision command needs just a parent to hang from, so a bare forgejo group will do.
        newForgejoProvisionCommand(root.addCommand({.use = "forgejo"}), std::move(run));
      },
      {"forgejo", "provision", "--slot", "varno-slot-1,varno-slot-2", "--slot=varno-slot-3",
       "--repo", "o/a,o/b"});
  ASSERT_TRUE(got.opts);
  EXPECT_EQ(got.opts->slots,
            (std::vector<std::string>{"varno-slot-1,varno-slot-2", "varno-slot-3"}));
  EXPECT_EQ(got.opts->repos, std::vector<std::string>{"o/a,o/b"});
  EXPECT_EQ(got.opts->host, settings::get().forgejoHost);
  EXPECT_EQ(got.opts->emailDomain, settings::get().emailDomain);
  EXPECT_EQ(got.opts->format, "table");
  EXPECT_FALSE(got.opts->save);

  auto matrix = parse<MatrixProvisionOptions>(
      [](cli::Command& root, OptionsRun<MatrixProvisionOptions> run) {
        newMatrixProvisionCommand(newMatrixGroup(root), std::move(run));
      },
      {"matrix", "provision", "--dispatcher", "--operator", "jrv"});
  ASSERT_TRUE(matrix.opts);
  // Without --slot the list is empty and not filled with a default name.
  EXPECT_TRUE(matrix.opts->slots.empty());
  EXPECT_TRUE(matrix.opts->dispatcher);
  // The underscore is needed because operator is a C++ keyword; namespace_ has it for the same
  // reason.
  EXPECT_EQ(matrix.opts->operator_, "jrv");
  EXPECT_EQ(matrix.opts->homeserver, settings::get().matrixDomain);
  EXPECT_EQ(matrix.opts->namespace_, "matrix");
}

TEST(CommandFlags, NumericFlagsParseIntoTheirKinds) {
  auto logs = parse<CILogsOptions>(
      [](cli::Command& root, OptionsRun<CILogsOptions> run) {
        newCILogsCommand(newCIGroup(root), std::move(run));
      },
      {"ci", "logs", "--run", "9000000000", "--task", "1326", "--pr", "0x2a", "--logs"});
  ASSERT_TRUE(logs.status.has_value()) << logs.status.error().message();
  ASSERT_TRUE(logs.opts);
  EXPECT_EQ(logs.opts->run, 9000000000LL);  // beyond 32 bits
  EXPECT_EQ(logs.opts->task, 1326);
  // The 0x prefix is honoured: 2 * 16 + 10 = 42.
  EXPECT_EQ(logs.opts->pr, 42);
  EXPECT_TRUE(logs.opts->logs);
  EXPECT_EQ(logs.opts->repo, "quennelwyn/varno");
  EXPECT_EQ(logs.opts->namespace_, "dev");
  EXPECT_EQ(logs.opts->logPrefix, "/data/gitea/actions_log");

  auto buildSearch = [](cli::Command& root, OptionsRun<CodesearchSearchOptions> run) {
    auto group = std::make_shared<CodesearchGroupOptions>();
    newCodesearchSearchCommand(newCodesearchGroup(root, group), group, std::move(run));
  };
  auto search = parse<CodesearchSearchOptions>(
      buildSearch, {"codesearch", "search", "foo bar", "--context", "-2", "--repo", "a"});
  ASSERT_TRUE(search.opts);
  // Just the positional words reach args, and the query with its blank stays one element.
  EXPECT_EQ(search.args, cli::Args{"foo bar"});
  // Neither --matches nor --files was given, so 5 and 10 are the defaults.
  EXPECT_EQ(search.opts->matches, 5);
  EXPECT_EQ(search.opts->files, 10);
  // The value starts with a dash and is still taken as the argument of --context, not as a flag.
  EXPECT_EQ(search.opts->context, -2);
  EXPECT_EQ(search.opts->repos, std::vector<std::string>{"a"});
  EXPECT_EQ(search.opts->host, settings::get().sourcebotHost);

  auto bad =
      parse<CodesearchSearchOptions>(buildSearch, {"codesearch", "search", "q", "--files", "ten"});
  EXPECT_FALSE(bad.status.has_value());
  // "ten" is not a number, so parsing fails and the run is not called with a default in its place.
  EXPECT_FALSE(bad.opts);
}

// The email flag is not marked as required, unlike title on pr create, so a command line without
// it still gets as far as the run.
TEST(CommandFlags, KeycloakLeavesTheEmailCheckToTheRun) {
  auto got = parse<KeycloakAddUserOptions>(
      [](cli::Command& root, OptionsRun<KeycloakAddUserOptions> run) {
        newKeycloakAddUserCommand(newKeycloakGroup(root), std::move(run));
      },
      {"keycloak", "add-user"});
  ASSERT_TRUE(got.opts);  // reached the run, which reports the missing address itself
  EXPECT_EQ(got.opts->email, "");
  EXPECT_EQ(got.opts->realm, "kube");
  EXPECT_EQ(got.opts->namespace_, "authentication");
  EXPECT_EQ(got.opts->workload, "statefulset/keycloak");
}

}  // namespace
}  // namespace varno::commands
