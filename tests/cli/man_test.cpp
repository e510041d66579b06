// Manual pages from the command tree: one per visible command, in roff that no help text can
// break (a line starting with "." or "'" would be read as a request).
#include "cli/man.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace varno::cli {
namespace {

TEST(ManTest, OnePagePerVisibleCommandWithEscapedText) {
  Command root({.use = "varno", .shortHelp = "The toolkit", .version = "1.2.3 (commit x)"});
  auto& group = root.addCommand({.use = "dispatcher", .shortHelp = "Dispatch"});
  // Both flags write to this one string, which does no harm as no flags are parsed here. The page
  // takes each default from its own declaration.
  std::string port;
  // The long help has a line that looks like a roff request, a line starting with a quote and a
  // backslash, the three things that need escaping.
  auto& run = group.addCommand({.use = "run",
                                .shortHelp = "Start it",
                                .longHelp = "Starts.\n.TH injected\n'quoted and a \\ backslash",
                                .example = "  varno dispatcher run --port 1"});
  run.flags().stringVar(&port, "state-file", "/tmp/s.json", "Where state goes");
  run.setRun([](Command&, const Args&) { return ok(); });
  group.persistentFlags().stringVar(&port, "dispatcher-url", "", "Base URL");
  root.addCommand({.use = "secret", .shortHelp = "hidden", .hidden = true})
      .setRun([](Command&, const Args&) { return ok(); });

  testing::TempDir dir;
  auto written = writeManPages(root, dir.str(), "varno 1.2.3");
  ASSERT_TRUE(written) << written.error().message();
  // The hidden command has a handler like run, yet it gets no page and is not counted. The group
  // has no handler and still gets one.
  EXPECT_EQ(written->size(), 3u);  // varno, varno-dispatcher, varno-dispatcher-run
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "varno-secret.1"));

  std::string page = dir.read("varno-dispatcher-run.1");
  // A line starting with "." or "'" gets the zero-width \& in front, which makes it plain text, a
  // backslash becomes \e and the hyphens in names become \-.
  EXPECT_TRUE(page.starts_with(
      ".TH \"VARNO\\-DISPATCHER\\-RUN\" \"1\" \"\" \"varno 1.2.3\" \"varno Manual\"\n"
      ".SH NAME\nvarno\\-dispatcher\\-run \\- Start it\n"
      ".SH SYNOPSIS\n\\fBvarno dispatcher run [flags]\\fP\n"
      ".SH DESCRIPTION\nStarts.\n\\&.TH injected\n\\&'quoted and a \\e backslash\n"))
      << page;
  EXPECT_NE(page.find(".SH OPTIONS\n.TP\n\\fB\\-\\-state\\-file string\\fP\nWhere state goes "
                      "(default \"/tmp/s.json\")\n"),
            std::string::npos)
      << page;
  // An empty default is left out, so nothing follows "Base URL", while the file path above is
  // shown.
  EXPECT_NE(page.find(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n"
                      "\\fB\\-\\-dispatcher\\-url string\\fP\nBase URL\n"),
            std::string::npos)
      << page;
  // The links run both ways: this page names its parent, and the root's page names its child.
  EXPECT_NE(page.find(".SH SEE ALSO\n\\fBvarno\\-dispatcher(1)\\fP\n"), std::string::npos) << page;
  EXPECT_NE(dir.read("varno.1").find("\\fBvarno\\-dispatcher(1)\\fP\n"), std::string::npos);
}

}  // namespace
}  // namespace varno::cli
