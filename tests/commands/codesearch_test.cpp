// codesearch repos and search against a scripted Sourcebot over HTTPS on loopback: the requests
// (members left out at 0), the renderings byte for byte, and the failures.
#include "commands/codesearch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/https_peer.hpp"
#include "commands/registrars.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::EnvGuard;
using testing::HttpsPeer;
using testing::TempDir;

using testing::Session;

// Tests script an answer on the inherited peer_, run a command against its address, then compare
// the Session's output, the returned Status or the requests the peer saw. The answer has to be set
// before the command runs. It stays in force for later requests too, so a test can ask twice after
// setting it once.
class Codesearch : public testing::HttpsPeerTest {
 protected:
  void SetUp() override {
    HttpsPeerTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this check the setup
    // here would carry on for a test that is already skipped.
    if (IsSkipped()) return;
    env_.set("SOURCEBOT_TOKEN", "sb-key");
  }

  // Runs `varno codesearch <args>` through the command tree, so that flag defaults apply; the
  // host is the peer's.
  Status run(Session& s, std::vector<std::string> args) {
    cli::Command root({.use = "varno", .shortHelp = "DRQM varno monorepo toolkit"});
    registerCodesearchCommands(root);
    // The prefix goes in front of the caller's arguments, so --host stands before the subcommand
    // name: {"repos"} becomes codesearch --host <peer> repos. peer_ is read at the call, so a test
    // that replaces the peer must do so before calling run.
    args.insert(args.begin(), {"codesearch", "--host", peer_->hostPort()});
    return root.execute(args, s.ctx);
  }
  // Calls the search function directly, past flag parsing, so defaults have to be spelled out
  // here. The 5 matches and 10 files equal what the command tree supplies when no flags are given,
  // as the first case of SearchSendsOnlyTheMembersThatAreSet shows.
  Status search(Session& s, const std::string& query, bool stats = false) {
    return codesearchSearchRun(s.ctx,
                               {.host = peer_->hostPort(),
                                .repos = {},
                                .matches = 5,
                                .context = 0,
                                .files = 10,
                                .stats = stats},
                               {query});
  }
};

TEST_F(Codesearch, SearchSendsOnlyTheMembersThatAreSet) {
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  const Case cases[] = {
      {{}, R"({"query":"foo \u003cbar\u003e","matches":5,"maxFileCount":10})"},
      {{"--matches", "0", "--files", "0", "--context", "0"}, R"({"query":"foo \u003cbar\u003e"})"},
      {{"--repo", "org/a", "--repo", "b,c", "--matches", "2", "--context", "3", "--files", "20"},
       R"({"query":"foo \u003cbar\u003e","repos":["org/a","b,c"],"matches":2,"contextLines":3,)"
       R"("maxFileCount":20})"},
      {{"--context", "-1", "--matches", "0"},
       R"({"query":"foo \u003cbar\u003e","contextLines":-1,"maxFileCount":10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh peer for each case keeps seen() down to that case's single request; with a shared
    // one the size check below would fail from the second case on.
    peer_ = std::make_unique<HttpsPeer>(*HttpsPeer::certificates());
    peer_->answer(200, R"({"files":[]})");
    std::vector<std::string> args = {"search", "foo <bar>"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Session s;
    auto st = run(s, args);
    ASSERT_TRUE(st) << st.error().message();
    auto seen = peer_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/search");
    EXPECT_EQ(seen[0].header("X-Sourcebot-Api-Key"), "sb-key");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The key travels in its own header and must not be repeated as an Authorization credential.
    EXPECT_EQ(seen[0].header("Authorization"), "");
    EXPECT_EQ(seen[0].body, c.body);
  }
}

// Two files in the server's order: the first with language, web URL and three chunks (context
// around a match on the chunk's third line, a chunk without match ranges, trailing line
// breaks); the second with neither language nor URL.
const char* kTwoFiles = R"({
  "files":[
    {"fileName":{"text":"src/dispatcher/dispatch.cpp","matchRanges":[]},
     "repository":"varno/varno","language":"C++",
     "webUrl":"https://forge.test/varno/varno/src/branch/main/src/dispatcher/dispatch.cpp",
     "branches":["main"],
     "chunks":[
       {"content":"// one\n// two\nStatus dispatchIssue(Slot& s) {\n// four\n",
        "contentStart":{"byteOffset":0,"column":1,"lineNumber":40},
        "matchRanges":[{"start":{"byteOffset":20,"column":8,"lineNumber":42},
                        "end":{"byteOffset":33,"column":21,"lineNumber":42}},
                       {"start":{"lineNumber":43},"end":{"lineNumber":43}}]},
       {"content":"dispatchIssue(s);\n\n\n","contentStart":{"lineNumber":97},"matchRanges":[]},
       {"content":"  return dispatchIssue(t);","contentStart":{"lineNumber":120},
        "matchRanges":[{"start":{"lineNumber":120}}]}
     ]},
    {"fileName":{"text":"docs/NOTES"},"repository":"varno/notes","language":"",
     "webUrl":"","chunks":[{"content":"dispatchIssue\n","contentStart":{"lineNumber":1},
     "matchRanges":[{"start":{"lineNumber":1}}]}]}
  ],
  "isSearchExhaustive":false,
  "stats":{"totalMatchCount":37,"actualMatchCount":4,"fileCount":12,"duration":1999999}
})";

// The number after L is the line of the chunk's first match range, or the chunk's start line if it
// has no ranges. The first chunk starts at 40 but is labelled L42, and its second range at 43 adds
// nothing; the chunk at 97 has no ranges and keeps 97. Trailing line breaks come down to exactly
// one, which is also added where there was none, while leading spaces are kept. An empty language
// or URL drops its brackets or its whole line.
const char* kTwoFilesText =
    "## src/dispatcher/dispatch.cpp  [varno/varno]  (C++)\n"
    "   https://forge.test/varno/varno/src/branch/main/src/dispatcher/dispatch.cpp\n"
    "   L42: // one\n// two\nStatus dispatchIssue(Slot& s) {\n// four\n"
    "   L97: dispatchIssue(s);\n"
    "   L120:   return dispatchIssue(t);\n"
    "\n"
    "## docs/NOTES  [varno/notes]\n"
    "   L1: dispatchIssue\n"
    "\n";

// The summary takes the server's totals, 37 and 12, rather than the 2 files delivered or the
// actualMatchCount of 4. The truncation note appears because isSearchExhaustive is false.
TEST_F(Codesearch, SearchRendersEveryFileWithItsMatchLines) {
  peer_->answer(200, kTwoFiles);
  Session s;
  ASSERT_TRUE(search(s, "dispatchIssue"));
  EXPECT_EQ(s.out.str(),
            std::string("# 37 match(es) across 12 file(s) (results truncated \u2014 use --files or "
                        "narrow your query)\n\n") +
                kTwoFilesText);
}

TEST_F(Codesearch, StatsLineCountsShownFilesAndWholeMilliseconds) {
  struct Case {
    long long duration;
    bool exhaustive;
    std::string summary;
    std::string stats;
  };
  // The duration arrives in nanoseconds and is divided down to whole milliseconds without
  // rounding: 1999999 gives 1 and 999999 gives 0. The value 12345678901 does not fit in 32 bits,
  // so it also shows that the field is read and divided at a wider size.
  const Case cases[] = {
      {1999999, false,
       "# 37 match(es) across 12 file(s) (results truncated \u2014 use --files or narrow your "
       "query)\n\n",
       "# stats: 2 files shown / 12 total, 37 matches, 1ms, exhaustive=false\n"},
      {999999, true, "# 37 match(es) across 12 file(s)\n\n",
       "# stats: 2 files shown / 12 total, 37 matches, 0ms, exhaustive=true\n"},
      {12345678901, true, "# 37 match(es) across 12 file(s)\n\n",
       "# stats: 2 files shown / 12 total, 37 matches, 12345ms, exhaustive=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    std::string body = kTwoFiles;
    // Both replacements rely on the searched text occurring just once in kTwoFiles. If "1999999"
    // or "false" were added earlier in that fixture, the wrong place would be changed.
    body.replace(body.find("1999999"), 7, std::to_string(c.duration));
    if (c.exhaustive) body.replace(body.find("false"), 5, "true");
    peer_->answer(200, body);
    Session s;
    ASSERT_TRUE(search(s, "dispatchIssue", true));
    EXPECT_EQ(s.out.str(), c.summary + kTwoFilesText + c.stats);
  }
}

TEST_F(Codesearch, EmptyResultsPrintOneLineEvenWithStats) {
  // The file list alone decides what counts as empty. The totals of 9 and 3 are ignored, and a
  // missing list or a bare null reads the same as an empty array. The stats line is left out
  // although it was asked for.
  for (const char* body : {R"({"files":[],"isSearchExhaustive":true,
                              "stats":{"totalMatchCount":9,"fileCount":3,"duration":5}})",
                           R"({"stats":{"totalMatchCount":9}})", "null"}) {
    SCOPED_TRACE(body);
    peer_->answer(200, body);
    Session s;
    ASSERT_TRUE(search(s, "q", true));
    EXPECT_EQ(s.out.str(), "No results.\n");
  }
}

TEST_F(Codesearch, ReposListsNamesPaddedToFiftyCharactersInServerOrder) {
  // The ids run 7, 3 and then none, so sorting by id would show up as a changed order. The first
  // entry has both names, and it is repoName that gets printed, not repoDisplayName.
  peer_->answer(200, R"([
    {"repoId":7,"repoName":"forge.test/varno/varno","repoDisplayName":"varno/varno",
     "codeHostType":"gitea","webUrl":"https://forge.test/varno/varno",
     "indexedAt":"2026-01-01T00:00:00Z"},
    {"repoId":3,"repoName":"forge.test/ünïcode/repo","webUrl":""},
    {"repoName":"forge.test/a-very-long-organisation-name/with-a-long-repository-name",
     "webUrl":"https://forge.test/long"}
  ])");
  Session s;
  auto st = run(s, {"repos"});
  ASSERT_TRUE(st) << st.error().message();
  // Padding counts characters, not bytes ("ünïcode" is 7 characters in 9 bytes); a longer name
  // is not cut.
  EXPECT_EQ(s.out.str(),
            "forge.test/varno/varno" + std::string(28, ' ') + "  https://forge.test/varno/varno\n" +
                "forge.test/ünïcode/repo" + std::string(27, ' ') + "  \n" +
                "forge.test/a-very-long-organisation-name/with-a-long-repository-name  "
                "https://forge.test/long\n");
  auto seen = peer_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/repos");
  EXPECT_EQ(seen[0].header("X-Sourcebot-Api-Key"), "sb-key");
  // A GET has no body, so no content type is declared for it, unlike the search POST.
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(Codesearch, ReposWithNoneIndexed) {
  // A null answer counts as an empty list, not as a decoding failure.
  for (const char* body : {"[]", "null"}) {
    peer_->answer(200, body);
    Session s;
    ASSERT_TRUE(run(s, {"repos"}));
    EXPECT_EQ(s.out.str(), "No repositories indexed.\n");
  }
}

// Every trailing "/" of --host is removed: the paths stay the server's own.
TEST_F(Codesearch, TrailingSlashesOfTheHostAreRemoved) {
  for (const std::string suffix : {"/", "//"}) {
    peer_ = std::make_unique<HttpsPeer>(*HttpsPeer::certificates());
    peer_->answer(200, "[]");
    // The command tree is built here because run would pass the peer's address without the suffix.
    // It also puts --host after the subcommand, a position that has to work as well.
    cli::Command root({.use = "varno", .shortHelp = "test"});
    registerCodesearchCommands(root);
    Session s;
    auto st = root.execute({"codesearch", "repos", "--host", peer_->hostPort() + suffix}, s.ctx);
    ASSERT_TRUE(st) << st.error().message();
    auto seen = peer_->seen();
    ASSERT_EQ(seen.size(), 1u);
    // A slash left on the host would show up here as extra slashes in front of api.
    EXPECT_EQ(seen[0].target, "/api/repos") << suffix;
  }
}

TEST_F(Codesearch, RefusalsAndUndecodableAnswersFailWithoutOutput) {
  struct Case {
    bool isSearch;
    int status;
    std::string body;
    std::string error;  // exact; a prefix for "parsing response: "
  };
  // For a refusal the body is quoted with its outer white space trimmed and JSON left undecoded;
  // an empty body leaves the message ending in a space. For status 200 each body has a wrong type
  // or shape somewhere. Fields are checked even when nothing prints them: a text repoId fails the
  // listing, and a duration of 1.5 fails a search that did not ask for stats. A second value after
  // the first, as in "[] []", is refused too.
  const Case cases[] = {
      {true, 403, "\n  Forbidden: bad API key \n",
       "Sourcebot returned HTTP 403: Forbidden: bad API key"},
      {false, 403, "{\"error\":\"forbidden\"}",
       "Sourcebot returned HTTP 403: {\"error\":\"forbidden\"}"},
      {false, 500, "", "Sourcebot returned HTTP 500: "},
      {true, 200, "<html>", "parsing response: "},
      {true, 200, R"({"files":{}})", "parsing response: "},
      {true, 200, R"({"files":[{"fileName":"a.go"}]})", "parsing response: "},
      {true, 200, R"({"files":[{"chunks":[{"contentStart":{"lineNumber":"1"}}]}]})",
       "parsing response: "},
      {true, 200, R"({"files":[],"stats":{"duration":1.5}})", "parsing response: "},
      {true, 200, R"({"files":[],"isSearchExhaustive":"yes"})", "parsing response: "},
      {false, 200, R"({"repos":[]})", "parsing response: "},
      {false, 200, R"([{"repoId":"7"}])", "parsing response: "},
      {false, 200, "[] []", "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer_->answer(c.status, c.body);
    Session s;
    auto st =
        c.isSearch ? search(s, "q") : codesearchReposRun(s.ctx, {.host = peer_->hostPort()}, {});
    ASSERT_FALSE(st);
    if (c.status == 200) {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      // The text after the prefix comes from the decoder and is not pinned down, but there has to
      // be some.
      EXPECT_GT(st.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Nothing may be printed before the whole answer has been decoded, otherwise a failure would
    // leave partial output behind.
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST_F(Codesearch, WithoutATokenNothingIsAsked) {
  // Takes away the variable that SetUp provides, which leaves the token file as the only source.
  env_.set("SOURCEBOT_TOKEN", std::nullopt);
  home_.write(".config/varno/sourcebot-token", " \n\t\n");  // white space only: absent
  for (bool isSearch : {true, false}) {
    Session s;
    auto st =
        isSearch ? search(s, "q") : codesearchReposRun(s.ctx, {.host = peer_->hostPort()}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
              "~/.config/varno/sourcebot-token");
  }
  // The token is looked up before any connection is used, so both failed commands left no request.
  // The count of one further down depends on this, since the same peer is kept.
  EXPECT_TRUE(peer_->seen().empty());

  // The token file, trimmed, serves as well.
  home_.write(".config/varno/sourcebot-token", "  file-key\n");
  peer_->answer(200, "[]");
  Session s;
  ASSERT_TRUE(codesearchReposRun(s.ctx, {.host = peer_->hostPort()}, {}));
  ASSERT_EQ(peer_->seen().size(), 1u);
  EXPECT_EQ(peer_->seen()[0].header("X-Sourcebot-Api-Key"), "file-key");
}

TEST_F(Codesearch, OutsideTextIsEscapedOnATerminalAndUnchangedInAPipe) {
  peer_->answer(200, R"({"files":[{"fileName":{"text":"evil\u001b]0;x\u0007.go"},
    "repository":"r\u001b[1m","language":"Go","webUrl":"https://f.test/\u009b2J",
    "chunks":[{"content":"a\u001b[2Jb\r\n","contentStart":{"lineNumber":5}}]}],
    "isSearchExhaustive":true,"stats":{"totalMatchCount":1,"fileCount":1}})");
  Session pipe;
  ASSERT_TRUE(search(pipe, "q"));
  // Piped output keeps the control characters and the carriage return as they came, so that
  // another program receives the server's text unaltered.
  EXPECT_EQ(pipe.out.str(),
            "# 1 match(es) across 1 file(s)\n\n"
            "## evil\x1b]0;x\x07.go  [r\x1b[1m]  (Go)\n"
            "   https://f.test/\u009b2J\n"
            "   L5: a\x1b[2Jb\r\n"
            "\n");
  Session terminal;
  terminal.ctx.stdoutIsTerminal = true;
  ASSERT_TRUE(search(terminal, "q"));
  EXPECT_EQ(terminal.out.str(),
            "# 1 match(es) across 1 file(s)\n\n"
            "## evil\\x1b]0;x\\x07.go  [r\\x1b[1m]  (Go)\n"
            "   https://f.test/\\u009b2J\n"
            "   L5: a\\x1b[2Jb\\r\n"
            "\n");

  peer_->answer(200, R"([{"repoName":"a\u001b[31m","webUrl":"u\u0007"}])");
  Session repos;
  repos.ctx.stdoutIsTerminal = true;
  ASSERT_TRUE(codesearchReposRun(repos.ctx, {.host = peer_->hostPort()}, {}));
  const std::string name = "a\\x1b[31m";  // padded as shown
  // Escaping comes before padding. The escaped name is 9 characters and gets 41 spaces; measured
  // on the 6 raw characters it would get 44, and the URL column would shift on screen.
  EXPECT_EQ(repos.out.str(), name + std::string(50 - name.size(), ' ') + "  u\\x07\n");
}

TEST_F(Codesearch, BothUseAFifteenSecondClient) {
  auto stub = std::make_shared<testing::StubTransport>();
  stub->on("GET", "https://sb.test/api/repos", 200, "[]");
  stub->on("POST", "https://sb.test/api/search", 200, R"({"files":[]})");
  Session s;
  // The stub takes the place of the network, because the timeout is a property of the outgoing
  // request that the peer could not observe. The bare host "sb.test" must come out as an https URL
  // to match the scripted addresses.
  s.ctx.transport = stub;
  ASSERT_TRUE(codesearchReposRun(s.ctx, {.host = "sb.test"}, {}));
  ASSERT_TRUE(codesearchSearchRun(s.ctx, {.host = "sb.test"}, {"q"}));
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.timeout, std::chrono::seconds(15)) << r.url;
  // Confirms that both scripted answers were used, so each command reached its own endpoint.
  EXPECT_TRUE(stub->unused().empty());
}

}  // namespace
}  // namespace varno::commands
