// The entry as users meet it: help, unknown commands, argument-count errors and exit statuses
// of the built binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/binary.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::runVarno;

// Runs the built binary as a child process and compares its exit status, standard output and
// standard error with fixed text. The first four tests stop at those strings. The last two go
// further: they ask the binary for its bash completion script, write it to a temporary folder,
// source it in a real bash and compare what it offers for a half-typed command line. The tests
// share no state beyond the help heading below, so they can run in any order.
const char* const kRootHelpHead =
    "DRQM varno monorepo toolkit\n\nUsage:\n  varno [command]\n\nAvailable Commands:\n";

TEST(EntryTest, RootHelp) {
  // The first element spells out its type because the braced ones after it give the compiler
  // nothing to deduce from. All three spellings must print the same page.
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"help"}}) {
    auto r = runVarno(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(kRootHelpHead)) << r.out;
    // Sorted, padded to one column, with the standard help and completion commands.
    for (const char* line :
         {"  agent       Agent session utilities (relay registration, wakeup listener)\n",
          "  ci          Interact with Forgejo Actions CI\n",
          "  completion  Generate the autocompletion script for the specified shell\n",
          "  forgejo     Manage Forgejo resources (users, tokens, etc.)\n",
          "  help        Help about any command\n",
          "  matrix-read Read recent messages from a Matrix room\n",
          "  pr          Manage Forgejo pull requests (per-slot identity aware)\n"}) {
      // The padding is part of the match: "matrix-read" has 11 characters and one space after it,
      // so "ci" needs ten to reach the same column.
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(r.out.ends_with(
        "Flags:\n  -h, --help      help for varno\n      --version   version for varno\n\n"
        "Use \"varno [command] --help\" for more information about a command.\n"));
  }
}

// A failure prints its message twice on standard error, first after "Error: " and again as the
// last line, with the usage or a hint in between.
TEST(EntryTest, ErrorsExitWithOneAndRepeatTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;  // the failing command's usage follows "Error: ..."
  } cases[] = {
      {{"workflow", "list"}, "unknown command \"workflow\" for \"varno\"", false},
      {{"issue", "view"}, "accepts between 1 and 2 arg(s), received 0", true},
      {{"issue", "view", "a", "1", "x"}, "accepts between 1 and 2 arg(s), received 3", true},
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0", true},
      {{"codesearch", "repos", "extra"},
       "unknown command \"extra\" for \"varno codesearch repos\"",
       true},
      {{"pr", "create"}, "required flag(s) \"title\" not set", true},
      {{"pr", "list", "--bogus"}, "unknown flag: --bogus", true},
  };
  for (auto& c : cases) {
    auto r = runVarno(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    // The leading newline demands a line of its own, so the opening "Error: ..." line cannot
    // satisfy this check too.
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    // Only a word unknown at the root gets the short hint. "codesearch repos extra" is also an
    // unknown command, but "repos" was already found, so its usage is printed.
    if (c.usage)
      EXPECT_NE(r.err.find("\nUsage:\n  varno "), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("\nRun 'varno --help' for usage.\n"), std::string::npos);
  }
}

// Below the root an unknown word is no error: "agent foo" prints the group's help and exits with
// 0, where "workflow list" exits with 1.
TEST(EntryTest, GroupsShowHelpForUnknownWords) {
  auto r = runVarno({"agent", "foo"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(
      r.out.starts_with("Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n"
                        "  varno agent [command]\n"));
  auto ci = runVarno({"ci", "workflow", "--help"});
  EXPECT_EQ(ci.exitCode, 0);
  EXPECT_NE(ci.out.find("  varno ci workflow [command]"), std::string::npos) << ci.out;
}

TEST(EntryTest, AliasAndInheritedFlags) {
  auto ls = runVarno({"pr", "ls", "--help"});
  auto list = runVarno({"pr", "list", "--help"});
  EXPECT_EQ(ls.exitCode, 0);
  // The whole pages are compared, so the usage line says "pr list" even when the user typed "ls".
  EXPECT_EQ(ls.out, list.out);
  EXPECT_TRUE(
      ls.out.starts_with("List pull requests\n\nUsage:\n  varno pr list [flags]\n\n"
                         "Aliases:\n  list, ls\n"))
      << ls.out;
  EXPECT_NE(ls.out.find("Global Flags:\n"), std::string::npos);
  EXPECT_NE(ls.out.find("--repo string"), std::string::npos);
}

TEST(EntryTest, BashCompletionCompletesCommandsAndFlags) {
  auto script = runVarno({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0);
  testing::TempDir dir;
  auto file = dir.write("varno.bash", script.out);
  // Load the script into a real bash and ask it to complete "varno pr l" and "varno pr list --st".
  std::string probe = "source " + file.string() +
                      "\n"
                      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));"
                      " _varno_complete; printf '%s\\n' \"${COMPREPLY[@]}\"; }\n"
                      "complete_words " VARNO_BINARY
                      " pr l\n"
                      "echo --\n"
                      "complete_words " VARNO_BINARY " pr list --st\n";
  // The helper stands in for the Tab key: for "varno pr l" it gets three words, so COMP_CWORD is 2
  // and points at "l", the word to complete.
  process::Command bash{.program = "bash", .args = {"--norc", "-c", probe}};
  auto r = process::run(bash);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->stderrText;
  // The bare "--" comes from the echo between the two calls and keeps their answers apart.
  EXPECT_EQ(r->stdoutText, "list\nls\n--\n--state\n");
}

// Flag values a real shell completes: event names for the listener's --events (each once), the
// name=URL form for the dispatcher's --slot; never the file names of the current folder.
TEST(EntryTest, BashCompletionCompletesFlagValues) {
  auto script = runVarno({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0);
  testing::TempDir dir;
  // Bait for the first probe: "dis" also matches this name, so a fallback to file names would add
  // a line to the answer.
  dir.write("dispatch.txt", "a file whose name looks like a value");
  auto file = dir.write("varno.bash", script.out);
  // The third call passes "=" as a word of its own because bash splits "--events=issue" there.
  std::string probe = "cd " + dir.str() + " && source " + file.string() +
                      "\n"
                      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));"
                      " _varno_complete; printf '%s\\n' \"${COMPREPLY[@]}\"; echo --; }\n"
                      "complete_words varno agent wakeup --events dis\n"
                      "complete_words varno agent wakeup --events dispatch,stop,b\n"
                      "complete_words varno agent wakeup --events = issue\n"
                      "complete_words varno dispatcher run --slot ''\n"
                      "complete_words varno dispatcher run --slot varno-slot-2\n";
  process::Command bash{.program = "bash", .args = {"--norc", "-c", probe}};
  // The probes say plain "varno", so the built binary's folder goes first in PATH, ahead of an
  // installed copy.
  bash.extraEnv = {{"PATH", std::filesystem::path(VARNO_BINARY).parent_path().string() + ":" +
                                std::string(std::getenv("PATH"))}};
  auto r = process::run(bash);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->stderrText;
  // In a comma-separated value only the last piece is completed: "dispatch,stop,b" keeps its first
  // two names and turns "b" into "broadcast".
  EXPECT_EQ(r->stdoutText,
            "dispatch\n--\n"
            "dispatch,stop,broadcast\n--\n"
            "issue_comment\n--\n"
            "name=\n--\n"
            "varno-slot-2=http://127.0.0.1:20000\n--\n");
}

}  // namespace
}  // namespace varno
