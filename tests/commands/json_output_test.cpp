// --json and --jq on the Forgejo, CI, code-search, Matrix and provisioning commands: one row per
// command through the stub transport (the wire is the other tests' business), with the values
// and the writer's bytes checked where they matter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/registrars.hpp"
#include "support/fake_kubectl.hpp"
#include "support/json_interface.hpp"
#include "support/run_command.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::JsonInterface;
using testing::RunResult;
using Doc = nlohmann::ordered_json;

// Registers canned answers by method and full URL, runs commands on them through a stub transport
// and checks what --json and --jq print. A test describes one command to check(): its arguments,
// its fields, two of them, and a jq filter with the expected output. check() passes this to a
// shared helper and returns JSON text, which the test searches raw for escapes and parses for
// values. The stub's request log grows over a whole test, so later counts are compared with one
// taken just before. Matrix provisioning works through a fake kubectl and calls the helper
// directly.
constexpr const char* kAPI = "https://forge.test/api/v1/repos/o/r";

class CommandsJson : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FORGEJO_TOKEN", "tok");
    env_.set("SOURCEBOT_TOKEN", "sb");
    env_.set("MATRIX_TOKEN", "mx");
    env_.set("HOME", dir_.str());
    env_.set("VARNO_CREDENTIALS_PATH", (dir_.path() / "credentials.json").string());
    // A POSIX zone with offset zero, so that printed times do not depend on the machine's own
    // zone.
    env_.set("TZ", "UTC0");
  }

  // Every call registers all eight families, so a test can name a command from any of them. The
  // callback hands the fixture's stub to the context, which makes the requests of all runs land in
  // one log.
  RunResult run(const std::vector<std::string>& args) {
    return testing::runCommand(
        {registerCILogsCommands, registerCIWorkflowCommands, registerCodesearchCommands,
         registerForgejoProvisionCommands, registerIssueCommands, registerMatrixMessageCommands,
         registerMatrixProvisionCommands, registerPRCommands},
        args, [this](cli::Context& ctx) { ctx.transport = stub_; });
  }
  // The request count is passed as a function and not as a number, because the helper has to read
  // it at moments of its own choosing, between runs.
  std::string check(const JsonInterface& c) {
    return testing::expectJsonInterface(
        c, [this](const std::vector<std::string>& a) { return run(a); },
        [this] { return stub_->requests().size(); });
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  // Googletest builds a new fixture for each test, so every test starts with no answers and an
  // empty log.
  std::shared_ptr<testing::StubTransport> stub_ = std::make_shared<testing::StubTransport>();
};

// Titles with what the writer escapes, and a byte that is not UTF-8.
const std::string kIssue =
    R"({"number":5,"title":"<b>bold</b> \u0026 \u2028","state":"open","body":"text",)"
    R"("user":{"login":"ann"},"created_at":"2024-03-09T23:30:00+02:00",)"
    R"("html_url":"https://forge.test/o/r/issues/5"})";
// Serves the issue view and the pull request view alike, since both fetch comments from a path
// under /issues. The nested user.login has to come out as a flat "author".
const std::string kComments =
    R"([{"id":9,"body":"first","user":{"login":"bob"},"created_at":"2024-03-10T08:00:00Z"}])";

// Title and head go into the JSON as they are, without escaping: a quote or a backslash in them
// would have to be escaped by the caller. A raw byte passes through too, which the pull request
// test uses to send one that is not UTF-8. Doubled braces are fmt's way to write a single one.
std::string pull(int64_t n, const std::string& title, const std::string& head) {
  return fmt::format(
      R"({{"number":{},"title":"{}","state":"open","body":"","user":{{"login":"varno-slot-1-bot"}},)"
      R"("head":{{"ref":"{}"}},"base":{{"ref":"main"}},"created_at":"2024-03-09T23:30:00Z",)"
      R"("html_url":"https://forge.test/o/r/pulls/{}"}})",
      n, title, head, n);
}

TEST_F(CommandsJson, IssueView) {
  stub_->on("GET", std::string(kAPI) + "/issues/5", 200, kIssue);
  stub_->on("GET", std::string(kAPI) + "/issues/5/comments?limit=50", 200, kComments);
  auto out = check(
      {.args = {"issue", "view", "--host", "forge.test", "--repo", "o/r", "5"},
       .fields = {"number", "title", "state", "author", "body", "created_at", "url", "comments"},
       .two = {"url", "number"},
       .jq = ".comments[] | select(.id == 9) | .author",
       .jqOut = "bob\n"});
  // The program's escapes, whatever the forge wrote.
  EXPECT_NE(out.find(R"("title":"\u003cb\u003ebold\u003c/b\u003e \u0026 \u2028")"),
            std::string::npos)
      << out;
  // Parsing undoes the escapes, which is why the title was searched for in the raw text first.
  auto doc = Doc::parse(out);
  // The forge's own offset is kept; the time is not converted to the zone set in TZ.
  EXPECT_EQ(doc["created_at"], "2024-03-09T23:30:00+02:00");
  EXPECT_EQ(
      doc["comments"][0],
      Doc::parse(R"({"id":9,"author":"bob","body":"first","created_at":"2024-03-10T08:00:00Z"})"));

  // The comments cost a request only when asked for.
  size_t before = stub_->requests().size();
  auto r = run({"issue", "view", "--host", "forge.test", "--repo", "o/r", "5", "--json", "title"});
  ASSERT_TRUE(r.status) << r.message();
  // Compared with the count before, since check() has already sent requests through this stub.
  // Fetching the comments as well would make it two more.
  EXPECT_EQ(stub_->requests().size(), before + 1);
}

TEST_F(CommandsJson, PullRequests) {
  // A byte of the forge's that is not UTF-8 is read as U+FFFD.
  stub_->on("GET", std::string(kAPI) + "/pulls?state=open&limit=20", 200,
            "[" + pull(12, "fix \xff", "feat/x") + "," + pull(13, "docs", "docs") + "]");
  const std::vector<std::string> prFields{"number", "title",       "state",
                                          "author", "head_branch", "base_branch",
                                          "body",   "created_at",  "url"};
  auto list = check({.args = {"pr", "list", "--host", "forge.test", "--repo", "o/r"},
                     .fields = prFields,
                     .two = {"head_branch", "number"},
                     .jq = ".[] | select(.head_branch == \"feat/x\") | .number",
                     .jqOut = "12\n"});
  // The three bytes are U+FFFD in UTF-8, standing for the single byte 0xff in the forge's answer.
  // It is printed as a character, not as an escape.
  EXPECT_NE(list.find("\"title\":\"fix \xef\xbf\xbd\""), std::string::npos) << list;
  // An empty body stays an empty string and does not become null.
  EXPECT_EQ(Doc::parse(list)[1]["body"], "");

  stub_->on("GET", std::string(kAPI) + "/pulls/12", 200, pull(12, "fix", "feat/x"));
  stub_->on("GET", std::string(kAPI) + "/issues/12/comments?limit=50", 200, kComments);
  // A copy, because the create command further down is checked against the fields without
  // "comments".
  std::vector<std::string> viewFields = prFields;
  viewFields.push_back("comments");
  check({.args = {"pr", "view", "--host", "forge.test", "--repo", "o/r", "12"},
         .fields = viewFields,
         .two = {"comments", "title"},
         .jq = ".comments | length",
         .jqOut = "1\n"});

  stub_->on("POST", std::string(kAPI) + "/pulls", 201, pull(14, "new", "h"));
  auto created = check({.args = {"pr", "create", "--host", "forge.test", "--repo", "o/r", "--title",
                                 "new", "--head", "h"},
                        .fields = prFields,
                        .two = {"url", "number"},
                        .jq = ".url",
                        .jqOut = "https://forge.test/o/r/pulls/14\n"});
  // No author was given on the command line: the printed fields come from the forge's answer to
  // the POST.
  EXPECT_EQ(Doc::parse(created)["author"], "varno-slot-1-bot");
}

TEST_F(CommandsJson, CILogsRunsAndTasksAndWorkflows) {
  // The command line names no branch, so this URL also fixes the defaults: branch main, sent as a
  // full ref with its slashes encoded, and 20 runs.
  stub_->on("GET", std::string(kAPI) + "/actions/runs?ref=refs%2Fheads%2Fmain&limit=20", 200,
            R"({"workflow_runs":[
                {"id":7,"index_in_repo":862,"prettyref":"main","title":"Fix","status":"success",
                 "event":"push","html_url":"https://forge.test/r/862",
                 "created":"2026-03-01T10:00:00Z","updated":"2026-03-01T10:01:05Z"},
                {"id":6,"index_in_repo":861,"prettyref":"main","title":"Add","status":"failure",
                 "event":"push"}]})");
  // The forge's names are mapped to the program's: index_in_repo to index, prettyref to ref,
  // created to created_at. The filter prints 861, the failed run's index, and not its id 6.
  auto runs = check({.args = {"ci", "logs", "--host", "forge.test", "--repo", "o/r"},
                     .fields = {"id", "index", "status", "event", "ref", "title", "url",
                                "created_at", "updated_at"},
                     .two = {"status", "index"},
                     .jq = ".[] | select(.status == \"failure\") | .index",
                     .jqOut = "861\n"});
  auto doc = Doc::parse(runs);
  EXPECT_EQ(doc[0]["updated_at"], "2026-03-01T10:01:05Z");
  // The second run came without html_url, created and updated; an absent value reads as null, not
  // as an empty string.
  EXPECT_EQ(doc[1]["url"], nullptr);
  EXPECT_EQ(doc[1]["created_at"], nullptr);

  stub_->on("GET", std::string(kAPI) + "/actions/tasks?limit=50&page=1", 200,
            R"({"workflow_runs":[
                {"id":1326,"name":"build","run_number":862,"head_branch":"main",
                 "status":"failure","display_title":"Fix"},
                {"id":1325,"name":"lint","run_number":862,"head_branch":"main",
                 "status":"success","display_title":"Fix"},
                {"id":1300,"name":"old","run_number":850,"head_branch":"main",
                 "status":"success","display_title":"Old"}]})");
  // The 862 is matched with run_number, not with an id. Tasks 1326 and 1325 belong to that run,
  // and of these 1326 is the failed one.
  check({.args = {"ci", "logs", "--host", "forge.test", "--repo", "o/r", "--run", "862"},
         .fields = {"id", "name", "status", "run_number", "head_branch", "display_title"},
         .two = {"name", "id"},
         .jq = ".[] | select(.status == \"failure\") | .id",
         .jqOut = "1326\n"});

  // A log is text.
  size_t before = stub_->requests().size();
  auto logs = run({"ci", "logs", "--host", "forge.test", "--repo", "o/r", "--task", "1326",
                   "--logs", "--json", "id"});
  EXPECT_EQ(logs.message(),
            "--json lists runs or tasks; a log is text: leave out --logs or --json");
  // The clash of flags is found before anything is fetched, so the count has not moved.
  EXPECT_EQ(stub_->requests().size(), before);

  stub_->on("GET", std::string(kAPI) + "/contents/.forgejo/workflows", 200,
            R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
                {"name":"nightly.yml","path":".forgejo/workflows/nightly.yml","type":"file"}])");
  check({.args = {"ci", "workflow", "list", "--host", "forge.test", "--repo", "o/r"},
         .fields = {"name", "path"},
         .two = {"path", "name"},
         .jq = ".[1].path",
         .jqOut = ".forgejo/workflows/nightly.yml\n"});
}

TEST_F(CommandsJson, Codesearch) {
  stub_->on("GET", "https://sb.test/api/repos", 200,
            R"([{"repoId":7,"repoName":"forge.test/varno/varno","repoDisplayName":"varno/varno",
                 "codeHostType":"gitea","webUrl":"https://forge.test/varno/varno",
                 "indexedAt":"2026-03-01T10:00:00Z"},
                {"repoId":3,"repoName":"forge.test/x/y","webUrl":""}])");
  // The filter joins the names of both repositories into one line, so a lost row or a changed
  // order would show.
  auto repos =
      check({.args = {"codesearch", "--host", "sb.test", "repos"},
             .fields = {"id", "name", "display_name", "code_host_type", "url", "indexed_at"},
             .two = {"url", "id"},
             .jq = "map(.name) | join(\" \")",
             .jqOut = "forge.test/varno/varno forge.test/x/y\n"});
  // An empty webUrl is turned into null, unlike the empty body of a pull request, which stays as
  // it is.
  EXPECT_EQ(Doc::parse(repos)[1]["url"], nullptr);

  stub_->on("POST", "https://sb.test/api/search", 200, R"({
    "files":[{"fileName":{"text":"src/a.cpp"},"repository":"varno/varno","language":"C++",
              "webUrl":"https://forge.test/a.cpp","branches":["main"],
              "chunks":[{"content":"// <one>\nStatus f();\n","contentStart":{"lineNumber":40},
                         "matchRanges":[{"start":{"lineNumber":41}}]}]},
             {"fileName":{"text":"docs/NOTES"},"repository":"varno/notes","language":"",
              "webUrl":"","chunks":[]}],
    "isSearchExhaustive":false,
    "stats":{"totalMatchCount":37,"actualMatchCount":4,"fileCount":12,"duration":1999999}})");
  // The second file has an empty language, which has to come out as null for the filter to pick it
  // and print its path.
  auto search =
      check({.args = {"codesearch", "--host", "sb.test", "search", "f"},
             .fields = {"files", "match_count", "file_count", "exhaustive", "duration_ms"},
             .two = {"exhaustive", "files"},
             .jq = ".files[] | select(.language == null) | .path",
             .jqOut = "docs/NOTES\n"});
  auto doc = Doc::parse(search);
  // Taken from totalMatchCount, 37, and not from actualMatchCount, 4.
  EXPECT_EQ(doc["match_count"], 37);
  // The duration is divided by a million and cut off, not rounded: 1999999 gives 1, not 2.
  EXPECT_EQ(doc["duration_ms"], 1);
  EXPECT_EQ(doc["files"][0],
            Doc::parse(R"({"path":"src/a.cpp","repository":"varno/varno","language":"C++",
                           "url":"https://forge.test/a.cpp","branches":["main"],
                           "chunks":[{"start_line":40,"match_lines":[41],
                                      "content":"// <one>\nStatus f();\n"}]})"));
  EXPECT_NE(search.find(R"("content":"// \u003cone\u003e\nStatus f();\n")"), std::string::npos)
      << search;
}

TEST_F(CommandsJson, MatrixRead) {
  // The "!" of the room is sent as %21 while the colon stays. dir=b asks for the newest message
  // first, so the command has to reverse the list before printing.
  stub_->on("GET", "https://mx.test/_matrix/client/v3/rooms/%21r:x/messages?dir=b&limit=50", 200,
            R"({"chunk":[
              {"type":"m.room.message","sender":"@bob:x","origin_server_ts":1700000060999,
               "content":{"msgtype":"m.text","body":"second"}},
              {"type":"m.room.message","sender":"@alice:x","origin_server_ts":1700000000000,
               "content":{}}]})");
  auto out = check({.args = {"matrix-read", "--homeserver", "https://mx.test", "!r:x"},
                    .fields = {"sender", "body", "sent_at", "origin_server_ts"},
                    .two = {"body", "sender"},
                    .jq = ".[] | select(.body != null) | .sender",
                    .jqOut = "@bob:x\n"});
  auto doc = Doc::parse(out);
  // Oldest first; a message without a body (redacted) has null.
  EXPECT_EQ(doc[0], Doc::parse(R"({"sender":"@alice:x","body":null,
                                   "sent_at":"2023-11-14T22:13:20Z",
                                   "origin_server_ts":1700000000000})"));
  // 1700000000 seconds is 22:13:20, and 60.999 seconds more give 22:14:20.999. Milliseconds appear
  // when they are not zero: the message at exactly 1700000000000 has no fraction.
  EXPECT_EQ(doc[1]["sent_at"], "2023-11-14T22:14:20.999Z");
}

TEST_F(CommandsJson, Provisioning) {
  const std::string admin = "https://forge.test/api/v1/admin/users";
  // The empty result means that the account does not exist, so the run goes on to create it and
  // reports created as true, which the filter relies on.
  stub_->on("GET", admin + "?limit=50&search=claude-jrv-1", 200, "[]");
  stub_->on("POST", admin, 201, R"({"id":7})");
  stub_->on("PATCH", admin + "/claude-jrv-1", 200, R"({"id":7})");
  stub_->on("POST", "https://forge.test/api/v1/users/claude-jrv-1/tokens", 201,
            R"({"id":1,"sha1":"tok-1"})");
  // The slot is named on the command line, where nothing has checked its bytes: the writer
  // replaces the one that is not UTF-8.
  std::vector<std::string> args{"forgejo", "provision",  "--host", "forge.test", "--admin-token",
                                "adm",     "--operator", "jrv",    "--slot",     "slot\xff<1>-1"};
  auto out = check({.args = args,
                    .fields = {"slot", "username", "token", "created"},
                    .two = {"token", "slot"},
                    .jq = ".[] | select(.created) | .username",
                    .jqOut = "claude-jrv-1\n"});
  EXPECT_EQ(Doc::parse(out)[0]["token"], "tok-1");
  EXPECT_TRUE(out.starts_with(R"([{"slot":"slot\ufffd\u003c1\u003e-1","username":"claude-jrv-1",)"))
      << out;
  // --format json keeps its own layout; both at once is refused before anything changes.
  size_t before = stub_->requests().size();
  // Added to the same arguments that have just succeeded, so the refusal can come only from the
  // two flags together.
  args.insert(args.end(), {"--format", "json", "--json", "slot"});
  EXPECT_EQ(run(args).message(), "give --json or --format, not both");
  EXPECT_EQ(stub_->requests().size(), before);

  testing::FakeKubectl kubectl;
  // Two mas-cli calls per run: register the account, issue a token.
  for (int call = 1; call <= 8; call += 2) {
    kubectl.script(call, "Registered\n");
    kubectl.script(call + 1, "mct_tok" + std::to_string(call / 2 + 1) + "\n");
  }
  // check() is not used because it counts requests on the stub transport. This command does its
  // work through kubectl, so the calls counted are kubectl's.
  auto mx = testing::expectJsonInterface(
      {.args = {"matrix", "provision", "--homeserver", "m.test", "--operator", "jrv", "--slot",
                "varno-slot-1"},
       .fields = {"slot", "username", "mxid", "token", "created"},
       .two = {"mxid", "created"},
       .jq = ".[0].mxid",
       .jqOut = "@claude-jrv-1:m.test\n"},
      [this](const std::vector<std::string>& a) { return run(a); },
      [&kubectl] { return kubectl.calls().size(); });
  auto doc = Doc::parse(mx);
  EXPECT_EQ(doc[0]["created"], true);
  // Each run gets its own token, so mct_tok1 shows that the returned text is that of the first
  // run.
  EXPECT_EQ(doc[0]["token"], "mct_tok1");
  EXPECT_EQ(doc[0]["slot"], "varno-slot-1");
}

}  // namespace
}  // namespace varno::commands
