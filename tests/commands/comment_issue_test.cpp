// `varno comment` and `varno issue view` against a fake forge over HTTPS: the requests they
// send, their output byte for byte, and their failures in the order the checks happen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <streambuf>
#include <string>

#include "commands/comment.hpp"
#include "commands/fake_forge.hpp"

namespace varno::commands {
namespace {

using testing::CommandRun;

// The id 99 and the number 7 differ, so output built from the wrong one would show. The \n in the
// body are JSON escapes inside a raw string and become line breaks when the answer is decoded.
const char* const kIssue7 = R"({"id":99,"number":7,"title":"Crash on start","state":"open",
  "body":"Steps:\n1. run\n","user":{"login":"alice","id":3},
  "created_at":"2024-03-09T23:30:00+02:00","html_url":"https://forge.example/o/n/issues/7"})";

// The body brings a line break of its own and gets one more, hence the blank line at the end. The
// heading shows the day alone; comments add hours and minutes.
const char* const kIssue7Out =
    "# #7 Crash on start (open)\n\n"
    "@alice · 2024-03-09 · https://forge.example/o/n/issues/7\n\n"
    "Steps:\n1. run\n\n";

// The dates follow each timestamp's own offset, not UTC and not the local zone.
const char* const kTwoComments = R"([
  {"id":1,"body":"first","user":{"login":"bob"},"created_at":"2024-03-09T23:30:00+02:00"},
  {"id":2,"body":"second\nline","user":{"login":"carol"},"created_at":"2024-03-10T01:05:59-05:00"}
])";

// In UTC the first time would be 21:30 and the second 06:05. Seconds are cut and not rounded, so
// 01:05:59 prints 01:05. The rule stands in front of a comment, so it also parts the first one
// from the issue body.
const char* const kTwoCommentsOut =
    "\n---\n**@bob** · 2024-03-09 23:30\n\nfirst\n"
    "\n---\n**@carol** · 2024-03-10 01:05\n\nsecond\nline\n";

// The base supplies what the tests lean on: answer() scripts a route on the fake forge, run()
// executes a command line and captures its output, and forge_ records the requests. Deriving from
// it gives the comment tests a suite name of their own.
class CommentTest : public testing::ForgeTest {};

TEST_F(CommentTest, PostsTheBodyAndPrintsOnlyTheNewId) {
  // Just the positional repository has a route, so a request for other/repo would not get this
  // answer.
  answer("POST", "/api/v1/repos/owner/name/issues/7/comments", 201,
         R"({"id":4242,"body":"x","user":{"login":"me"}})");
  // The positional repository wins over --repo.
  auto r = run({"comment", "owner/name", "7", "--repo", "other/repo", "--body", "x"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, "4242\n");
  EXPECT_EQ(r.err, "");

  auto reqs = forge_->requests();
  // Has to hold before reqs[0] is read, and shows that posting takes a single request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/owner/name/issues/7/comments");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].body, R"({"body":"x"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token env-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(CommentTest, TakesTheRepositoryFromTheFlagOrTheGitRemote) {
  answer("POST", "/api/v1/repos/other/repo/issues/8/comments", 201, R"({"id":1})");
  answer("POST", "/api/v1/repos/team/inferred/issues/9/comments", 201, R"({"id":2})");
  // A single positional argument is the issue number; the repository then comes from --repo.
  auto flag = run({"comment", "8", "--repo", "other/repo", "--body", "x"});
  ASSERT_TRUE(flag.status) << flag.error();
  EXPECT_EQ(flag.out, "1\n");

  // From the part after the colon, less .git, comes team/inferred. The request still arrives at
  // the fake forge, so the host in the remote does not choose where it goes.
  useGitRepo("git@forge.example:team/inferred.git");
  auto inferred = run({"comment", "9", "--body", "x"});
  ASSERT_TRUE(inferred.status) << inferred.error();
  EXPECT_EQ(inferred.out, "2\n");
  EXPECT_EQ(forge_->requestCount(), 2u);
}

TEST_F(CommentTest, BodyFromStdinIsSentUnchanged) {
  answer("POST", "/api/v1/repos/o/n/issues/7/comments", 201, R"({"id":5})");
  // An empty --body is no conflict with --stdin; the trailing line break stays.
  auto r = run({"comment", "o/n", "7", "--stdin", "--body", ""}, "line one\n\tline two\n");
  ASSERT_TRUE(r.status) << r.error();
  // Blanks and line breaks only still make a body.
  auto blank = run({"comment", "o/n", "7", "--body", " \n"});
  ASSERT_TRUE(blank.status) << blank.error();
  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The raw string holds JSON escapes: the real line breaks and the tab must arrive encoded, and
  // the last \n shows that nothing was trimmed.
  EXPECT_EQ(reqs[0].body, R"({"body":"line one\n\tline two\n"})");
  EXPECT_EQ(reqs[1].body, R"({"body":" \n"})");
}

TEST_F(CommentTest, FailuresInTheOrderOfTheChecks) {
  // These two routes serve the calls after the table; the rows themselves must not reach them.
  answer("POST", "/api/v1/repos/o/n/issues/7/comments", 404, " not found\n");
  answer("POST", "/api/v1/repos/o/n/issues/8/comments", 201, "<html>");
  struct Case {
    std::vector<std::string> args;
    // Offered as stdin. Where it is not empty, the loop also checks that none of it was read.
    std::string in;
    std::string message;
    // Last and with a default, so that just the row about the token has to mention it.
    bool noToken = false;
  } cases[] = {
      {{"comment"}, "", "accepts between 1 and 2 arg(s), received 0"},
      {{"comment", "a", "b", "c"}, "", "accepts between 1 and 2 arg(s), received 3"},
      // Inference comes before the number is looked at.
      {{"comment", "abc", "--body", "x"},
       "",
       "--repo not set and could not infer from git remote: git remote get-url origin: exit "
       "status 128"},
      {{"comment", "o/n", "abc", "--body", "x"},
       "",
       "issue must be a positive integer, got \"abc\""},
      {{"comment", "o/n", "0", "--body", "x"}, "", "issue must be a positive integer, got \"0\""},
      {{"comment", "o/n", "--body", "x", "--", "-3"},
       "",
       "issue must be a positive integer, got \"-3\""},
      {{"comment", "o/n", "7.0", "--body", "x"},
       "",
       "issue must be a positive integer, got \"7.0\""},
      {{"comment", "o/n", "7", "--stdin", "--body", "x"},
       "unread",
       "--body and --stdin are mutually exclusive"},
      {{"comment", "o/n", "7", "--stdin"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "o/n", "7"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "o/n", "7", "--body", "x"},
       "",
       "no token found; set FORGEJO_TOKEN or configure tea",
       true},
  };
  // The rows walk down the checks: argument count, repository, issue number, body, token. A row
  // meets the checks before its own, so the message shows which one stopped it. The bare double
  // dash lets -3 through as an argument instead of a flag.
  for (const auto& c : cases) {
    // Lives for one pass, so the token is back for the next row and for the calls after the loop.
    testing::EnvGuard token;
    if (c.noToken) token.set("FORGEJO_TOKEN", std::nullopt);
    auto r = run(c.args, c.in);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(r.out, "");
    if (!c.in.empty()) {
      // The 6 bytes of "unread" must all remain, which means the conflict between the two flags is
      // found before stdin is touched.
      EXPECT_EQ(stdinLeft_, static_cast<std::streamsize>(c.in.size())) << "stdin was read";
    }
  }
  // No row got as far as a request, although issue 7 has a route.
  EXPECT_EQ(forge_->requestCount(), 0u);

  auto refused = run({"comment", "o/n", "7", "--body", "x"});
  EXPECT_EQ(refused.error(), "Forgejo returned HTTP 404: not found");
  // Status 201 is not enough: without a readable answer there is no id to print, so the command
  // fails although the forge has accepted the request.
  auto garbled = run({"comment", "o/n", "8", "--body", "x"});
  EXPECT_TRUE(garbled.error().starts_with("parsing response: ")) << garbled.error();
  EXPECT_EQ(garbled.out, "");
}

// A stdin whose read fails with EIO.
class FailingBuf : public std::streambuf {
 protected:
  // The stream buffer calls this when it has no characters left, which here is at the first read.
  int_type underflow() override {
    // errno carries the reason: the expected message ends in "input/output error" and has nothing
    // of the exception's "read failed". It has to be set before the throw leaves the function.
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }
};

TEST_F(CommentTest, UnreadableStdin) {
  FailingBuf buf;
  std::istream in(&buf);
  std::ostringstream out, err;
  // Built by hand, because run() takes stdin as a string and a string cannot fail to be read.
  cli::Context ctx{.in = &in, .out = &out, .err = &err};
  CommentOptions opts{.host = host(), .repo = "o/n", .fromStdin = true};
  // With one argument the repository comes from opts, as it does from --repo on the command line.
  auto st = commentRun(ctx, opts, {"7"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "reading stdin: read /dev/stdin: input/output error");
  EXPECT_EQ(forge_->requestCount(), 0u);
}

class IssueViewTest : public testing::ForgeTest {};

TEST_F(IssueViewTest, PrintsTheIssueAsMarkdown) {
  answer("GET", "/api/v1/repos/o/n/issues/7", 200, kIssue7);
  auto r = run({"issue", "view", "o/n", "7", "--repo", "other/repo"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, kIssue7Out);

  auto reqs = forge_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/issues/7");
  EXPECT_EQ(reqs[0].header("Authorization"), "token env-token");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // Looks in the header map itself, so a Content-Type that is present but empty fails too.
  EXPECT_FALSE(reqs[0].headers.count("Content-Type"));
}

TEST_F(IssueViewTest, CommentsFollowTheBody) {
  answer("GET", "/api/v1/repos/team/inferred/issues/7", 200, kIssue7);
  answer("GET", "/api/v1/repos/team/inferred/issues/7/comments", 200, kTwoComments);
  // The https form of a remote yields owner and name just as the ssh form does.
  useGitRepo("https://forge.example/team/inferred.git");
  auto r = run({"issue", "view", "7", "--comments"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, std::string(kIssue7Out) + kTwoCommentsOut);
  auto comments = forge_->requests("GET", "/api/v1/repos/team/inferred/issues/7/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].query, "limit=50");
  EXPECT_EQ(comments[0].header("Authorization"), "token env-token");
}

// An empty body is replaced by a placeholder, and an empty comment list adds nothing, not even a
// rule.
TEST_F(IssueViewTest, EmptyBodyAndNoComments) {
  answer("GET", "/api/v1/repos/o/n/issues/3", 200,
         R"({"number":3,"title":"t","state":"closed","body":"","user":{"login":"u"},
             "created_at":"2024-01-02T03:04:05Z","html_url":"h"})");
  answer("GET", "/api/v1/repos/o/n/issues/3/comments", 200, "[]");
  auto r = run({"issue", "view", "o/n", "3", "--comments"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, "# #3 t (closed)\n\n@u · 2024-01-02 · h\n\n_(no body)_\n");
}

TEST_F(IssueViewTest, OnlyTheFirstPageOfFiftyIsRead) {
  answer("GET", "/api/v1/repos/o/n/issues/7", 200, kIssue7);
  // A forge holding 60 comments answers a page of at most `limit`.
  forge_->on("GET", "/api/v1/repos/o/n/issues/7/comments",
             [](const httplib::Request& req, httplib::Response& res) {
               // Without a limit the handler hands over its 60 comments, so the count below shows
               // both that limit is sent and that its value is 50.
               int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 60;
               std::string body = "[";
               for (int i = 1; i <= std::min(limit, 60); ++i) {
                 // The doubled braces are fmt's escapes for literal ones: the first pass yields
                 // {"id":1,"body":"c1","user":{"login":"u"}}. These comments have no created_at
                 // and must still be rendered.
                 body += (i > 1 ? "," : "") +
                         fmt::format(R"({{"id":{},"body":"c{}","user":{{"login":"u"}}}})", i, i);
               }
               res.set_content(body + "]", "application/json");
             });
  auto r = run({"issue", "view", "o/n", "7", "--comments"});
  ASSERT_TRUE(r.status) << r.error();
  size_t rules = 0;
  // Counts comments by the rule in front of them; searching again from p + 1 moves past the match
  // just found.
  for (size_t p = r.out.find("\n---\n"); p != std::string::npos; p = r.out.find("\n---\n", p + 1))
    ++rules;
  EXPECT_EQ(rules, 50u);
  EXPECT_TRUE(r.out.ends_with("\n\nc50\n"));
  // One request for the issue and one for the comments: with 10 more on the forge, no second page
  // is fetched.
  EXPECT_EQ(forge_->requestCount(), 2u);
}

TEST_F(IssueViewTest, FailuresInTheOrderOfTheChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool noToken = false;
  } cases[] = {
      {{"issue", "view"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"issue", "view", "abc"},
       "--repo not set and could not infer from git remote: git remote get-url origin: exit "
       "status 128"},
      {{"issue", "view", "o/n", "abc"}, "issue must be a positive integer, got \"abc\""},
      {{"issue", "view", "o/n", "--", "-1"}, "issue must be a positive integer, got \"-1\""},
      {{"issue", "view", "o/n", "7"}, "no token found; set FORGEJO_TOKEN or configure tea", true},
  };
  for (const auto& c : cases) {
    testing::EnvGuard token;
    if (c.noToken) token.set("FORGEJO_TOKEN", std::nullopt);
    auto r = run(c.args);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(forge_->requestCount(), 0u);

  answer("GET", "/api/v1/repos/o/n/issues/7", 410, "\n gone \n");
  // The number arrives as a string, which is refused and not converted.
  answer("GET", "/api/v1/repos/o/n/issues/8", 200, R"({"number":"8"})");
  auto gone = run({"issue", "view", "o/n", "7"});
  EXPECT_EQ(gone.error(), "Forgejo returned HTTP 410: gone");
  auto garbled = run({"issue", "view", "o/n", "8"});
  EXPECT_TRUE(garbled.error().starts_with("parsing response: ")) << garbled.error();
  EXPECT_EQ(garbled.out, "");
}

// The issue is printed before the comments are asked for, so this failure comes with output, and
// output alone is no sign of success. The prefix in the message tells which of the two fetches
// failed.
TEST_F(IssueViewTest, AFailedCommentsFetchLeavesTheIssuePrinted) {
  answer("GET", "/api/v1/repos/o/n/issues/7", 200, kIssue7);
  answer("GET", "/api/v1/repos/o/n/issues/7/comments", 500, "boom\n");
  auto r = run({"issue", "view", "o/n", "7", "--comments"});
  EXPECT_EQ(r.error(), "fetching comments: Forgejo returned HTTP 500: boom");
  EXPECT_EQ(r.out, kIssue7Out);

  // Replaces the 500 on the same route. The array breaks off after its first brace, and the
  // failure must come before a part of the comments is printed.
  answer("GET", "/api/v1/repos/o/n/issues/7/comments", 200, "[{");
  auto garbled = run({"issue", "view", "o/n", "7", "--comments"});
  EXPECT_TRUE(garbled.error().starts_with("fetching comments: parsing response: "))
      << garbled.error();
  EXPECT_EQ(garbled.out, kIssue7Out);
}

// Text written by other people reaches a terminal with its control characters escaped, and a
// pipe or file unchanged.
TEST_F(IssueViewTest, ForgeTextCannotDriveTheTerminal) {
  answer("GET", "/api/v1/repos/o/n/issues/7", 200,
         R"({"number":7,"title":"\u001b[31mred","state":"open",
             "body":"\u001b]0;owned\u0007\u001b[2J\tkept\nline\r\u009bmore",
             "user":{"login":"ev\u001bil"},"created_at":"2024-01-02T03:04:05Z",
             "html_url":"https://f/i/7"})");
  answer("GET", "/api/v1/repos/o/n/issues/7/comments", 200,
         R"([{"body":"\u001b[1A\u001b[Kfake","user":{"login":"m\u007fx"},
              "created_at":"2024-01-02T03:04:05Z"}])");

  // The last argument says whether stdout counts as a terminal.
  auto tty = run({"issue", "view", "o/n", "7", "--comments"}, "", true);
  ASSERT_TRUE(tty.status) << tty.error();
  EXPECT_EQ(tty.out,
            "# #7 \\x1b[31mred (open)\n\n"
            "@ev\\x1bil · 2024-01-02 · https://f/i/7\n\n"
            "\\x1b]0;owned\\x07\\x1b[2J\tkept\nline\\r\\u009bmore\n"
            "\n---\n**@m\\x7fx** · 2024-01-02 03:04\n\n\\x1b[1A\\x1b[Kfake\n");

  auto pipe = run({"issue", "view", "o/n", "7", "--comments"}, "", false);
  ASSERT_TRUE(pipe.status) << pipe.error();
  // The pair \xc2\x9b is the UTF-8 form of U+009B, so these are the decoded bytes with nothing
  // changed.
  EXPECT_EQ(pipe.out,
            "# #7 \x1b[31mred (open)\n\n"
            "@ev\x1bil · 2024-01-02 · https://f/i/7\n\n"
            "\x1b]0;owned\x07\x1b[2J\tkept\nline\r\xc2\x9bmore\n"
            "\n---\n**@m\x7fx** · 2024-01-02 03:04\n\n\x1b[1A\x1b[Kfake\n");
}

}  // namespace
}  // namespace varno::commands
