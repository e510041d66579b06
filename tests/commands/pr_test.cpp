// `varno pr create|list|view|merge` against a fake forge over HTTPS: request lines, headers and
// bodies, output byte for byte, and the failures in the order the checks happen.
#include <gtest/gtest.h>

#include <string>

#include "commands/fake_forge.hpp"

namespace varno::commands {
namespace {

// The forge's answer to a successful create. Several tests send other titles or branches than it
// holds, so what was asked is checked on the recorded request, not on the output.
const char* const kCreated =
    R"({"number":12,"title":"x","state":"open","html_url":"https://forge.example/team/inferred/pulls/12",
        "user":{"login":"varno-slot-3-bot"},"head":{"ref":"feat/foo"},"base":{"ref":"main"},
        "created_at":"2024-03-09T23:30:00+02:00"})";

// Adds nothing to ForgeTest; a separate type per subcommand groups the tests by name in gtest's
// output.
class PRCreateTest : public testing::ForgeTest {};

// Neither --repo, --head nor --base is given: owner and name come from the path of the origin URL,
// past its port and without ".git", the head comes from the checked-out branch, and the base falls
// back to "main".
TEST_F(PRCreateTest, OpensFromTheCurrentBranchOfTheInferredRepository) {
  answer("POST", "/api/v1/repos/team/inferred/pulls", 201, kCreated);
  useGitRepo("ssh://git@forge.example:2222/team/inferred.git", "feat/foo");
  auto r = run({"pr", "create", "--title", "x"});
  ASSERT_TRUE(r.status) << r.error();
  // Number, title and link are taken from the forge's answer; the command line never held the
  // number or the link.
  EXPECT_EQ(r.out, "#12 x\nhttps://forge.example/team/inferred/pulls/12\n");

  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/team/inferred/pulls");
  // The whole text is compared, so key order matters, and an absent body is sent as an empty
  // string and not left out.
  EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"","head":"feat/foo","title":"x"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token env-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(PRCreateTest, BodySourcesStdinThenFileThenFlag) {
  answer("POST", "/api/v1/repos/o/n/pulls", 201, kCreated);
  auto file = dir_.write("body.md", "from file\n").string();
  // This file doesn't exist, so opening it would make the command fail. Success in the first case
  // therefore shows it was left alone.
  auto missing = (dir_.path() / "never-opened.md").string();
  struct Case {
    std::vector<std::string> flags;
    std::string in;
    // Already in JSON form, since it is spliced into the expected request text: a line break is
    // written here as a backslash and an n.
    std::string body;
  } cases[] = {
      // --stdin wins silently, and the body file is never opened.
      {{"--stdin", "--body-file", missing, "--body", "b"}, "from stdin\n", "from stdin\\n"},
      {{"--body-file", file, "--body", "b"}, "", "from file\\n"},
      {{"--body", "b"}, "", "b"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pr", "create", "--repo", "o/n",    "--title",
                                  "t",  "--head", "h",      "--base", "dev"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Requests pile up over the loop, so they are cleared to let each case expect exactly one.
    forge_->clearRequests();
    auto r = run(args, c.in);
    ASSERT_TRUE(r.status) << r.error();
    auto reqs = forge_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"base":"dev","body":")" + c.body + R"(","head":"h","title":"t"})");
  }
}

TEST_F(PRCreateTest, OnlyStatus201IsSuccess) {
  struct Case {
    int status;
    std::string body;
    // Left empty for the 200 row, whose message quotes the whole of kCreated and is put together
    // in the loop.
    std::string message;
  } cases[] = {
      {200, kCreated, ""},
      {422, " {\"message\":\"title is empty\"}\n",
       "create PR: HTTP 422: {\"message\":\"title is empty\"}"},
      {409, "", "create PR: HTTP 409: "},
  };
  for (const auto& c : cases) {
    answer("POST", "/api/v1/repos/o/n/pulls", c.status, c.body);
    // An explicitly empty title passes the required-flag test and is sent empty.
    auto r = run({"pr", "create", "--repo", "o/n", "--title", "", "--head", "h"});
    // A 200 answer holding a complete pull request is still an error. Its text is quoted in full,
    // inner line breaks included, while blanks around the outside are trimmed, as the 422 row
    // shows.
    std::string want = c.message.empty()
                           ? fmt::format("create PR: HTTP 200: {}", std::string_view(kCreated))
                           : c.message;
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(r.out, "");
  }
  // Must run before the "not json" request below, which has a different title and would also be in
  // this list.
  for (const auto& req : forge_->requests()) {
    EXPECT_EQ(req.body, R"({"base":"main","body":"","head":"h","title":""})");
  }

  // The answer is parsed once the status has been accepted, so a garbled 201 gives a parse error
  // and not an HTTP one.
  answer("POST", "/api/v1/repos/o/n/pulls", 201, "not json");
  auto garbled = run({"pr", "create", "--repo", "o/n", "--title", "t", "--head", "h"});
  EXPECT_TRUE(garbled.error().starts_with("parsing response: ")) << garbled.error();
}

TEST_F(PRCreateTest, FailuresInTheOrderOfTheChecks) {
  auto missing = (dir_.path() / "missing.md").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Removes the token for that row. The second row lacks both repository and token and must
    // report the repository, which fixes the order of those two checks.
    bool noToken = false;
  } cases[] = {
      {{"pr", "create"}, "required flag(s) \"title\" not set"},
      // Repository before token.
      {{"pr", "create", "--title", "t"},
       "--repo not set and could not infer from git remote: git remote get-url origin: exit "
       "status 128",
       true},
      {{"pr", "create", "--title", "t", "--repo", "o/n"},
       "no Forgejo token found; set FORGEJO_TOKEN, run 'varno forgejo provision --save', or "
       "configure tea",
       true},
      // Token before the branch, which is asked of git in the current directory.
      {{"pr", "create", "--title", "t", "--repo", "o/n"},
       "--head not set and could not determine current branch: exit status 128"},
      {{"pr", "create", "--title", "t", "--repo", "o/n", "--head", "h", "--body-file", missing},
       "reading " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the token is back before the next row, which may need it.
    testing::EnvGuard token;
    if (c.noToken) token.set("FORGEJO_TOKEN", std::nullopt);
    auto r = run(c.args);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(r.out, "");
  }
  // All of these failures happen before anything is sent.
  EXPECT_EQ(forge_->requestCount(), 0u);
}

// With a detached HEAD git has no branch name to give. That is not treated as a failure: the empty
// head is sent and the forge's refusal is what the user sees.
TEST_F(PRCreateTest, ADetachedCheckoutSendsAnEmptyHead) {
  answer("POST", "/api/v1/repos/o/n/pulls", 422, "head required");
  // The repository is inferred from this address, which has no ".git" suffix, and still comes out
  // as o/n.
  auto repo = useGitRepo("https://forge.example/o/n");
  testing::git(repo, {"checkout", "-q", "--detach"});
  auto r = run({"pr", "create", "--title", "t"});
  EXPECT_EQ(r.error(), "create PR: HTTP 422: head required");
  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"","head":"","title":"t"})");
}

class PRListTest : public testing::ForgeTest {};

// Title text plus padding always takes 41 columns: 39 letters and 2 blanks, or for row 5 35
// letters, 3 dots and 3 blanks. The Japanese title is 24 bytes in 8 characters, so it is under the
// limit and is padded as 8.
TEST_F(PRListTest, PrintsTheTableWithShortenedTitles) {
  answer("GET", "/api/v1/repos/o/n/pulls", 200, R"([
    {"number":3,"state":"open","title":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","html_url":"https://f/o/n/pulls/3"},
    {"number":4,"state":"closed","title":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","html_url":"https://f/o/n/pulls/4"},
    {"number":5,"state":"open","title":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxéyyyyyyyyyy","html_url":"https://f/o/n/pulls/5"},
    {"number":123456,"state":"open","title":"日本語のタイトル","html_url":"u"}
  ])");
  auto r = run({"pr", "list", "--repo", "o/n"});
  ASSERT_TRUE(r.status) << r.error();
  // 39 bytes stay whole; 40 become 36 and "..."; a two-byte character across byte 36 is left
  // out whole; columns are padded by characters, not bytes.
  EXPECT_EQ(r.out,
            "INDEX  STATE      TITLE                                    URL\n" +
                std::string(90, '-') +
                "\n"
                "3      open       aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  https://f/o/n/pulls/3\n"
                "4      closed     bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb...  https://f/o/n/pulls/4\n"
                "5      open       xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...   https://f/o/n/pulls/5\n"
                "123456 open       日本語のタイトル                                 u\n");
  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // With no flags given, the list asks for open pull requests, at most 20.
  EXPECT_EQ(reqs[0].query, "state=open&limit=20");
  EXPECT_EQ(reqs[0].header("Authorization"), "token env-token");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET carries no body, so the header must be absent altogether, not just empty.
  EXPECT_FALSE(reqs[0].headers.count("Content-Type"));
}

// The remote is in the short git@host:path form this time, and owner and name must still be found
// in it.
TEST_F(PRListTest, StateIsPassedThroughAndLsIsTheSameCommand) {
  answer("GET", "/api/v1/repos/team/inferred/pulls", 200, "[]");
  useGitRepo("git@forge.example:team/inferred.git");
  auto all = run({"pr", "ls", "--state", "all"});
  ASSERT_TRUE(all.status) << all.error();
  EXPECT_EQ(all.out, "No pull requests found.\n");
  // Replaces the earlier answer for the same path. A null list has to read as an empty one and not
  // as a parse error.
  answer("GET", "/api/v1/repos/team/inferred/pulls", 200, "null");
  auto open = run({"pr", "list"});
  ASSERT_TRUE(open.status) << open.error();
  EXPECT_EQ(open.out, "No pull requests found.\n");
  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "state=all&limit=20");
  EXPECT_EQ(reqs[1].query, "state=open&limit=20");
}

TEST_F(PRListTest, Failures) {
  answer("GET", "/api/v1/repos/o/n/pulls", 500, " internal\n");
  // A single object where a list is expected must be refused, not shown as one row.
  answer("GET", "/api/v1/repos/o/m/pulls", 200, R"({"number":1})");
  // Run outside a git checkout, so there is no origin to ask.
  EXPECT_EQ(run({"pr", "list"}).error(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit "
            "status 128");
  EXPECT_EQ(run({"pr", "list", "--repo", "o/n"}).error(), "Forgejo returned HTTP 500: internal");
  auto garbled = run({"pr", "list", "--repo", "o/m"});
  EXPECT_TRUE(garbled.error().starts_with("parsing response: ")) << garbled.error();
  EXPECT_EQ(garbled.out, "");
}

const char* const kPR5 = R"({"number":5,"title":"Add feature","state":"open",
  "body":"Does things.","html_url":"https://f/o/n/pulls/5","user":{"login":"varno-slot-3-bot"},
  "head":{"ref":"feat/foo","label":"feat/foo"},"base":{"ref":"main"},
  "created_at":"2024-03-09T23:30:00+02:00"})";
// Also the start of the expected output when comments are requested, and all of it when fetching
// them fails, so a change of layout is made in one place. The creation time in kPR5 is not
// printed.
const char* const kPR5Out =
    "# #5 Add feature (open)\n\n"
    "@varno-slot-3-bot · feat/foo → main · https://f/o/n/pulls/5\n\n"
    "Does things.\n";

class PRViewTest : public testing::ForgeTest {};

TEST_F(PRViewTest, PrintsThePullRequestAndItsComments) {
  answer("GET", "/api/v1/repos/o/n/pulls/5", 200, kPR5);
  answer(
      "GET", "/api/v1/repos/o/n/issues/5/comments", 200,
      R"([{"id":1,"body":"LGTM","user":{"login":"rev"},"created_at":"2024-03-10T00:15:00+05:30"}])");
  auto plain = run({"pr", "view", "5", "--repo", "o/n"});
  ASSERT_TRUE(plain.status) << plain.error();
  EXPECT_EQ(plain.out, kPR5Out);
  auto withComments = run({"pr", "view", "5", "--repo", "o/n", "--comments"});
  ASSERT_TRUE(withComments.status) << withComments.error();
  // The time is printed in the offset it was given in: 00:15 at +05:30 stays 2024-03-10 00:15.
  // Converted to UTC it would be 18:45 on the day before.
  EXPECT_EQ(withComments.out,
            std::string(kPR5Out) + "\n---\n**@rev** · 2024-03-10 00:15\n\nLGTM\n");

  auto reqs = forge_->requests();
  // One request for the plain view and two for the one with comments, so index 2 is the comments
  // request. Comments are fetched from the issues path under the same number.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/pulls/5");
  EXPECT_EQ(reqs[2].path, "/api/v1/repos/o/n/issues/5/comments");
  EXPECT_EQ(reqs[2].query, "limit=50");
  EXPECT_EQ(reqs[2].header("Authorization"), "token env-token");
}

// The answer has no user, head or base. They read as empty strings, which leaves a bare "@" and an
// arrow with nothing on either side, while the empty body gets a placeholder.
TEST_F(PRViewTest, EmptyBody) {
  answer("GET", "/api/v1/repos/o/n/pulls/6", 200,
         R"({"number":6,"title":"t","state":"merged","body":"","html_url":"h"})");
  auto r = run({"pr", "view", "6", "--repo", "o/n"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, "# #6 t (merged)\n\n@ ·  →  · h\n\n_(no body)_\n");
}

TEST_F(PRViewTest, FailuresInTheOrderOfTheChecks) {
  // The number is checked before the repository is inferred (here it could not be).
  for (const char* bad : {"0", "-1", "abc"}) {
    // The "--" ends flag parsing; otherwise "-1" would be taken for a flag and never reach the
    // number check.
    EXPECT_EQ(run({"pr", "view", "--", bad}).error(),
              fmt::format("PR number must be a positive integer, got \"{}\"", bad));
  }
  EXPECT_EQ(run({"pr", "view"}).error(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(run({"pr", "view", "1", "2"}).error(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(run({"pr", "view", "5"}).error(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit "
            "status 128");
  // Counted before the answers below are set up: none of the calls so far got as far as a request.
  EXPECT_EQ(forge_->requestCount(), 0u);

  answer("GET", "/api/v1/repos/o/n/pulls/7", 404, "{\"message\":\"not found\"}\n");
  EXPECT_EQ(run({"pr", "view", "7", "--repo", "o/n"}).error(),
            "Forgejo returned HTTP 404: {\"message\":\"not found\"}");
  // The reverse of the list case: an array where one object is expected is a parse error.
  answer("GET", "/api/v1/repos/o/n/pulls/8", 200, "[]");
  EXPECT_TRUE(run({"pr", "view", "8", "--repo", "o/n"}).error().starts_with("parsing response: "));
}

// The pull request is printed before its comments are fetched, so a failure there gives both the
// full text and an error. Scripts must look at the status, not just at the output.
TEST_F(PRViewTest, AFailedCommentsFetchLeavesThePullRequestPrinted) {
  answer("GET", "/api/v1/repos/o/n/pulls/5", 200, kPR5);
  answer("GET", "/api/v1/repos/o/n/issues/5/comments", 404, "gone\n");
  auto refused = run({"pr", "view", "5", "--repo", "o/n", "--comments"});
  EXPECT_EQ(refused.error(), "fetching comments: Forgejo returned HTTP 404: gone");
  EXPECT_EQ(refused.out, kPR5Out);

  // The number in place of the body text makes decoding fail, and the message names the comments
  // so that it can be told from a bad pull request answer.
  answer("GET", "/api/v1/repos/o/n/issues/5/comments", 200, R"([{"body":1}])");
  auto garbled = run({"pr", "view", "5", "--repo", "o/n", "--comments"});
  EXPECT_TRUE(garbled.error().starts_with("parsing comments: ")) << garbled.error();
  EXPECT_EQ(garbled.out, kPR5Out);
}

TEST_F(PRViewTest, ForgeTextIsEscapedOnATerminalOnly) {
  answer("GET", "/api/v1/repos/o/n/pulls/5", 200,
         R"({"number":5,"title":"t\u001b[8m","state":"open","body":"b\u001b]52;c;Zm9v\u0007",
             "html_url":"h","user":{"login":"u"},"head":{"ref":"r\u001bx"},"base":{"ref":"main"}})");
  // The last argument says whether output goes to a terminal. Control bytes in title, branch and
  // body become visible text, while the dot and arrow of the layout are not ASCII and must pass
  // unchanged.
  auto tty = run({"pr", "view", "5", "--repo", "o/n"}, "", true);
  ASSERT_TRUE(tty.status) << tty.error();
  EXPECT_EQ(tty.out, "# #5 t\\x1b[8m (open)\n\n@u · r\\x1bx → main · h\n\nb\\x1b]52;c;Zm9v\\x07\n");
  auto pipe = run({"pr", "view", "5", "--repo", "o/n"}, "", false);
  EXPECT_EQ(pipe.out, "# #5 t\x1b[8m (open)\n\n@u · r\x1bx → main · h\n\nb\x1b]52;c;Zm9v\x07\n");
}

class PRMergeTest : public testing::ForgeTest {};

// Both 204 with no content and 200 with a body count as merged; the answer's text isn't needed
// because the printed number comes from the argument.
TEST_F(PRMergeTest, Merges) {
  answer("POST", "/api/v1/repos/o/n/pulls/12/merge", 204, "");
  answer("POST", "/api/v1/repos/o/n/pulls/13/merge", 200, "{}");
  auto squash = run({"pr", "merge", "12", "--repo", "o/n"});
  ASSERT_TRUE(squash.status) << squash.error();
  EXPECT_EQ(squash.out, "PR #12 merged.\n");
  auto rebase = run({"pr", "merge", "13", "--repo", "o/n", "--style", "rebase"});
  ASSERT_TRUE(rebase.status) << rebase.error();
  EXPECT_EQ(rebase.out, "PR #13 merged.\n");

  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/pulls/12/merge");
  // Without --style the merge is a squash.
  EXPECT_EQ(reqs[0].body, R"({"Do":"squash"})");
  EXPECT_EQ(reqs[1].body, R"({"Do":"rebase"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token env-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// Every merge style the forge takes goes out as typed; the help keeps naming the usual three.
TEST_F(PRMergeTest, TakesEveryStyleOfTheForge) {
  answer("POST", "/api/v1/repos/o/n/pulls/14/merge", 200, "{}");
  // These go into the request unchanged, so the spelling here must be the one the forge expects.
  const std::vector<std::string> styles = {
      "merge", "rebase", "rebase-merge", "squash", "fast-forward-only", "manually-merged"};
  for (const auto& style : styles) {
    auto r = run({"pr", "merge", "14", "--repo", "o/n", "--style", style});
    ASSERT_TRUE(r.status) << style << ": " << r.error();
  }
  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), styles.size());
  // Requests are recorded in the order they were sent, so entry i belongs to style i.
  for (size_t i = 0; i < styles.size(); ++i) {
    EXPECT_EQ(reqs[i].body, R"({"Do":")" + styles[i] + R"("})");
  }
  auto help = run({"pr", "merge", "--help"});
  EXPECT_NE(help.out.find("merge style: merge, squash, rebase (default \"squash\")"),
            std::string::npos)
      << help.out;
}

TEST_F(PRMergeTest, Failures) {
  EXPECT_EQ(run({"pr", "merge", "x1"}).error(), "PR number must be a positive integer, got \"x1\"");
  EXPECT_EQ(run({"pr", "merge"}).error(), "accepts 1 arg(s), received 0");
  {
    // The inner block limits how long the token is missing; the 405 case below needs it back to
    // reach the forge.
    testing::EnvGuard token{{"FORGEJO_TOKEN", std::nullopt}};
    EXPECT_EQ(run({"pr", "merge", "12", "--repo", "o/n"}).error(),
              "no Forgejo token found; set FORGEJO_TOKEN, run 'varno forgejo provision --save', "
              "or configure tea");
  }
  EXPECT_EQ(forge_->requestCount(), 0u);
  answer("POST", "/api/v1/repos/o/n/pulls/12/merge", 405, " Method Not Allowed \n");
  auto r = run({"pr", "merge", "12", "--repo", "o/n"});
  // The merge error names the pull request and gives the trimmed answer, whereas view and list say
  // "Forgejo returned HTTP".
  EXPECT_EQ(r.error(), "merge PR #12: HTTP 405: Method Not Allowed");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace varno::commands
