// `ci logs`, `ci workflow list` and `ci workflow run` against a fake forge on loopback (https with
// a throwaway CA) and a fake kubectl first on PATH that plays the Forgejo pod's `cat` from a
// directory and records its arguments; logs are compressed and decompressed by the real zstd.
#include "commands/ci.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/ci_workflow.hpp"
#include "commands/registrars.hpp"
#include "forgejo/ci_client.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::EnvGuard;
using testing::FakeServer;
using testing::TempDir;

// A forge that answers exact request targets (path and raw query) with scripted answers and
// "404 page not found" otherwise.
class FakeForge {
 public:
  // The handler captures this, so the object must not move once built; the fixture holds it
  // through a unique_ptr.
  explicit FakeForge(const testing::TlsFiles& tls) : srv_(tls) {
    srv_.setDefault([this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's thread while the test thread may be changing the
      // answers, so both sides take the mutex.
      std::lock_guard lk(mu_);
      // The key is the raw target, so the order of the parameters and their percent-escapes count:
      // "?limit=20&ref=..." would miss an answer stored for "?ref=...&limit=20". That makes the
      // scripted answers a check of the exact request.
      auto it = answers_.find(req.method + " " + req.target);
      if (it == answers_.end()) {
        // A request the test did not foresee gets this 404 and so shows up as an error in the
        // command's result.
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
  }
  // target: path and query exactly as the client sends them, e.g. "/api/v1/x?a=1".
  void answer(const std::string& method, const std::string& target, int status, std::string body) {
    std::lock_guard lk(mu_);
    // Assigning replaces an earlier answer to the same request, which tests use to change the
    // forge's behaviour between two runs.
    answers_[method + " " + target] = {status, std::move(body)};
  }
  void get(const std::string& target, const json::Value& body) {
    answer("GET", target, 200, body.dump());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
  FakeServer& server() { return srv_; }
  // "METHOD path?query" of every request, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) {
      // The "?" is added only when there is a query, so that the strings have the form in which
      // answers are keyed.
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

 private:
  FakeServer srv_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

// "o/r" is the repository that run() and client() pass; a path that differed from it would never
// be requested.
constexpr const char* kRuns = "/api/v1/repos/o/r/actions/runs";
constexpr const char* kTasks = "/api/v1/repos/o/r/actions/tasks";
// The default log prefix followed by the repository. The two-digit directory and the file name are
// added by the tests that need them.
constexpr const char* kLogRoot = "/data/gitea/actions_log/o/r";

// The default times lie 65 seconds apart, which is why rows built from the defaults show 1m05s.
// index_in_repo is the number users see and pass to --run; id is a separate number, for example id
// 7 with index 862.
json::Value runJSON(int64_t id, int64_t index, std::string ref, std::string title,
                    std::string status = "success", std::string event = "push",
                    std::string created = "2026-03-01T10:00:00Z",
                    std::string updated = "2026-03-01T10:01:05Z") {
  return {{"id", id},        {"index_in_repo", index}, {"prettyref", ref},
          {"title", title},  {"status", status},       {"event", event},
          {"html_url", "x"}, {"created", created},     {"updated", updated}};
}

// run_number ties a task to its run by the run's index, not by its id: the tasks of the run with
// id 7 and index 862 carry 862.
json::Value taskJSON(int64_t id, std::string name, int64_t run, std::string status = "success") {
  return {{"id", id},         {"name", name},        {"run_number", run}, {"head_branch", "main"},
          {"status", status}, {"display_title", "t"}};
}

// Runs and tasks arrive under the same key, "workflow_runs", so one helper serves both endpoints.
// The vector is turned into a JSON value explicitly so that it becomes an array, and an empty
// vector gives [] rather than null.
json::Value list(std::vector<json::Value> items) {
  return {{"workflow_runs", json::Value(std::move(items))}};
}

// Row of the run table as the column widths lay it out (ASCII cells only).
std::string runRow(int64_t index, const std::string& status, const std::string& dur,
                   const std::string& ref, const std::string& event, const std::string& title) {
  // The widths repeat those of the header below. The title is last and has no padding, so rows
  // carry no trailing spaces after it.
  return fmt::format("{:<6} {:<12} {:<9} {:<14} {:<10} {}\n", index, status, dur, ref, event,
                     title);
}

// The rule under the header has a fixed length of 100 and does not follow the width of the rows.
const std::string kRunHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                               std::string(100, '-') + "\n";
const std::string kRunsHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
const std::string kTaskHeader = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n";

// Uses the real program, so it has to run while zstd is still on PATH; tests that narrow PATH
// prepare their logs first. If the program cannot be started the expectation fails and the result
// is an empty string.
std::string zstdCompress(const std::string& text) {
  process::Command c{.program = "zstd", .args = {"-q", "-c", "-1"}};
  c.stdinData = text;
  // Complaints of zstd go straight to the test's own standard error, where they explain a failed
  // expectation.
  c.stderrMode = process::Output::kPassThrough;
  auto out = process::run(c);
  EXPECT_TRUE(out && out->exitCode == 0);
  return out ? out->stdoutText : "";
}

using testing::RunResult;

class CICommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns before forge_ is made, and the test body is then not run, so no test
    // meets a null forge_.
    if (!tls_) GTEST_SKIP() << "openssl is needed for the test CA";
    forge_ = std::make_unique<FakeForge>(*tls_);
    const char* path = std::getenv("PATH");
    // The directory with the fake kubectl comes first and hides a real one, while zstd is still
    // found on the rest of PATH. The fallback covers an environment without PATH.
    env_.set("PATH", dir_.str() + "/bin:" + (path ? path : "/usr/bin:/bin"));
    // The forge's certificate is signed by the test CA, so the client has to be told to accept
    // that CA.
    env_.set("SSL_CERT_FILE", tls_->caFile);
    env_.set("FORGEJO_TOKEN", "tok");
    // Keeps settings in the real home directory out of the token lookup; the test for a missing
    // token depends on that.
    env_.set("HOME", dir_.str() + "/home");
    writeFakeKubectl();
  }

  // The fake kubectl: records its arguments (one per line) in state/argv.<call>, then fails as
  // scripted (state/fail holds the exit code) or prints pod/<last argument> as `cat` would.
  void writeFakeKubectl() {
    // state holds what the script records and reads as its orders, and pod stands for the root of
    // the container's file system. They are separate, so no log path can hit a record.
    const std::string state = dir_.str() + "/state";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(dir_.path() / "pod");
    // The script takes the first free number for its record, so calls are numbered from 1 without
    // gaps. It writes the record before it looks at state/fail, so failing calls are recorded too.
    // The empty loop over "$@" leaves the final argument, the log path, in "last". Apart from
    // shell built-ins it runs just /bin/cat, by absolute path, so that it still works when PATH
    // holds nothing but its own directory.
    auto p = dir_.write("bin/kubectl",
                        "#!/bin/sh\n"
                        "d='" +
                            state +
                            "'\n"
                            "pod='" +
                            dir_.str() +
                            "/pod'\n"
                            "n=1\n"
                            "while [ -e \"$d/argv.$n\" ]; do n=$((n+1)); done\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv.$n\"\n"
                            "if [ -e \"$d/fail\" ]; then\n"
                            "  read code < \"$d/fail\"\n"
                            "  printf 'error: unable to upgrade connection\\n' >&2\n"
                            "  exit \"$code\"\n"
                            "fi\n"
                            "for last in \"$@\"; do :; done\n"
                            "if [ -f \"$pod$last\" ]; then exec /bin/cat \"$pod$last\"; fi\n"
                            "printf 'cat: %s: No such file or directory\\n' \"$last\" >&2\n"
                            "printf 'command terminated with exit code 1\\n' >&2\n"
                            "exit 1\n");
    // The file must be executable, or the search along PATH would not accept it as kubectl.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // Puts a log file into the fake pod, zstd-compressed unless raw.
  void putLog(int64_t taskID, const std::string& text, bool raw = false) {
    // The location comes from the function the command's code provides, so this helper alone would
    // not notice a wrong layout. The tests that spell out paths such as ".../2e/1326.log.zst" pin
    // it.
    auto path = forgejo::taskLogPath("/data/gitea/actions_log", "o/r", taskID);
    // The path begins with "/", so joining it to "pod" gives the place where the script looks:
    // pod/data/gitea/...
    dir_.write("pod" + path, raw ? text : zstdCompress(text));
  }

  // Arguments of each kubectl call, in order.
  std::vector<std::vector<std::string>> kubectlCalls() const {
    std::vector<std::vector<std::string>> calls;
    // Stops at the first missing number, which relies on the script leaving no gaps.
    for (int n = 1; std::filesystem::exists(dir_.path() / "state" / ("argv." + std::to_string(n)));
         ++n) {
      auto lines = text::split(dir_.read("state/argv." + std::to_string(n)), '\n');
      // Each argument is written with a line break after it, so the split ends in one empty piece
      // that is not an argument. Just that one is dropped: an empty argument in the middle, such
      // as the value of --container "", stays in the list.
      if (!lines.empty() && lines.back().empty()) lines.pop_back();
      calls.push_back(lines);
    }
    return calls;
  }

  RunResult run(std::vector<std::string> args, bool terminal = false) {
    // The flags go after the test's own arguments. They are not positional, so the argument counts
    // a test checks are unaffected.
    args.insert(args.end(), {"--host", forge_->host(), "--repo", "o/r"});
    return testing::runCommand({registerCILogsCommands, registerCIWorkflowCommands}, args,
                               [&](cli::Context& ctx) { ctx.stdoutIsTerminal = terminal; });
  }

  // For tests that call the client directly, without the command and the prefixes it adds to
  // errors.
  forgejo::ForgejoClient client() const { return {forge_->host(), "o/r", "tok", nullptr}; }

  // Empty when the certificates could not be made; SetUp then skips the test.
  const std::optional<testing::TlsFiles>& tls_ = testing::sharedTestCertificates();
  TempDir dir_;
  EnvGuard env_;
  // Declared last and therefore destroyed first, so the server goes away while the environment and
  // the directory are still in place.
  std::unique_ptr<FakeForge> forge_;
};

// --- ci logs: choosing runs ---------------------------------------------------------------

TEST_F(CICommandTest, NoFlagsListsThePushRunsOfMainWithTheHint) {
  // The second run lasts from 10:00:00 to 12:03:04, which gives 2h03m04s and covers a duration
  // with hours.
  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Fmain&limit=20",
              list({runJSON(7, 862, "main", "Fix the build"),
                    runJSON(6, 861, "main", "Add CI", "failure", "push", "2026-03-01T10:00:00Z",
                            "2026-03-01T12:03:04Z")}));
  auto r = run({"ci", "logs"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The first row is written out literally so that the spacing does not rest on runRow alone; the
  // second then uses the helper.
  EXPECT_EQ(r.out, kRunHeader +
                       "862    success      1m05s     main           push       Fix the build\n" +
                       runRow(861, "failure", "2h03m04s", "main", "push", "Add CI") + kRunsHint);
  auto reqs = forge_->server().requests();
  // One request is enough for the listing: the branch is not looked up first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A request without a body must not announce a content type; header() gives "" here.
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
}

TEST_F(CICommandTest, BranchFlagListsThatBranchAndSaysWhenThereAreNone) {
  // The slash in the branch name has to be escaped in the query as well, so feat/x is sent as
  // refs%2Fheads%2Ffeat%2Fx.
  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
              list({runJSON(3, 12, "feat/x", "wip")}));
  auto r = run({"ci", "logs", "--branch", "feat/x"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out,
            kRunHeader + runRow(12, "success", "1m05s", "feat/x", "push", "wip") + kRunsHint);

  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Fempty&limit=20", list({}));
  r = run({"ci", "logs", "--branch", "empty"});
  ASSERT_TRUE(r.status);
  // With no runs neither the table header nor the hint is printed, but the command still succeeds.
  EXPECT_EQ(r.out, "no runs found\n");
}

TEST_F(CICommandTest, TaskWithoutLogsListsTheRunsOfMain) {
  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Fmain&limit=20", list({}));
  // Without --logs the --task flag has no effect on what is listed: the request is the one a bare
  // "ci logs" makes, and kubectl is not started.
  auto r = run({"ci", "logs", "--task", "1326"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "no runs found\n");
  EXPECT_TRUE(kubectlCalls().empty());
}

TEST_F(CICommandTest, PullRequestListsBranchRunsThenUnseenRunsOfThePullRequest) {
  forge_->get("/api/v1/repos/o/r/pulls/42", {{"head", {{"ref", "feat/x"}}}, {"number", 42}});
  // Run 100 is in this answer and in the recent one below, and must be printed once. It keeps its
  // place among the branch's runs even though its ref is "#42".
  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
              list({runJSON(20, 105, "feat/x", "push two"), runJSON(10, 100, "#42", "both")}));
  // The recent runs, newest first: one of another PR, one already listed, two of #42 (kept in
  // this order, not re-sorted), and a push run.
  forge_->get(std::string(kRuns) + "?limit=50",
              list({runJSON(30, 110, "#43", "other pr"), runJSON(21, 104, "#42", "pr late"),
                    runJSON(10, 100, "#42", "both"), runJSON(22, 106, "#42", "pr new"),
                    runJSON(23, 107, "main", "push main")}));
  auto r = run({"ci", "logs", "--pr", "42"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The runs of the branch come first in the forge's order, 105 and 100. Then follow those recent
  // runs whose ref is "#42" and which are not listed yet, 104 and 106. Runs 110 and 107 belong to
  // another pull request and to main, so they are left out.
  EXPECT_EQ(r.out, "PR #42 \u2192 branch: feat/x\n\n" + kRunHeader +
                       runRow(105, "success", "1m05s", "feat/x", "push", "push two") +
                       runRow(100, "success", "1m05s", "#42", "push", "both") +
                       runRow(104, "success", "1m05s", "#42", "push", "pr late") +
                       runRow(106, "success", "1m05s", "#42", "push", "pr new") + kRunsHint);
  // The pull request has to be read first, because the second request needs its branch name.
  EXPECT_EQ(forge_->targets(),
            (std::vector<std::string>{
                "GET /api/v1/repos/o/r/pulls/42",
                std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
                std::string("GET ") + kRuns + "?limit=50"}));
}

TEST_F(CICommandTest, PullRequestWithBranchDoesNotReadThePullRequest) {
  forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Fb&limit=20", list({}));
  forge_->get(std::string(kRuns) + "?limit=50", list({}));
  auto r = run({"ci", "logs", "--pr", "42", "--branch", "b"});
  ASSERT_TRUE(r.status);
  // The heading names the branch from the flag, and it is printed even when there are no runs to
  // list.
  EXPECT_EQ(r.out, "PR #42 \u2192 branch: b\n\nno runs found\n");
  // Just the two run lists are requested. A lookup of the pull request would be a third request,
  // and as nothing is scripted for it, it would get a 404.
  EXPECT_EQ(forge_->targets().size(), 2u);
}

TEST_F(CICommandTest, FailuresOfTheForgeAreWrappedWithTheRawBody) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message, out;
  };
  // Nothing is answered but the pull request of the last case; every other request gets 404.
  forge_->get("/api/v1/repos/o/r/pulls/7", {{"head", {{"ref", "b"}}}});
  // The messages end in a line break because the body of the answer is kept untrimmed. In the last
  // case the pull request is found and its heading is already printed when the run list fails, so
  // the heading stays in the output.
  const Case cases[] = {
      {"pull request",
       {"ci", "logs", "--pr", "5"},
       "fetching PR: HTTP 404: 404 page not found\n",
       ""},
      {"tasks", {"ci", "logs", "--run", "3"}, "fetching tasks: HTTP 404: 404 page not found\n", ""},
      {"runs of main", {"ci", "logs"}, "fetching runs: HTTP 404: 404 page not found\n", ""},
      {"runs after the PR line",
       {"ci", "logs", "--pr", "7"},
       "fetching runs: HTTP 404: 404 page not found\n",
       "PR #7 \u2192 branch: b\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    // An ASSERT, since error() may only be read from a failed status.
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.message);
    EXPECT_EQ(r.out, c.out);
  }
  // Statuses up to 399 count as success.
  forge_->answer("GET", std::string(kRuns) + "?ref=refs%2Fheads%2Fmain&limit=20", 399,
                 R"({"workflow_runs":[]})");
  auto r = run({"ci", "logs"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "no runs found\n");
}

// --- ci logs --run ------------------------------------------------------------------------

TEST_F(CICommandTest, RunListsItsTasksUnderTheRunLine) {
  // Three tasks are fewer than the page size of 50, so no second page is asked for. Task 1300
  // belongs to run 861 and has to be filtered out by the command, since the request does not name
  // a run.
  forge_->get(std::string(kTasks) + "?limit=50&page=1",
              list({taskJSON(1327, "test", 862, "running"), taskJSON(1326, "build", 862),
                    taskJSON(1300, "lint", 861)}));
  // The heading needs a lookup of its own: tasks do not carry the run's title or its ref.
  forge_->get(std::string(kRuns) + "?run_number=862&limit=1",
              list({runJSON(7, 862, "#42", "Fix the build", "running")}));
  // Shared by the three runs below, which differ only in whether the run line comes before the
  // table.
  const std::string table = kTaskHeader +
                            "1327     running      test\n"
                            "1326     success      build\n" +
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> "
                            "--logs for one task.\n";
  auto r = run({"ci", "logs", "--run", "862"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "Run 862: running [#42] Fix the build\n\n" + table);

  // Without the run line when the run cannot be looked up.
  forge_->get(std::string(kRuns) + "?run_number=862&limit=1", list({}));
  r = run({"ci", "logs", "--run", "862"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, table);
  // A failed lookup of the run costs just its heading. The table is still printed, the status is
  // success and nothing is reported on standard error.
  forge_->answer("GET", std::string(kRuns) + "?run_number=862&limit=1", 500, "down");
  r = run({"ci", "logs", "--run", "862"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(r.err, "");
}

TEST_F(CICommandTest, RunWithoutTasksSaysSo) {
  // The page holds a task, but of run 861, so the list for run 862 is empty after filtering.
  forge_->get(std::string(kTasks) + "?limit=50&page=1", list({taskJSON(1, "build", 861)}));
  auto r = run({"ci", "logs", "--run", "862", "--logs"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "no tasks found for run 862\n");
  // A negative number is not refused; it simply matches no task. Written with "=", the value
  // cannot be mistaken for another flag.
  r = run({"ci", "logs", "--run=-4"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "no tasks found for run -4\n");
}

TEST_F(CICommandTest, RunLogsPrintsEachTaskAndCarriesOnPastAMissingLog) {
  forge_->get(std::string(kTasks) + "?limit=50&page=1",
              list({taskJSON(1328, "deploy", 862), taskJSON(1327, "test", 862, "failure"),
                    taskJSON(1326, "build", 862)}));
  // Task 1327 gets no log on purpose, so the command meets a failure between two logs that work.
  putLog(1328, "deploying\n");
  putLog(1326, "compiling\nok");  // no final line break: the command adds one
  ::testing::internal::CaptureStderr();
  auto r = run({"ci", "logs", "--run", "862", "--logs"});
  // The capture works on the process's standard error, so it catches what kubectl writes there.
  // What the command itself reports goes to the context's stream and ends up in r.err instead.
  std::string childErr = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.status) << r.status.error().message();
  // A line break is added after each log that was printed, whether or not the log ends in one.
  // "deploying\n" is therefore followed by an empty line, while "compiling\nok" just gets its last
  // line finished. The heading of the failed task has nothing under it.
  EXPECT_EQ(r.out,
            "=== Task 1328: deploy [success] ===\n"
            "deploying\n\n"
            "=== Task 1327: test [failure] ===\n"
            "=== Task 1326: build [success] ===\n"
            "compiling\nok\n");
  // The failure of one task becomes an indented note, while the command as a whole succeeds. 1327
  // is 5 * 256 + 47, and 47 is 2f in hexadecimal, hence the directory.
  EXPECT_EQ(r.err, "  error fetching logs: kubectl exec cat " + std::string(kLogRoot) +
                       "/2f/1327.log.zst: exit status 1\n");
  // kubectl's own complaint reaches our standard error as it wrote it.
  EXPECT_EQ(childErr, "cat: " + std::string(kLogRoot) +
                          "/2f/1327.log.zst: No such file or directory\n"
                          "command terminated with exit code 1\n");
  // One call for each task, including the one that failed and the one after it.
  EXPECT_EQ(kubectlCalls().size(), 3u);
  // The run is not looked up when logs are printed.
  for (const auto& t : forge_->targets()) EXPECT_EQ(t.find("run_number"), std::string::npos);
}

// --- ci logs --task --logs ----------------------------------------------------------------

TEST_F(CICommandTest, TaskLogsRunKubectlOnTheLogPathAndPrintTheTextAsItIs) {
  putLog(1326, "line one\nline two");
  auto r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  // For a single task nothing is added, not even a final line break, unlike the listing of a whole
  // run.
  EXPECT_EQ(r.out, "line one\nline two");
  // Pins the complete command line with its default namespace, deployment and container. The log's
  // directory is the low byte of the task number in hexadecimal: 1326 is 5 * 256 + 46, and 46 is
  // 2e.
  EXPECT_EQ(kubectlCalls(), (std::vector<std::vector<std::string>>{
                                {"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--",
                                 "cat", "/data/gitea/actions_log/o/r/2e/1326.log.zst"}}));
  // The forge is not asked at all: the path follows from the task number and the repository.
  EXPECT_EQ(forge_->server().requestCount(), 0u);
}

TEST_F(CICommandTest, TaskLogsTakeThePodFlagsAndJoinThePrefixWithOneSlash) {
  struct Case {
    std::string prefix, path;
  };
  const Case cases[] = {
      {"/logs", "/logs/o/r/05/5.log.zst"},
      {"/logs/", "/logs/o/r/05/5.log.zst"},
      {"/logs//", "/logs/o/r/05/5.log.zst"},
      {"/", "/o/r/05/5.log.zst"},
  };
  // The cases share one directory, so the records of kubectl pile up and the number of calls has
  // to grow by one with each case.
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ::testing::internal::CaptureStderr();
    // The empty --container is passed on as an empty argument instead of being dropped, as the
    // expected argument list below shows.
    auto r = run({"ci", "logs", "--task", "5", "--logs", "--namespace", "prod", "--deployment",
                  "git", "--container", "", "--log-prefix", c.prefix});
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "cat: " + c.path + ": No such file or directory\ncommand terminated with exit code 1\n");
    // With a single task the missing log fails the command, while the run listing above carries
    // on.
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "kubectl exec cat " + c.path + ": exit status 1");
    auto calls = kubectlCalls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(++call));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"exec", "-n", "prod", "deployment/git", "-c",
                                                      "", "--", "cat", c.path}));
  }
  // The two ends of the low byte: 256 wraps round to 00 and 255 gives ff. The directory always
  // needs two digits, as with 05 above.
  EXPECT_EQ(forgejo::taskLogPath("/p", "o/r", 256), "/p/o/r/00/256.log.zst");
  EXPECT_EQ(forgejo::taskLogPath("/p", "o/r", 255), "/p/o/r/ff/255.log.zst");
}

TEST_F(CICommandTest, KubectlAndZstdFailuresCarryTheirMessages) {
  const std::string path = std::string(kLogRoot) + "/2e/1326.log.zst";
  // kubectl fails with its own exit code; its message goes to standard error.
  dir_.write("state/fail", "3\n");
  ::testing::internal::CaptureStderr();
  // The exit code 3 set above must appear in the message, which shows that it is taken from
  // kubectl and not fixed at 1.
  auto r = run({"ci", "logs", "--task", "1326", "--logs"});
  std::string childErr = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "kubectl exec cat " + path + ": exit status 3");
  EXPECT_EQ(childErr, "error: unable to upgrade connection\n");
  EXPECT_EQ(r.out, "");
  // The script fails for as long as this file exists, so it has to go before the next case.
  std::filesystem::remove(dir_.path() / "state/fail");

  // What kubectl printed is not zstd data.
  putLog(1326, "plain text, not compressed", true);
  // kubectl succeeds here, so the failure has to be put down to zstd, and nothing reaches the
  // output.
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "zstd decompress: exit status 1");
  EXPECT_EQ(r.out, "");

  // Neither program on PATH.
  env_.set("PATH", dir_.str() + "/nothing-here");
  // With both programs missing, the error names kubectl.
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "kubectl exec cat " + path + ": exec: \"kubectl\": executable file not found in $PATH");
  // kubectl found, zstd not.
  env_.set("PATH", dir_.str() + "/bin");
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "zstd decompress: exec: \"zstd\": executable file not found in $PATH");
}

TEST_F(CICommandTest, TwentyMebibyteLogPassesThroughBothPipes) {
  // Random hex compresses to about half, so both the bytes fed to zstd and what it prints are
  // far larger than a pipe's buffer.
  std::mt19937_64 rng(12);
  std::string log;
  log.reserve(20u << 20);
  while (log.size() < (20u << 20)) log += fmt::format("{:016x}{:016x}\n", rng(), rng());
  putLog(4242, log);
  // The command runs on a second thread so that this one can notice when it hangs. Two processes
  // joined by pipes block for good if one side fills its pipe while nobody reads the other.
  auto done = std::async(std::launch::async, [&] {
    return run({"ci", "logs", "--task", "4242", "--logs"});
  });
  if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "ci logs did not finish: the pipes are stuck";
    // A future from std::async waits in its destructor for the thread to end. Returning from the
    // test would therefore hang as well, and ending the process is the way out.
    std::_Exit(1);  // the stuck run cannot be abandoned safely
  }
  auto r = done.get();
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The sizes are compared first because they give a short, readable message when bytes are
  // missing.
  EXPECT_EQ(r.out.size(), log.size());
  // Written as a plain truth test, since EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(r.out == log);
}

TEST_F(CICommandTest, StreamedLogFailuresNameTheProgramThatFailedAndHow) {
  const std::string path = std::string(kLogRoot) + "/2e/1326.log.zst";
  // Megabytes that are not zstd data: zstd stops reading at once, kubectl's pipe breaks, and the
  // failure to report is zstd's.
  std::string junk;
  while (junk.size() < (8u << 20)) junk += "not zstd data, only text that goes on and on\n";
  // Stored raw, so zstd rejects it at the start. At 8 MiB it does not fit into a pipe, so kubectl
  // is still writing when its reader goes away.
  putLog(1326, junk, true);
  auto r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_FALSE(r.status);
  // Both programs may fail here, but a kubectl cut off by its reader is a consequence; the message
  // has to name the cause.
  EXPECT_EQ(r.status.error().message(), "zstd decompress: exit status 1");
  EXPECT_EQ(r.out, "");

  // A kubectl killed by a signal says so instead of an exit status of 128 and more.
  auto p = dir_.write("bin/kubectl", "#!/bin/sh\nkill -KILL $$\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  // The script kills its own shell with $$, so the process the command started ends by a signal
  // and has no exit code of its own.
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "kubectl exec cat " + path + ": killed by signal 9");
}

// --- what reaches the terminal --------------------------------------------------------------

TEST_F(CICommandTest, ForgeTextIsEscapedOnATerminalButLogsKeepTheirColours) {
  // The name holds a terminal control sequence: ESC ] 0 ; sets the window title and the byte 0x07
  // ends it. Printed raw, a task name could change the user's terminal.
  forge_->get(std::string(kTasks) + "?limit=50&page=1",
              list({taskJSON(9, "build\x1b]0;owned\x07", 862, "ok")}));
  putLog(9, "\x1b[31mred\x1b[0m");
  auto r = run({"ci", "logs", "--run", "862", "--logs"}, true);
  ASSERT_TRUE(r.status);
  // The name appears with its control bytes spelled out as \x1b and \x07. The log below it keeps
  // its real escape bytes, so its colours still work.
  EXPECT_EQ(r.out, "=== Task 9: build\\x1b]0;owned\\x07 [ok] ===\n\x1b[31mred\x1b[0m\n");

  r = run({"ci", "logs", "--task", "9", "--logs"}, true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "\x1b[31mred\x1b[0m");

  // To a pipe everything is written as it came.
  r = run({"ci", "logs", "--run", "862", "--logs"});
  // Without a terminal the name keeps its control bytes too, so a program reading the output gets
  // the forge's text unchanged.
  EXPECT_EQ(r.out, "=== Task 9: build\x1b]0;owned\x07 [ok] ===\n\x1b[31mred\x1b[0m\n");
}

TEST_F(CICommandTest, RunTableShortensRefsAndTitlesOnCharacterBoundaries) {
  struct Case {
    std::string name, ref, title, row;
  };
  // Exactly at the limit for titles, which is 40 bytes. One byte more and the cell is cut to at
  // most 39 bytes plus the ellipsis.
  const std::string t40(40, 't');
  const std::string e = "\u00e9";  // two bytes
  // Limits are counted in bytes but padding in characters. A ref over 14 bytes is cut at byte 13.
  // Twelve "r" and a two-byte character end at byte 14, so the cut falls inside the character and
  // it is dropped whole, which leaves 12 plus the ellipsis and one space of padding. With eleven
  // "r" the character ends exactly at byte 13 and is kept. An arrow and an accented letter are 5
  // bytes but 2 characters, and so get 12 spaces.
  const Case cases[] = {
      {"14-byte ref and 40-byte title whole", "refs-14-bytes!", t40,
       "1      success      1m05s     refs-14-bytes! push       " + t40 + "\n"},
      {"15-byte ref and 41-byte title cut", "refs-15-bytes!!", t40 + "u",
       "1      success      1m05s     refs-15-bytes\u2026 push       " + std::string(39, 't') +
           "\u2026\n"},
      {"two-byte character across the cut", std::string(12, 'r') + e + "x",
       std::string(38, 't') + e + "x",
       // 12 bytes of the ref fit before the cut at 13, so the cell is 13 characters and pads.
       "1      success      1m05s     " + std::string(12, 'r') + "\u2026  push       " +
           std::string(38, 't') + "\u2026\n"},
      {"two-byte character ending at the cut", std::string(11, 'r') + e + "xy",
       std::string(37, 't') + e + "xy",
       "1      success      1m05s     " + std::string(11, 'r') + e + "\u2026  push       " +
           std::string(37, 't') + e + "\u2026\n"},
      {"multi-byte text under the limit pads by characters", "\u2192" + e, "short",
       "1      success      1m05s     \u2192" + e + std::string(12, ' ') + " push       short\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the previous case, as all cases use the same request.
    forge_->get(std::string(kRuns) + "?ref=refs%2Fheads%2Fmain&limit=20",
                list({runJSON(1, 1, c.ref, c.title)}));
    auto r = run({"ci", "logs"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, kRunHeader + c.row + kRunsHint);
  }
}

TEST(CIDuration, RoundsToWholeSecondsAndShowsHoursMinutesSeconds) {
  struct Case {
    std::string created, updated, want;
  };
  // The difference is rounded to whole seconds before it is split: 59.5 s becomes 60 and shows as
  // 1m00s, and 59.4 s, from 00.7 to 01:00.1, shows as 59s. Hours are not turned into days. Equal
  // times, a negative result after rounding, a missing time and the year-1 zero time give "-",
  // whereas a difference of 0.4 s is shown as 0s.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:01:05Z", "1m05s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T12:03:04Z", "2h03m04s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:42Z", "42s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.4Z", "0s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.5Z", "1s"},
      {"2026-03-01T10:00:00.7Z", "2026-03-01T10:01:00.1Z", "59s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:59.5Z", "1m00s"},
      {"2026-03-01T10:00:00Z", "2026-03-02T10:00:00Z", "24h00m00s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", "-"},
      {"2026-03-01T10:00:05Z", "2026-03-01T10:00:00Z", "-"},
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00Z", "-"},   // −0.5 s rounds to −1 s
      {"2026-03-01T10:00:00.4Z", "2026-03-01T10:00:00Z", "0s"},  // −0.4 s rounds to 0 s
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:30Z", "30s"},
      {"", "2026-03-01T10:00:00Z", "-"},
      {"2026-03-01T10:00:00Z", "", "-"},
      {"0001-01-01T00:00:00Z", "2026-03-01T10:00:00Z", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created + " .. " + c.updated);
    json::Value run = {{"id", 1}};
    // An empty string in the table means that the key is left out, not that an empty time is sent.
    if (!c.created.empty()) run["created"] = c.created;
    if (!c.updated.empty()) run["updated"] = c.updated;
    // The run is passed through the decoder as text, so the parsing of fractions and offsets is
    // part of what is tested: 12:00:00+02:00 and 10:00:30Z lie 30 seconds apart.
    auto runs =
        forgejo::decodeRuns(json::Value{{"workflow_runs", json::Value::array({run})}}.dump());
    ASSERT_TRUE(runs) << runs.error().message();
    EXPECT_EQ(forgejo::duration(runs->at(0)), c.want);
  }
}

// Lenient means that the case of keys does not matter, unknown keys are skipped and a null or
// absent list is empty. Wrong types are still errors: an array in place of the object, a string as
// id, or text that is not a time.
TEST(CIDecoding, ReadsTheListsLeniently) {
  auto runs = forgejo::decodeRuns(
      R"({"Workflow_Runs":[{"ID":5,"index_in_repo":9,"prettyref":"main","extra":[1]}],"total":1})");
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).id, 5);
  EXPECT_EQ(runs->at(0).indexInRepo, 9);
  EXPECT_EQ(forgejo::decodeRuns(R"({"workflow_runs":null})").value().size(), 0u);
  EXPECT_EQ(forgejo::decodeTasks(R"({})").value().size(), 0u);
  EXPECT_FALSE(forgejo::decodeRuns(R"([])"));
  EXPECT_FALSE(forgejo::decodeTasks(R"({"workflow_runs":[{"id":"7"}]})"));
  EXPECT_FALSE(forgejo::decodeRuns(R"({"workflow_runs":[{"created":"yesterday"}]})"));
}

// --- task paging --------------------------------------------------------------------------

TEST_F(CICommandTest, TaskPagingStopsOnEmptyShortOrFarPagesAndAfterTen) {
  // Each page: the run numbers of its tasks (ids are assigned downwards), newest first.
  auto page = [](std::vector<std::pair<int64_t, int>> runs) {
    // Expands pairs of run number and count into one entry per task: {901, 10}, {900, 5}, {850,
    // 35} makes a full page of 50.
    std::vector<int64_t> out;
    for (auto [run, n] : runs) out.insert(out.end(), n, run);
    return out;
  };
  // served is the number of pages that should be requested, and kept the number of tasks of the
  // wanted run on those pages.
  struct Case {
    std::string name;
    int64_t run;
    std::vector<std::vector<int64_t>> pages;
    size_t served;
    size_t kept;
  };
  // For run 900 the bound is 800. A page whose last task is of run 799 ends the search, so 5 tasks
  // are kept and the third page, although full of matches, is not read. A last task of run 800
  // does not end it, and the next page brings 10 + 3 = 13. Of the eleven full pages in the last
  // case ten are read, which gives 500.
  const Case cases[] = {
      {"stops after the first page ending below R-100",
       900,
       {page({{901, 10}, {900, 5}, {850, 35}}), page({{900, 0}, {820, 40}, {799, 10}}),
        page({{900, 50}})},
       2,
       5},
      {"a page ending exactly at R-100 goes on",
       900,
       {page({{900, 10}, {800, 40}}), page({{900, 3}, {700, 1}})},
       2,
       13},
      {"a short page stops", 900, {page({{900, 49}}), page({{900, 50}})}, 1, 49},
      {"an empty page stops", 900, {page({{900, 50}}), {}, page({{900, 50}})}, 2, 50},
      {"ten pages at most", 5, std::vector<std::vector<int64_t>>(11, page({{5, 50}})), 10, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server remembers requests across cases, so they are cleared to let served count this
    // case alone.
    forge_->server().clearRequests();
    int64_t id = 100000;
    std::vector<int64_t> want;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      std::vector<json::Value> tasks;
      for (int64_t runNumber : c.pages[p]) {
        // The expected ids are gathered from the pages that should be read. Ids fall across pages
        // too, so a wrong order or a task from a later page makes the lists differ.
        if (p < c.served && runNumber == c.run) want.push_back(id);
        tasks.push_back(taskJSON(id--, "t", runNumber));
      }
      // Pages scripted by an earlier case stay answered. Reading one page too many then shows up
      // as an extra request rather than as a 404.
      forge_->get(fmt::format("{}?limit=50&page={}", kTasks, p + 1), list(tasks));
    }
    auto tasks = client().tasksForRun(c.run);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(forge_->server().requests("GET", kTasks).size(), c.served);
    std::vector<int64_t> got;
    for (const auto& t : *tasks) got.push_back(t.id);
    EXPECT_EQ(got.size(), c.kept);
    EXPECT_EQ(got, want);
  }
  // A failing page discards what was gathered.
  std::vector<json::Value> full(50, taskJSON(1, "t", 5));
  // The first page is full and matches throughout, so the client has to go on to the second, which
  // fails.
  forge_->get(std::string(kTasks) + "?limit=50&page=1", list(full));
  forge_->answer("GET", std::string(kTasks) + "?limit=50&page=2", 500, " boom \n");
  auto tasks = client().tasksForRun(5);
  ASSERT_FALSE(tasks);
  // The body keeps its spaces and its line break, and there is no "fetching tasks:" here because
  // that prefix is added above the client.
  EXPECT_EQ(tasks.error().message(), "HTTP 500:  boom \n");
}

TEST_F(CICommandTest, RunByIndexAndPullRequestBranch) {
  forge_->get(std::string(kRuns) + "?run_number=3&limit=1", list({}));
  // An empty list is a successful answer from the forge, so the client itself has to turn it into
  // an error.
  auto run = client().runByIndex(3);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "run 3 not found");
  forge_->get("/api/v1/repos/o/r/pulls/8", {{"head", {{"ref", "feat/y"}, {"sha", "abc"}}}});
  // The branch is taken from head.ref; the other keys of head are ignored.
  EXPECT_EQ(client().prBranch(8).value(), "feat/y");
}

// --- tokens and argument counts -----------------------------------------------------------

TEST_F(CICommandTest, ArgumentCountIsRefusedBeforeAnyTokenLookup) {
  // Unsets the variable. Together with the HOME set in SetUp this leaves no token to be found.
  env_.set("FORGEJO_TOKEN", std::nullopt);
  const std::string tokenError = "no token found; set FORGEJO_TOKEN or configure tea";
  auto r = run({"ci", "workflow", "run"});
  ASSERT_FALSE(r.status);
  // The count is the first thing refused: with no token available, a lookup made earlier would
  // have given the other message.
  EXPECT_EQ(r.status.error().message(), "accepts 1 arg(s), received 0");
  r = run({"ci", "workflow", "run", "a.yml", "b.yml"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "accepts 1 arg(s), received 2");
  // With the right count the token is looked up, and its absence is the error.
  for (auto args : std::vector<std::vector<std::string>>{{"ci", "workflow", "run", "a.yml"},
                                                         {"ci", "workflow", "list"},
                                                         {"ci", "logs", "--task", "1", "--logs"},
                                                         {"ci", "logs"}}) {
    // The log of a single task needs no request to the forge, yet it is refused without a token
    // like the others.
    r = run(args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), tokenError);
  }
  EXPECT_EQ(forge_->server().requestCount(), 0u);
  // Shows that the token is looked up before kubectl is started.
  EXPECT_TRUE(kubectlCalls().empty());
}

// --- ci workflow --------------------------------------------------------------------------

TEST_F(CICommandTest, WorkflowListPrintsTheTableOrSaysThereAreNone) {
  const std::string target = "/api/v1/repos/o/r/contents/.forgejo/workflows";
  // Longer than the file column, which is 40 wide. The name is neither cut nor wrapped; it pushes
  // the path to the right with one space between them.
  const std::string longName(45, 'n');
  // Entries are listed without regard to their extension, so README appears, and the second entry
  // shows that "type" may be absent.
  forge_->get(target,
              json::Value::array({
                  {{"name", "ci.yml"}, {"path", ".forgejo/workflows/ci.yml"}, {"type", "file"}},
                  {{"name", longName}, {"path", "p"}},
                  {{"name", "README"}, {"path", ".forgejo/workflows/README"}},
              }));
  auto r = run({"ci", "workflow", "list"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The path starts after 40 columns and one space: "FILE" and 37 spaces make 41, and so do
  // "ci.yml" and 35.
  EXPECT_EQ(r.out, "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" +
                       "ci.yml" + std::string(35, ' ') + ".forgejo/workflows/ci.yml\n" + longName +
                       " p\n" + "README" + std::string(35, ' ') + ".forgejo/workflows/README\n");

  forge_->get(target, json::Value::array());
  r = run({"ci", "workflow", "list"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "no workflows found\n");
}

TEST_F(CICommandTest, WorkflowListFailures) {
  const std::string target = "/api/v1/repos/o/r/contents/.forgejo/workflows";
  forge_->answer("GET", target, 500, "  internal\n");
  auto r = run({"ci", "workflow", "list"});
  ASSERT_FALSE(r.status);
  // The body's two leading spaces follow the space of the message itself, so three appear in a
  // row.
  EXPECT_EQ(r.status.error().message(), "listing workflows: HTTP 500:   internal\n");
  // A file where the directory should be: an object, not a list.
  forge_->get(target, {{"name", "workflows"}});
  r = run({"ci", "workflow", "list"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "listing workflows: json: cannot unmarshal object into value of type array");
}

TEST_F(CICommandTest, WorkflowRunDispatchesOnTheRef) {
  const std::string target = "/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches";
  // An empty 204 answer counts as success; the client must not try to read JSON from it.
  forge_->answer("POST", target, 204, "");
  auto r = run({"ci", "workflow", "run", "ci.yml"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  r = run({"ci", "workflow", "run", "ci.yml", "--ref", "feat/x"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"feat/x\"\n");

  auto reqs = forge_->server().requests("POST", target);
  ASSERT_EQ(reqs.size(), 2u);
  // The exact body shows that the default ref is main and that the name is sent as given. Here the
  // slash needs no escaping, unlike in a query.
  EXPECT_EQ(reqs[0].body, R"({"ref":"main"})");
  EXPECT_EQ(reqs[1].body, R"({"ref":"feat/x"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");

  // Replaces the 204 from above for the same request.
  forge_->answer("POST", target, 404, " not found\n");
  r = run({"ci", "workflow", "run", "ci.yml"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "dispatching workflow: HTTP 404:  not found\n");
  // The "Dispatched" line must wait for the forge's answer, so a refusal leaves the output empty.
  EXPECT_EQ(r.out, "");
}

TEST_F(CICommandTest, WorkflowRunTransportFailureIsWrapped) {
  varno::testing::RefusingPort closed;  // nothing listens there
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  // The tree is built by hand because run() would add the fake forge's --host and a --repo.
  // Without --repo the expected address carries the default repository.
  auto r = [&] {
    cli::Command root({.use = "varno", .shortHelp = "test"});
    registerCILogsCommands(root);
    registerCIWorkflowCommands(root);
    std::istringstream in;
    std::ostringstream out, err;
    cli::Context ctx{.in = &in, .out = &out, .err = &err};
    return root.execute({"ci", "workflow", "run", "ci.yml", "--host", host}, ctx);
  }();
  ASSERT_FALSE(r);
  // Only the beginning is compared, as the reason after the last colon comes from the network
  // layer and may differ between systems.
  EXPECT_TRUE(
      text::hasPrefix(r.error().message(), "dispatching workflow: POST https://" + host +
                                               "/api/v1/repos/quennelwyn/varno/actions/"
                                               "workflows/ci.yml/dispatches: cannot reach " +
                                               host + ": "))
      << r.error().message();
}

}  // namespace
}  // namespace varno::commands
