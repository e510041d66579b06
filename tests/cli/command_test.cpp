/*
 * Drives a small command tree from argument lists to results: parsing, argument rules, help, error
 * text and shell completion. Each run goes through Tree::run, which executes the root against
 * string streams and returns the status, both outputs and the error message. Flags write into the
 * tree's Opts and handlers note their name and arguments in the tree, so a test can see what was
 * parsed and which command ran. Most runs get a fresh Tree, so that nothing set by one can leak
 * into the next.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace varno::cli {
namespace {

struct Opts {
  std::string host;
  std::string title;
  bool all = false;
  int limit = 0;
  std::string state;
  std::vector<std::string> slots;
};

// A small tree in the shape of the program's: a root, a group with a runnable leaf, a group
// with persistent flags, an alias and argument rules.
struct Tree {
  Command root{{.use = "varno", .shortHelp = "DRQM varno monorepo toolkit"}};
  Opts o;
  Args ranWith;
  std::string ran;

  Tree() {
    auto& agent = root.addCommand({.use = "agent", .shortHelp = "Agent session utilities"});
    auto& done = agent.addCommand({.use = "done", .shortHelp = "Signal the dispatcher"});
    done.flags().stringArrayVar(&o.slots, "slot", {}, "slot name (repeatable)");
    // This writes to the same o.title as the --title flag of "pr create". The two do not meet,
    // because a run executes one command.
    done.flags()
        .stringVar(&o.title, "events", "", "comma-separated events")
        .completeWith([](std::string_view typed) {
          return completeList(typed, {"dispatch", "stop", "broadcast"});
        });
    done.setRun([this](Command&, const Args& a) {
      ran = "done";
      ranWith = a;
      return ok();
    });
    auto& opened = agent.addCommand(
        {.use = "opened-pr <pr>", .shortHelp = "Tell the dispatcher", .args = exactArgs(1)});
    opened.setRun([this](Command&, const Args& a) {
      ran = "opened";
      ranWith = a;
      return ok();
    });

    auto& pr = root.addCommand({.use = "pr", .shortHelp = "Manage pull requests"});
    // Being persistent, --host is accepted by the subcommands of pr too; their help lists it under
    // "Global Flags".
    pr.persistentFlags().stringVar(&o.host, "host", "forge.example", "Forgejo host");
    auto& list =
        pr.addCommand({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}});
    list.flags().boolVar(&o.all, "all", false, "Include closed");
    // The back-quoted word names the value in help: the flag shows as "--limit number" and the
    // text as "Maximum number to list", without the quotes.
    list.flags().intVarP(&o.limit, "limit", "L", 30, "Maximum `number` to list").atLeast(1);
    list.flags()
        .stringVar(&o.state, "state", "open", "open, closed, all")
        .oneOf({"open", "closed", "all"});
    list.setRun([this](Command&, const Args& a) {
      ran = "list";
      ranWith = a;
      return ok();
    });
    auto& create = pr.addCommand({.use = "create", .shortHelp = "Create a pull request"});
    create.flags().stringVar(&o.title, "title", "", "PR title");
    create.flags().markRequired("title");
    // This handler fails whenever it is reached, so "boom" shows both that the required flag was
    // accepted and that a handler's own error is reported like a parsing error.
    create.setRun([this](Command&, const Args&) -> Status {
      ran = "create";
      return fail(errorf("boom"));
    });
    auto& issue = root.addCommand({.use = "issue", .shortHelp = "Manage issues"});
    auto& view = issue.addCommand(
        {.use = "view [repo] <issue>", .shortHelp = "View an issue", .args = rangeArgs(1, 2)});
    view.setRun([this](Command&, const Args& a) {
      ran = "view";
      ranWith = a;
      return ok();
    });
    auto& cs = root.addCommand({.use = "codesearch", .shortHelp = "Search code"});
    auto& repos = cs.addCommand({.use = "repos", .shortHelp = "List repos", .args = noArgs()});
    repos.setRun([](Command&, const Args&) { return ok(); });
    addDefaultCommands(root);
  }

  struct Outcome {
    bool ok;
    std::string out, err, message;
  };
  // Input is an empty stream. The message is taken from the status itself, apart from what was
  // printed to err, so tests can compare the two.
  Outcome run(Args args) {
    std::istringstream in;
    std::ostringstream out, err;
    Context ctx{&in, &out, &err};
    auto st = root.execute(args, ctx);
    return {static_cast<bool>(st), out.str(), err.str(), st ? "" : st.error().message()};
  }
};

TEST(CommandTest, RootAndGroupsPrintHelp) {
  for (Args args : {Args{}, Args{"--help"}, Args{"-h"}}) {
    Tree t;
    auto r = t.run(args);
    EXPECT_TRUE(r.ok);
    // Commands are listed by name, not in the order added: codesearch comes before issue although
    // the constructor adds it later. The completion and help entries come from addDefaultCommands.
    EXPECT_EQ(r.out,
              "DRQM varno monorepo toolkit\n\n"
              "Usage:\n  varno [command]\n\n"
              "Available Commands:\n"
              "  agent       Agent session utilities\n"
              "  codesearch  Search code\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  help        Help about any command\n"
              "  issue       Manage issues\n"
              "  pr          Manage pull requests\n\n"
              "Flags:\n  -h, --help   help for varno\n\n"
              "Use \"varno [command] --help\" for more information about a command.\n");
  }
  // A group given a word that names none of its subcommands shows its help.
  Tree t;
  auto r = t.run({"agent", "foo"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Agent session utilities\n\nUsage:\n  varno agent [command]\n"));
}

TEST(CommandTest, UnknownRootCommand) {
  Tree t;
  // An unknown word is an error at the root only, unlike under a group, and prints a short hint in
  // place of the usage. A near miss such as "agnet" also gets a suggestion, while "workflow"
  // resembles no command and gets none.
  auto r = t.run({"workflow", "list"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "unknown command \"workflow\" for \"varno\"");
  EXPECT_EQ(r.err,
            "Error: unknown command \"workflow\" for \"varno\"\n"
            "Run 'varno --help' for usage.\n");
  r = t.run({"agnet"});
  EXPECT_EQ(r.message, "unknown command \"agnet\" for \"varno\"\n\nDid you mean this?\n\tagent\n");
}

TEST(CommandTest, ArgumentRules) {
  // Each row fails at a different check. A missing --title stops "pr create" before its handler,
  // while giving it leads on to "boom". For --limit, "x" is no number, 99999999999 does not fit a
  // 32-bit int, and 0 parses but breaks atLeast(1). Flag errors name the short form as well, even
  // when the long one was typed. A command that takes no arguments reports an extra word as an
  // unknown command.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"issue", "view"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"issue", "view", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0"},
      {{"codesearch", "repos", "extra"},
       "unknown command \"extra\" for \"varno codesearch repos\""},
      {{"pr", "create"}, "required flag(s) \"title\" not set"},
      {{"pr", "list", "--nope"}, "unknown flag: --nope"},
      {{"pr", "list", "--limit", "x"},
       "invalid argument \"x\" for \"-L, --limit\" flag: not a whole number"},
      {{"pr", "list", "--limit", "99999999999"},
       "invalid argument \"99999999999\" for \"-L, --limit\" flag: out of range"},
      {{"pr", "list", "--limit", "0"},
       "invalid argument \"0\" for \"-L, --limit\" flag: want at least 1"},
      {{"pr", "list", "--all=maybe"},
       "invalid argument \"maybe\" for \"--all\" flag: want true or false"},
      {{"pr", "list", "--state", "bogus"},
       "invalid argument \"bogus\" for \"--state\" flag: want one of open, closed, all"},
      {{"pr", "list", "--limit"}, "flag needs an argument: --limit"},
      {{"pr", "create", "--title", "t"}, "boom"},
  };
  for (auto& c : cases) {
    Tree t;
    auto r = t.run(c.args);
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.message, c.message);
    // The message, then the failing command's usage.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
  }
  Tree t;
  auto r = t.run({"issue", "view"});
  // The whole text is compared here, so the blank line that ends the usage counts too. There is no
  // "Global Flags" part because issue has no persistent flags.
  EXPECT_EQ(r.err,
            "Error: accepts between 1 and 2 arg(s), received 0\n"
            "Usage:\n  varno issue view [repo] <issue> [flags]\n\n"
            "Flags:\n  -h, --help   help for view\n\n");
}

TEST(CommandTest, FlagsAndAliases) {
  Tree t;
  // One line mixes the forms: an alias, a positional before the flags, a separate value, a value
  // after "=", and "--", which is dropped itself and turns the rest into plain arguments. "0x10"
  // is read as hexadecimal, giving 16.
  auto r = t.run({"pr", "ls", "x", "--all", "-L", "0x10", "--host=h", "--", "--not-a-flag"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(t.ran, "list");
  EXPECT_EQ(t.ranWith, (Args{"x", "--not-a-flag"}));
  EXPECT_TRUE(t.o.all);
  EXPECT_EQ(t.o.limit, 16);
  EXPECT_EQ(t.o.host, "h");

  Tree t2;
  r = t2.run({"agent", "done", "--slot", "a,b", "--slot=c"});
  ASSERT_TRUE(r.ok) << r.err;
  // Repeated values are kept in order and not split at commas, so "a,b" stays one slot.
  EXPECT_EQ(t2.o.slots, (std::vector<std::string>{"a,b", "c"}));

  Tree t3;
  // A boolean takes a value only in the "=" form; a separate "false" would be a positional
  // argument.
  r = t3.run({"pr", "list", "--all=false", "--limit=3"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(t3.o.all);
  EXPECT_EQ(t3.o.limit, 3);
}

TEST(CommandTest, LeafHelpShowsFlagsAliasesAndGlobalFlags) {
  Tree t;
  auto r = t.run({"pr", "ls", "--help"});
  ASSERT_TRUE(r.ok);
  // The usage line gives the real name, list, although the alias was typed. Flags are sorted by
  // long name, string defaults are quoted and numbers are not, and a false boolean shows no
  // default. Descriptions are aligned within each flag section separately, so the global one has
  // its own column.
  EXPECT_EQ(r.out,
            "List pull requests\n\n"
            "Usage:\n  varno pr list [flags]\n\n"
            "Aliases:\n  list, ls\n\n"
            "Flags:\n"
            "      --all            Include closed\n"
            "  -h, --help           help for list\n"
            "  -L, --limit number   Maximum number to list (default 30)\n"
            "      --state string   open, closed, all (default \"open\")\n\n"
            "Global Flags:\n"
            "      --host string   Forgejo host (default \"forge.example\")\n");
}

// A usage text that says what the default is keeps it said once, in help and manual page alike.
TEST(CommandTest, ADefaultTheUsageNamesIsNotShownTwice) {
  Command root{{.use = "varno", .shortHelp = "t"}};
  auto& cmd = root.addCommand({.use = "wakeup", .shortHelp = "t"});
  int port = 0, limit = 0;
  cmd.flags().intVar(&port, "port", 19999, "local port (default: auto-detected from the path)");
  cmd.flags().intVar(&limit, "limit", 30, "how many");
  cmd.setRun([](Command&, const Args&) { return ok(); });
  // lookup gives a pointer that is dereferenced at once, so these names must match flags defined
  // above.
  const Flag& p = *cmd.flags().lookup("port");
  const Flag& l = *cmd.flags().lookup("limit");
  EXPECT_EQ(p.defaultNote(), "");
  EXPECT_EQ(l.defaultNote(), " (default 30)");
  const std::string help = cmd.helpText();
  EXPECT_NE(help.find("local port (default: auto-detected from the path)\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("how many (default 30)\n"), std::string::npos) << help;
}

TEST(CommandTest, HelpAndCompletion) {
  Tree t;
  auto r = t.run({"help", "pr", "list"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.out.starts_with("List pull requests\n\nUsage:\n  varno pr list [flags]\n"));

  for (const char* shell : {"bash", "zsh", "fish"}) {
    Tree t2;
    r = t2.run({"completion", shell});
    ASSERT_TRUE(r.ok) << shell;
    // The generated scripts call the program back through __complete, which the cases below
    // exercise directly.
    EXPECT_NE(r.out.find(" __complete "), std::string::npos) << shell;
  }
  // The last word is the one being completed and the earlier ones select the command or flag.
  // Candidates come one to a line: subcommands sorted, with aliases among them, but flag values in
  // the order they were declared. For a comma-separated value each candidate repeats what was
  // already typed and leaves out the names used: "dispatch," offers "dispatch,stop" and
  // "dispatch,broadcast". For "--state=o" the whole word comes back, flag included.
  struct Case {
    Args words;
    std::string want;
  } cases[] = {
      {{"p"}, "pr\n"},
      {{"pr", ""}, "create\nlist\nls\n"},
      {{"pr", "list", "--l"}, "--limit\n"},
      {{"pr", "list", "--h"}, "--help\n--host\n"},
      // A value without candidates: the shell's own (file names).
      {{"agent", "done", "--slot", ""}, ""},
      // Values a flag knows: its choices, or what its completer offers, in every spelling the
      // shells pass ("--flag value", bash's "--flag" "=" "value", "--flag=value").
      {{"pr", "list", "--state", ""}, "open\nclosed\nall\n"},
      {{"pr", "list", "--state", "c"}, "closed\n"},
      {{"pr", "list", "--state=o"}, "--state=open\n"},
      {{"agent", "done", "--events", ""}, "dispatch\nstop\nbroadcast\n"},
      {{"agent", "done", "--events", "dispatch,"}, "dispatch,stop\ndispatch,broadcast\n"},
      {{"agent", "done", "--events", "stop,b"}, "stop,broadcast\n"},
      {{"agent", "done", "--events", "=", "s"}, "stop\n"},
      {{"agent", "done", "--events=dispatch,s"}, "--events=dispatch,stop\n"},
      {{"agent", "done", "--events", "x"}, ""},
      // A boolean flag takes no separate value: the next word is a command's.
      {{"pr", "list", "--all", ""}, ""},
  };
  for (auto& c : cases) {
    Tree t3;
    Args args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    r = t3.run(args);
    // Having nothing to offer is still a success with empty output, as for "--events x".
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace varno::cli
