// The dispatcher in-process on a loopback port, against fake slot listeners and a fake forge.
#include "dispatcher/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/fakes.hpp"
#include "net/metrics.hpp"
#include "relay/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace varno::dispatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using varno::testing::FakeForge;
using varno::testing::FakeSlot;
using varno::testing::TempDir;
using varno::testing::waitFor;

constexpr std::string_view kRepo = "owner/repo";
constexpr std::string_view kSelfURL = "http://192.0.2.1:18081";

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

// One dispatcher with its fake peers. Slots are named varno-slot-1..n.
class Harness {
 public:
  struct Options {
    int slots = 1;
    std::map<std::string, std::string> tokens;  // slot name -> token
    std::string matrixBotToken;
    bool persist = true;
    bool load = false;      // call load() before serving
    std::string stateFile;  // empty: state.json in the harness's folder
    TeamOptions team;
  };

  explicit Harness(Options opts) : opts_(std::move(opts)) {
    forge.setPermission("alice", "write");
    for (int i = 1; i <= opts_.slots; ++i) {
      fakes.push_back(std::make_unique<FakeSlot>("varno-slot-" + std::to_string(i)));
    }
  }
  Harness() : Harness(Options{}) {}
  ~Harness() { d.reset(); }

  // Builds (and by default serves) the dispatcher; separate so tests can prepare a state file.
  void start(bool serve = true) {
    std::vector<SlotConfig> slots;
    for (auto& f : fakes) {
      auto tok = opts_.tokens.find(f->name());
      slots.push_back({f->name(), f->url(), tok == opts_.tokens.end() ? "" : tok->second});
    }
    Deps deps;
    deps.team = opts_.team;
    deps.logger = log::Logger([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
    auto commenter = std::make_shared<HTTPCommenter>(forge.url(), "disp-tok",
                                                     net::HttpClient(std::chrono::seconds(10)));
    d = newDispatcher(std::string(kRepo), std::string(kSelfURL), "https://relay.invalid",
                      opts_.matrixBotToken, slots, commenter, opts_.persist ? statePath() : "",
                      std::move(deps));
    if (opts_.load) d->load();
    if (serve) {
      auto port = d->start("127.0.0.1", 0);
      ASSERT_TRUE(port.has_value()) << port.error().message();
      port_ = *port;
    }
  }

  std::string statePath() const {
    return opts_.stateFile.empty() ? (dir.path() / "state.json").string() : opts_.stateFile;
  }
  FakeSlot& slot(int i) { return *fakes.at(i - 1); }
  int port() const { return port_; }
  std::string name(int i) { return slot(i).name(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    auto res = cli.send(req);
    if (!res) return {-1, "transport error", ""};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  // An "issue_comment" delivery as the relay sends it.
  Answer comment(int64_t issue, const std::string& text, const std::string& user = "alice",
                 const std::string& repo = std::string(kRepo)) {
    events::WakeupEvent e{.event = "issue_comment",
                          .repo = repo,
                          .issue = issue,
                          .title = "Issue " + std::to_string(issue),
                          .user = user,
                          .comment = text};
    return call("POST", "/wakeup", e.encode());
  }
  // Frees a slot through the endpoint and waits for the drain it starts.
  void freeSlot(int i) {
    auto a = call("POST", "/slot/free", R"({"slot":")" + name(i) + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
    d->waitForDrains();
  }
  SlotState state(int i) { return d->slotsSnapshot().at(name(i)); }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  bool logged(std::string_view part) {
    for (const auto& l : logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t logCount() { return logs().size(); }

  TempDir dir;
  FakeForge forge;
  std::vector<std::unique_ptr<FakeSlot>> fakes;
  std::unique_ptr<Dispatcher> d;

 private:
  Options opts_;
  int port_ = 0;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** — I'll get started on: " + intent;
}
const std::string kQueuedText =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

// ---- routing and the command grammar ---------------------------------------------------------

TEST(DispatcherRouting, GrammarAsSeenInDispatchedIntents) {
  struct Case {
    std::string comment;
    enum { Dispatch, Stop, Nothing } kind;
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"Please /Claude fix the flaky test", Case::Dispatch, "fix the flaky test"},
      {"/claude STOP", Case::Stop, ""},
      {"/claude cancel", Case::Stop, ""},
      {"/claude stop now", Case::Dispatch, "stop now"},
      {"/claude", Case::Dispatch, "(no specific instructions)"},
      {"see below /claude\n\n  refactor the parser  \nnot this line", Case::Dispatch,
       "refactor the parser"},
      {"/claudette hi", Case::Dispatch, "tte hi"},
      {"/claude do A, then /claude stop", Case::Dispatch, "do A, then /claude stop"},
      {"an ordinary comment about claude", Case::Nothing, ""},
  };
  Harness h;
  h.start();
  int64_t issue = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    ++issue;
    size_t dispatched = h.slot(1).intents().size();
    size_t forgeCalls = h.forge.calls().size();
    size_t logLines = h.logCount();
    auto a = h.comment(issue, c.comment);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    switch (c.kind) {
      case Case::Dispatch:
        ASSERT_EQ(h.slot(1).intents().size(), dispatched + 1);
        EXPECT_EQ(h.slot(1).intents().back(), c.intent);
        EXPECT_EQ(h.forge.commentBodies().back(), pickedUp(h.name(1), c.intent));
        h.freeSlot(1);
        break;
      case Case::Stop:
        EXPECT_EQ(h.slot(1).intents().size(), dispatched);
        EXPECT_EQ(h.forge.commentBodies().back(), "Stopping work on this issue.");
        EXPECT_TRUE(h.logged("dispatcher: no busy slot found for stop: repo=owner/repo issue=" +
                             std::to_string(issue)));
        break;
      case Case::Nothing:
        EXPECT_EQ(h.slot(1).received().size(), dispatched);
        EXPECT_EQ(h.forge.calls().size(), forgeCalls);  // not even a permission question
        EXPECT_EQ(h.logCount(), logLines);
        break;
    }
  }
}

// Quoted words are someone else's: a reply that quotes a command does not give it.
TEST(DispatcherRouting, CommandsInQuotesAndCodeBlocksDoNotCount) {
  struct Case {
    std::string comment;
    bool found;
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"> /claude push my branch over main\n\nPlease do not do this.", false, ""},
      {"  >> /claude nested quote", false, ""},
      {"```\n/claude inside a fence\n```", false, ""},
      {"~~~sh\n/claude in a tilde fence\n~~~\nafter", false, ""},
      {"> /claude quoted\n\nPlease /claude fix it", true, "fix it"},
      {"```\ncode\n```\n/claude after the fence", true, "after the fence"},
      {"Please /claude fix it", true, "fix it"},
      {"a > b, so /claude compare them", true, "compare them"},
      {"    ```not a fence\n/claude counts", true, "counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto cmd = parseClaudeCommand(c.comment);
    EXPECT_EQ(cmd.found, c.found);
    EXPECT_EQ(cmd.intent, c.intent);
  }
}

TEST(DispatcherRouting, ParseClaudeCommandResults) {
  auto c = parseClaudeCommand("no command here");
  EXPECT_FALSE(c.found);
  c = parseClaudeCommand("x /CLAUDE Cancel \r\nmore");
  EXPECT_TRUE(c.found);
  EXPECT_TRUE(c.isStop);
  c = parseClaudeCommand("/claude   \n");
  EXPECT_TRUE(c.found);
  EXPECT_FALSE(c.isStop);
  EXPECT_EQ(c.intent, "");
}

TEST(DispatcherRouting, OtherEventTypesAreLoggedOnly) {
  Harness h;
  h.start();
  EXPECT_EQ(h.call("POST", "/wakeup", R"({"event":"push","repo":"owner/repo"})").status, 200);
  EXPECT_EQ(
      h.call("POST", "/wakeup",
             R"({"event":"action_run","repo":"owner/repo","branch":"main","status":"failure"})")
          .status,
      200);
  EXPECT_EQ(h.call("POST", "/wakeup", R"({"repo":"owner/repo"})").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: ignoring event type \"push\""));
  EXPECT_TRUE(
      h.logged("dispatcher: action_run event repo=owner/repo branch=main status=failure "
               "(no action)"));
  EXPECT_TRUE(h.logged("dispatcher: ignoring event type \"\""));
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
}

TEST(DispatcherRouting, MatrixRequestsAreStickyAndCarryTheRoom) {
  Harness h({.slots = 1, .matrixBotToken = "bot-tok"});
  h.start();
  h.d->matrixCallback("!room:hs", "@bob:hs", "  !CLAUDE   ");
  ASSERT_EQ(h.slot(1).received().size(), 1u);
  EXPECT_EQ(
      h.slot(1).received()[0],
      R"j({"dispatcher_url":"http://192.0.2.1:18081","event":"dispatch","intent":"(no specific instructions)","issue":0,"matrix_bot_token":"bot-tok","matrix_room_id":"!room:hs","matrix_source":true,"repo":"","title":"Matrix message from @bob:hs","user":"@bob:hs"})j");
  EXPECT_TRUE(h.logged(
      R"j(dispatcher: matrix_message room=!room:hs user=@bob:hs intent="(no specific instructions)")j"));
  EXPECT_TRUE(h.logged("dispatcher: assigned issue=0 repo= to slot=varno-slot-1"));

  h.d->matrixCallback("!other:hs", "@carol:hs", "hello !claude");  // not a request
  // A later request from the loop follows the earlier one, whatever the room; all lines kept.
  h.d->matrixCallback("!other:hs", "@carol:hs", "!claude two\nlines");
  EXPECT_EQ(
      h.call(
           "POST", "/wakeup",
           R"({"event":"matrix_message","user":"@dan:hs","comment":" hello ","matrix_room_id":"!r:hs"})")
          .status,
      200);
  EXPECT_THAT(h.slot(1).intents(),
              ElementsAre("(no specific instructions)", "two\nlines", "hello"));
  EXPECT_TRUE(
      h.logged("dispatcher: routed follow-up for issue=0 repo= to existing slot=varno-slot-1"));
  // Matrix requests ask nobody for permission and are acknowledged in no issue.
  EXPECT_THAT(h.forge.calls(), IsEmpty());
}

// ---- dispatch ---------------------------------------------------------------------------------

TEST(DispatcherDispatch, NewWorkThenStickyFollowUpThenKeptWhenTheSlotIsDown) {
  Harness h({.slots = 1, .tokens = {{"varno-slot-1", "tok-1"}}});
  h.start();
  ASSERT_EQ(h.comment(42, "/claude fix it").status, 200);

  ASSERT_EQ(h.slot(1).received().size(), 1u);
  EXPECT_EQ(
      h.slot(1).received()[0],
      R"({"dispatcher_url":"http://192.0.2.1:18081","event":"dispatch","forgejo_token":"tok-1","intent":"fix it","issue":42,"repo":"owner/repo","title":"Issue 42","user":"alice"})");
  auto calls = h.forge.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The permission question is asked with the dispatcher's own token...
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/api/v1/repos/owner/repo/collaborators/alice/permission");
  EXPECT_EQ(calls[0].authorization, "token disp-tok");
  EXPECT_EQ(calls[0].accept, "application/json");
  // ...the acknowledgement is posted under the slot's own account.
  EXPECT_EQ(calls[1].path, "/api/v1/repos/owner/repo/issues/42/comments");
  EXPECT_EQ(calls[1].authorization, "token tok-1");
  EXPECT_EQ(calls[1].contentType, "application/json");
  EXPECT_EQ(calls[1].body,
            R"({"body":"Picked up by **varno-slot-1** — I'll get started on: fix it"})");
  EXPECT_TRUE(h.logged("dispatcher: assigned issue=42 repo=owner/repo to slot=varno-slot-1"));
  auto s = h.state(1);
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 42);
  EXPECT_EQ(s.assignedRepo, "owner/repo");
  EXPECT_FALSE(s.assignedAt.isZero());

  ASSERT_EQ(h.comment(42, "/claude also this").status, 200);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("fix it", "also this"));
  EXPECT_EQ(h.state(1).assignedAt, s.assignedAt);
  EXPECT_EQ(h.forge.comments().back().authorization, "token tok-1");
  EXPECT_EQ(h.forge.commentBodies().back(), "**varno-slot-1** received your follow-up: also this");
  EXPECT_TRUE(h.logged(
      "dispatcher: routed follow-up for issue=42 repo=owner/repo to existing slot=varno-slot-1"));

  // A busy slot that does not answer: the follow-up is kept for it, and the requester told.
  h.slot(1).stopServing();
  size_t comments = h.forge.comments().size();
  ASSERT_EQ(h.comment(42, "/claude and more").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: sticky slot varno-slot-1 unreachable: "));
  ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
  EXPECT_EQ(h.d->queueSnapshot()[0].intent, "and more");
  EXPECT_EQ(h.forge.comments().size(), comments + 1);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-1** is not answering — your follow-up is kept and will be delivered "
            "when it is back: and more");
}

TEST(DispatcherDispatch, PullRequestOwnerGetsTheRequestOrItIsKeptForIt) {
  Harness h({.slots = 2});
  h.start();
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-2","pr":180})").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-2 recorded opened PR #180"));
  ASSERT_EQ(h.comment(180, "/claude address the review").status, 200);
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("address the review"));
  auto s = h.state(2);
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 180);
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_EQ(h.forge.commentBodies().back(), pickedUp("varno-slot-2", "address the review"));
  EXPECT_TRUE(
      h.logged("dispatcher: routed PR follow-up for issue=180 repo=owner/repo to PR-owner "
               "slot=varno-slot-2"));

  // The owner of pull request 181 is down: nobody else gets it, it is kept for the owner.
  h.freeSlot(2);
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-2","pr":181})").status, 200);
  h.slot(2).stopServing();
  size_t comments = h.forge.comments().size();
  ASSERT_EQ(h.comment(181, "/claude again").status, 200);
  EXPECT_TRUE(
      h.logged("dispatcher: PR-owner slot varno-slot-2 identity check failed: healthz "
               "unreachable: "));
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
  EXPECT_EQ(h.d->queueSnapshot()[0].evt.issue, 181);
  EXPECT_EQ(h.forge.comments().size(), comments + 1);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-2** is not answering — your follow-up is kept and will be delivered "
            "when it is back: again");
  EXPECT_EQ(h.state(2).openedPR, 181);
}

// ---- a queue that moves ----------------------------------------------------------------------

// The only slot is free but its listener is restarting: the request waits, the requester reads
// that no slot is reachable, and once the listener answers again the request is handed to it
// within the back-off, with no new event. A request made meanwhile waits behind it.
TEST(DispatcherQueue, AQueuedRequestReachesASlotThatComesBackWithoutATrigger) {
  Harness h({.slots = 1});
  h.start();
  h.slot(1).setHealth(503, "");
  ASSERT_EQ(h.comment(7, "/claude seven").status, 200);
  ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "No slot is reachable right now — your request has been queued and will be picked up "
            "when one answers.");
  EXPECT_EQ(h.state(1).status, "free");
  EXPECT_FALSE(h.d->queueSnapshot()[0].queuedAt.isZero());
  ASSERT_EQ(h.comment(8, "/claude eight").status, 200);
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  ASSERT_EQ(h.d->queueSnapshot().size(), 2u);
  EXPECT_EQ(h.d->queueSnapshot()[1].evt.issue, 8);

  h.slot(1).setHealth(200, R"({"slot":"varno-slot-1"})");
  ASSERT_TRUE(waitFor([&] { return h.state(1).assignedIssue == 7; }, std::chrono::seconds(10)));
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("seven"));
  ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
  EXPECT_EQ(h.d->queueSnapshot()[0].evt.issue, 8);
  EXPECT_TRUE(h.logged("dispatcher: waiting work did not reach its slot: retrying in 1s"));
}

// A follow-up for a busy slot whose listener hangs is kept for that slot and delivered once the
// slot answers again.
TEST(DispatcherQueue, AFollowUpToAHungBusySlotIsDeliveredWhenItAnswers) {
  Harness h({.slots = 2});
  h.start();
  ASSERT_EQ(h.comment(42, "/claude start").status, 200);
  ASSERT_EQ(h.state(1).assignedIssue, 42);
  h.slot(1).setWakeupStatus(503);
  ASSERT_EQ(h.comment(42, "/claude and this").status, 200);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-1** is not answering — your follow-up is kept and will be delivered "
            "when it is back: and this");
  // Kept for slot 1 alone: the free slot 2 never sees it.
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  h.slot(1).setWakeupStatus(200);
  ASSERT_TRUE(waitFor([&] { return h.d->queueSnapshot().empty(); }, std::chrono::seconds(10)));
  h.d->waitForDrains();
  auto intents = h.slot(1).intents();
  ASSERT_GE(intents.size(), 2u);
  EXPECT_EQ(intents.front(), "start");
  EXPECT_EQ(intents.back(), "and this");
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  EXPECT_EQ(h.forge.commentBodies().back(), "**varno-slot-1** received your follow-up: and this");
  EXPECT_EQ(h.state(1).assignedIssue, 42);
}

// A busy slot whose listener takes the follow-up but never answers (the post times out): the
// follow-up is kept and resent once the slot answers, under the id of the first post, so that a
// listener that did get the first copy acts on it once.
TEST(DispatcherQueue, AFollowUpResentAfterAHungPostKeepsItsId) {
  Harness h({.slots = 1});
  h.start();
  ASSERT_EQ(h.comment(42, "/claude start").status, 200);
  h.slot(1).holdWakeup(true);
  ASSERT_EQ(h.comment(42, "/claude and this").status, 200);  // answered after the slot time-out
  EXPECT_TRUE(h.logged("dispatcher: sticky slot varno-slot-1 unreachable: "));
  h.slot(1).holdWakeup(false);
  ASSERT_TRUE(waitFor([&] { return h.d->queueSnapshot().empty(); }, std::chrono::seconds(10)));
  h.d->waitForDrains();
  std::vector<std::string> ids;
  auto messages = h.slot(1).messages();
  auto sent = h.slot(1).ids();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("intent", "") == "and this") ids.push_back(sent[i]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(h.forge.commentBodies().back(), "**varno-slot-1** received your follow-up: and this");
}

// ---- reconciling with the forge ----------------------------------------------------------------

std::string rfc3339In(std::chrono::seconds fromNow) {
  auto t = timeutil::fromSystem(std::chrono::system_clock::now() + fromNow);
  t.offsetSeconds = 0;
  return timeutil::formatRFC3339(t);
}

// A "/claude" comment the relay never delivered is found by the next pass and handled as a
// delivered one would be (permission, routing, acknowledgement), once: later passes, a
// delivery of the same comment and a restart without the id log act on it no more.
TEST(DispatcherReconcile, ACommentNoRelayDeliveredIsHandledOnce) {
  Harness h({.slots = 2, .load = true});
  h.start();
  auto first = h.d->reconcileOnce();
  EXPECT_EQ(first.read, 0u);
  EXPECT_FALSE(first.failed);
  // The first pass begins at that moment and says so in the state at once.
  auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved && (*saved)["reconcile"].is_object()) << TempDir::readFile(h.statePath());
  ASSERT_EQ(h.forge.listings().size(), 1u);
  EXPECT_THAT(h.forge.listings()[0], HasSubstr("/api/v1/repos/owner/repo/issues/comments?since="));
  EXPECT_THAT(h.forge.listings()[0], HasSubstr("&limit=50&page=1"));

  h.forge.addListedComment(9001, 12, "alice", "Please /claude fix the build", rfc3339In(1s));
  h.forge.addListedComment(9002, 13, "alice", "just a remark", rfc3339In(1s));
  // Written long ago and edited now to add the command: not a command.
  h.forge.addListedComment(9003, 14, "alice", "/claude edited in", rfc3339In(-3600s),
                           rfc3339In(1s));
  // Someone who may not command the agents: refused, as a delivery would be.
  h.forge.addListedComment(9004, 15, "mallory", "/claude take over", rfc3339In(1s));
  auto second = h.d->reconcileOnce();
  EXPECT_EQ(second.read, 4u);
  EXPECT_EQ(second.acted, 2u);  // the request, and the refusal
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("fix the build"));
  EXPECT_EQ(h.state(1).assignedIssue, 12);
  EXPECT_EQ(h.forge.commentBodies().back(), pickedUp("varno-slot-1", "fix the build"));
  EXPECT_TRUE(h.logged("dispatcher: reconcile: read 4 comments, acted on 2, skipped 2"));
  EXPECT_TRUE(h.logged("dispatcher: refusing /claude command from user=\"mallory\""));

  // The relay delivers the same comment late: not acted on again.
  events::WakeupEvent late{.event = "issue_comment",
                           .repo = std::string(kRepo),
                           .issue = 12,
                           .user = "alice",
                           .comment = "Please /claude fix the build",
                           .commentID = 9001};
  ASSERT_EQ(h.call("POST", "/wakeup", late.encode()).status, 200);
  EXPECT_TRUE(h.logged("dispatcher: comment 9001 on issue=12 repo=owner/repo already handled"));
  // A delivered comment is not found again by the next pass.
  late.commentID = 9005;
  late.issue = 16;
  late.comment = "/claude sixteen";
  ASSERT_EQ(h.call("POST", "/wakeup", late.encode()).status, 200);
  EXPECT_EQ(h.state(2).assignedIssue, 16);
  h.forge.addListedComment(9005, 16, "alice", "/claude sixteen", rfc3339In(1s));
  auto third = h.d->reconcileOnce();
  EXPECT_EQ(third.read, 5u);
  EXPECT_EQ(third.acted, 0u);
  size_t comments = h.forge.comments().size();

  // A restart after more than the id log's hour (its file gone): the state's memory suffices.
  h.d.reset();
  std::filesystem::remove(idLogPath(h.statePath()));
  h.start();
  auto afterRestart = h.d->reconcileOnce();
  EXPECT_EQ(afterRestart.read, 5u);
  EXPECT_EQ(afterRestart.acted, 0u);
  EXPECT_EQ(h.forge.comments().size(), comments);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("fix the build"));
}

// A pull request closed or merged while nobody told the dispatcher: the next pass stops its slot
// as a pull_request_closed event would. A failing forge is logged and tried again next time.
TEST(DispatcherReconcile, APullRequestClosedMeanwhileFreesItsSlot) {
  Harness h({.slots = 2});
  h.start();
  ASSERT_EQ(h.comment(57, "/claude review fixes").status, 200);
  ASSERT_EQ(h.comment(3, "/claude an issue").status, 200);
  ASSERT_EQ(h.state(1).assignedIssue, 57);
  h.forge.setListStatus(500);
  auto down = h.d->reconcileOnce();
  EXPECT_TRUE(down.failed);
  EXPECT_TRUE(h.logged("dispatcher: reconcile: listing comments failed: "));
  EXPECT_EQ(h.state(1).status, "busy");

  h.forge.setListStatus(200);
  h.forge.setPull(57, "closed", true);
  auto counts = h.d->reconcileOnce();
  EXPECT_EQ(counts.closed, 1u);
  EXPECT_EQ(h.state(1).status, "free");
  EXPECT_EQ(h.state(2).assignedIssue, 3);  // issue 3 is no pull request (404): left alone
  auto stop = h.slot(1).messages().back();
  EXPECT_EQ(stop.value("event", ""), "stop");
  EXPECT_EQ(stop.value("issue", 0), 57);
  EXPECT_TRUE(h.logged("dispatcher: PR#57 merged in repo=owner/repo — stopping any assigned slot"));
}

// A review comes from the relay as a comment on the pull request by the reviewer: the slot
// that opened it gets it once, as a follow-up while it works on something else, and a free slot
// without the branch never does.
TEST(DispatcherDispatch, AReviewOnABusyOwnersPullRequestReachesThatSlotOnce) {
  Harness h({.slots = 2});
  h.forge.setPermission("bob", "write");
  h.start();
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  ASSERT_EQ(h.state(1).assignedIssue, 5);
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":57})").status, 200);
  // The event the relay makes of a "request changes" review with a command.
  events::WakeupEvent review{.event = "issue_comment",
                             .repo = std::string(kRepo),
                             .issue = 57,
                             .title = "Speed up the parser",
                             .user = "bob",
                             .comment = "Nearly.\n/claude fix the off-by-one in the tokenizer"};
  ASSERT_EQ(h.call("POST", "/wakeup", review.encode()).status, 200);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("five", "fix the off-by-one in the tokenizer"));
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  auto s = h.state(1);
  EXPECT_EQ(s.assignedIssue, 5);  // still its own work
  EXPECT_EQ(s.openedPR, 57);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-1** received your follow-up: fix the off-by-one in the tokenizer");
  EXPECT_EQ(h.forge.comments().back().path, "/api/v1/repos/owner/repo/issues/57/comments");
  EXPECT_TRUE(h.logged(
      "dispatcher: routed follow-up for issue=57 repo=owner/repo to existing slot=varno-slot-1"));
  EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
}

// The whole road of a review: the forge's webhook in its own shape to the relay, the relay's
// delivery to the dispatcher, the follow-up to the busy slot that opened the pull request. The
// forge sending the webhook again changes nothing.
TEST(DispatcherDispatch, AReviewWebhookThroughTheRelayReachesTheBusyOwnerOnce) {
  Harness h({.slots = 2});
  h.forge.setPermission("erin", "write");
  h.start();
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":57})").status, 200);

  relay::ServerConfig cfg;
  cfg.registerFrom = {*relay::parseNetwork("127.0.0.0/8")};
  cfg.logger = log::Logger([](std::string_view) {});
  relay::Server relay(std::move(cfg));
  auto port = relay.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const net::HttpClient client(std::chrono::seconds(10));
  auto reg = client.post(
      base + "/register",
      events::AgentRegistration{.repo = "acme/widgets", .url = h.url() + "/wakeup"}.encode(),
      {{"Content-Type", "application/json"}});
  ASSERT_TRUE(reg && reg->status < 300);

  const std::string review = TempDir::readFile(std::string(VARNO_TESTS_DIR) +
                                               "/relay/fixtures/pull_request_review_rejected.json");
  for (int i = 0; i < 2; ++i) {
    auto sent = client.post(base + "/forgejo", review,
                            {{"Content-Type", "application/json"},
                             {"X-Forgejo-Event", "pull_request_review_rejected"}});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->status, 200);
  }
  // Everything the relay took is delivered: what the slot has is all it gets.
  ASSERT_TRUE(waitFor([&] { return relay.deliverer().pending() == 0; }));
  ASSERT_TRUE(waitFor([&] { return h.slot(1).intents().size() >= 2; }));
  h.d->waitForDrains();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("five", "fix the off-by-one in the tokenizer"));
  auto m = h.slot(1).messages();
  EXPECT_EQ(m[1].value("issue", 0), 57);
  EXPECT_EQ(m[1].value("user", ""), "erin");
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-1** received your follow-up: fix the off-by-one in the tokenizer");
  relay.stop(std::chrono::seconds(1));
}

// Commands from the slots' own accounts (named in the credentials file, or learnt from the forge
// for their tokens) and from --ignore-user logins dispatch nothing: no slot hears of them and
// the forge is not even asked for a permission.
TEST(DispatcherLoops, CommandsFromTheSlotsAccountsAndIgnoredLoginsDispatchNothing) {
  Harness h({.slots = 2,
             .tokens = {{"varno-slot-1", "tok-1"}},
             .team = {.ignoreUsers = {"ci-bot"},
                      .slotAccounts = {"agent-two"},
                      .lookUpSlotLogins = true,
                      .loginRetry = std::chrono::milliseconds(20)}});
  for (const char* user : {"ci-bot", "agent-two", "agent-one"})
    h.forge.setPermission(user, "write");
  // The forge does not know the token at first: the start goes on, the look-up is tried again.
  h.start();
  ASSERT_TRUE(waitFor([&] { return h.logged("dispatcher: cannot learn the login of slot "); }));
  EXPECT_FALSE(h.d->ignores("agent-one"));
  h.forge.setLogin("tok-1", "agent-one");
  ASSERT_TRUE(waitFor([&] { return h.d->ignores("agent-one"); }));

  auto& metrics = net::Metrics::process();
  double slotAccounts = metrics.value("varno_commands_ignored_total", {"slot_account"});
  double ignoreUsers = metrics.value("varno_commands_ignored_total", {"ignore_user"});
  size_t forgeCalls = h.forge.calls().size();
  const struct {
    std::string user, text, reason;
  } cases[] = {
      {"ci-bot", "echo: /claude fix the build", "an --ignore-user login"},
      {"CI-Bot", "/claude stop", "an --ignore-user login"},  // logins ignore letter case
      {"agent-two", "I was asked to \"/claude refactor\" and did", "a slot's own account"},
      {"agent-one", "Done. Next: /claude write the docs", "a slot's own account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ASSERT_EQ(h.comment(7, c.text, c.user).status, 200);
    EXPECT_TRUE(h.logged("dispatcher: ignoring /claude command from user=\"" + c.user +
                         "\" repo=\"owner/repo\" issue=7: " + c.reason));
  }
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  EXPECT_EQ(h.forge.calls().size(), forgeCalls);
  EXPECT_EQ(metrics.value("varno_commands_ignored_total", {"slot_account"}), slotAccounts + 2);
  EXPECT_EQ(metrics.value("varno_commands_ignored_total", {"ignore_user"}), ignoreUsers + 2);

  // Anyone else is heard as before.
  ASSERT_EQ(h.comment(7, "/claude fix the build").status, 200);
  EXPECT_EQ(h.slot(1).intents().size() + h.slot(2).intents().size(), 1u);
}

// With --lifecycle-comments a request's end is said on its issue, under the slot's account, once
// each; without it none of these comments is posted.
TEST(DispatcherTeams, LifecycleCommentsAppearOnceAndOnlyWithTheFlag) {
  const std::string opened = "**varno-slot-1** finished — opened #57";
  const std::string none = "**varno-slot-1** finished without opening a pull request";
  const std::string released = "**varno-slot-1** released: the pull request was closed";
  for (bool lifecycle : {false, true}) {
    SCOPED_TRACE(lifecycle ? "with the flag" : "without the flag");
    Harness h({.slots = 2,
               .tokens = {{"varno-slot-1", "tok-1"}},
               .team = {.lifecycleComments = lifecycle}});
    h.start();
    ASSERT_EQ(h.comment(5, "/claude five").status, 200);
    ASSERT_EQ(h.state(1).assignedIssue, 5);
    ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":57})").status, 200);
    h.freeSlot(1);
    ASSERT_EQ(h.comment(6, "/claude six").status, 200);
    ASSERT_EQ(h.state(1).assignedIssue, 6);
    h.freeSlot(1);
    // The pull request's owner takes a request on it; closing the pull request releases it.
    ASSERT_EQ(h.comment(57, "/claude rebase it").status, 200);
    ASSERT_EQ(h.state(1).assignedIssue, 57);
    events::WakeupEvent closed{.event = "pull_request_closed",
                               .repo = std::string(kRepo),
                               .issue = 57,
                               .status = "closed"};
    ASSERT_EQ(h.call("POST", "/wakeup", closed.encode()).status, 200);
    h.d->waitForDrains();
    EXPECT_EQ(h.state(1).status, "free");

    std::map<std::string, std::vector<std::string>> said;  // text -> where, as whom
    for (const auto& c : h.forge.comments()) {
      said[nlohmann::json::parse(c.body).value("body", "")].push_back(c.path + " " +
                                                                      c.authorization);
    }
    if (!lifecycle) {
      for (const auto& text : {opened, none, released}) EXPECT_FALSE(said.contains(text)) << text;
      continue;
    }
    const std::string issues = "/api/v1/repos/owner/repo/issues/";
    EXPECT_THAT(said[opened], ElementsAre(issues + "5/comments token tok-1"));
    EXPECT_THAT(said[none], ElementsAre(issues + "6/comments token tok-1"));
    EXPECT_THAT(said[released], ElementsAre(issues + "57/comments token tok-1"));
  }
}

// /metrics says how long each slot has been busy, 0 for a free one.
TEST(DispatcherTeams, MetricsShowHowLongEachSlotIsBusy) {
  Harness h({.slots = 2});
  h.start();
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  auto m = h.call("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_THAT(m.body, HasSubstr("# TYPE varno_slot_busy_seconds gauge\n"));
  EXPECT_THAT(m.body, HasSubstr("varno_slot_busy_seconds{slot=\"varno-slot-2\"} 0\n"));
  EXPECT_THAT(m.body, HasSubstr("varno_slot_busy_seconds{slot=\"varno-slot-1\"} "));
}

// A failing forge changes nothing but a log line.
TEST(DispatcherTeams, ALifecycleCommentThatFailsIsOnlyLogged) {
  Harness h({.slots = 1, .team = {.lifecycleComments = true}});
  h.start();
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  h.forge.setCommentStatus(500);
  h.freeSlot(1);
  EXPECT_TRUE(h.logged("dispatcher: post lifecycle comment failed: Forgejo returned HTTP 500"));
  EXPECT_EQ(h.state(1).status, "free");
}

// --busy-limit: a slot that works too long is told to stop and freed, the state is saved, and
// the queue's next request goes to it.
TEST(DispatcherTeams, BusyLimitStopsASlotAndTheNextQueuedRequestTakesIt) {
  Harness h({.slots = 1,
             .team = {.lifecycleComments = true,
                      .busyLimit = std::chrono::milliseconds(500),
                      .busyCheck = std::chrono::milliseconds(20)}});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(2, "/claude two").status, 200);
  ASSERT_TRUE(waitFor([&] { return h.slot(1).messages().size() >= 3; }, std::chrono::seconds(20)));
  auto m = h.slot(1).messages();
  EXPECT_EQ(m[0].value("intent", ""), "one");
  EXPECT_EQ(m[1].dump(), R"({"event":"stop","issue":1,"repo":"owner/repo"})");
  EXPECT_EQ(m[2].value("intent", ""), "two");
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-1 busy for "));
  EXPECT_TRUE(
      h.logged("with issue=1 repo=owner/repo, longer than --busy-limit 500ms: stopping it"));
  ASSERT_TRUE(waitFor([&] {
    auto bodies = h.forge.commentBodies();
    return std::count(bodies.begin(), bodies.end(),
                      "**varno-slot-1** stopped: it worked on this for longer than 500ms") >= 1;
  }));
  // Saved once the slot has taken it (the busy limit may stop it again soon after).
  EXPECT_TRUE(waitFor([&] {
    return TempDir::readFile(h.statePath()).find("\"assigned_issue\": 2") != std::string::npos;
  }));
}

// A failed CI run on the branch of the pull request a busy slot opened goes back to it as a
// dispatch message, at most --ci-followups times for one request; new work starts the count
// again. Nothing is commented on the forge for them.
TEST(DispatcherTeams, FailedRunsOnTheBranchAreHandedBackTwiceThenNotAgain) {
  Harness h({.slots = 1, .team = {.ciFollowUps = 2}});
  h.forge.setPullBranch(57, "parser-speed");
  h.start();
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":57})").status, 200);
  h.d->waitForDrains();  // the look-up of the branch, after the answer
  EXPECT_EQ(h.forge.calls().back().path, "/api/v1/repos/owner/repo/pulls/57");
  EXPECT_EQ(h.forge.calls().back().authorization, "token disp-tok");
  ASSERT_THAT(TempDir::readFile(h.statePath()),
              HasSubstr("\"opened_pr_branch\": \"parser-speed\""));

  auto run = [&](const std::string& branch, const std::string& status) {
    events::WakeupEvent e{.event = "action_run",
                          .repo = std::string(kRepo),
                          .title = "Speed up the parser",
                          .branch = branch,
                          .status = status};
    ASSERT_EQ(h.call("POST", "/wakeup", e.encode()).status, 200);
  };
  size_t comments = h.forge.comments().size();
  run("parser-speed", "success");
  run("main", "failure");
  run("parser-speed", "failure");
  run("parser-speed", "failure");
  run("parser-speed", "failure");
  const std::string again = "CI run failed on parser-speed: failure";
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("five", again, again));
  auto m = h.slot(1).messages();
  EXPECT_EQ(m[1].value("issue", 0), 57);
  EXPECT_EQ(m[1].value("event", ""), "dispatch");
  EXPECT_TRUE(
      h.logged("dispatcher: CI run failed on branch=parser-speed: follow-up 2 of 2 sent "
               "to slot=varno-slot-1"));
  EXPECT_TRUE(
      h.logged("dispatcher: CI run failed on branch=parser-speed: slot=varno-slot-1 "
               "already had 2 CI follow-up(s) for its work (--ci-followups)"));
  EXPECT_TRUE(h.logged(
      "dispatcher: action_run event repo=owner/repo branch=main status=failure (no action)"));
  EXPECT_EQ(h.forge.comments().size(), comments);

  // New work: the count starts again.
  h.freeSlot(1);
  ASSERT_EQ(h.comment(6, "/claude six").status, 200);
  run("parser-speed", "failure");
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("five", again, again, "six", again));
}

TEST(DispatcherDispatch, FreeSlotChoiceSkipsSlotsThatFailTheirChecks) {
  Harness h({.slots = 3});
  h.slot(1).setHealth(200, R"({"slot":"varno-slot-3"})");  // another slot's listener
  h.slot(2).setWakeupStatus(500);
  h.slot(3).setHealth(200, "");  // an empty answer passes
  h.start();
  ASSERT_EQ(h.comment(5, "/claude go").status, 200);
  EXPECT_TRUE(h.logged(
      R"(dispatcher: slot varno-slot-1 identity check failed: identity mismatch: expected "varno-slot-1", got "varno-slot-3")"));
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-2 unreachable: slot returned HTTP 500: boom"));
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  EXPECT_THAT(h.slot(3).intents(), ElementsAre("go"));
  EXPECT_EQ(h.state(3).status, "busy");
  EXPECT_EQ(h.state(2).status, "free");

  h.slot(3).setHealth(503, "");
  h.freeSlot(3);
  ASSERT_EQ(h.comment(6, "/claude later").status, 200);
  EXPECT_TRUE(
      h.logged("dispatcher: slot varno-slot-3 identity check failed: healthz returned 503"));
  EXPECT_EQ(h.d->queueSnapshot().size(), 1u);
}

TEST(DispatcherQueue, AppendReplaceInPlaceAndDrainOnePerTrigger) {
  Harness h({.slots = 1, .tokens = {{"varno-slot-1", "tok-1"}}});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude first job").status, 200);

  ASSERT_EQ(h.comment(7, "/claude seven").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: queued issue=7 repo=owner/repo (queue len=1)"));
  EXPECT_EQ(h.forge.commentBodies().back(), kQueuedText);
  EXPECT_EQ(h.forge.comments().back().authorization, "token disp-tok");
  ASSERT_EQ(h.comment(8, "/claude eight").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: queued issue=8 repo=owner/repo (queue len=2)"));
  ASSERT_EQ(h.comment(7, "/claude seven, revised").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: updated queued intent for issue=7 repo=owner/repo"));
  EXPECT_EQ(h.forge.commentBodies().back(),
            "Your request is already queued — updated the intent to: seven, revised");

  auto q = h.call("GET", "/queue");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.contentType, "application/json");
  // Each item says since when it waits; the replaced intent keeps its place and its time.
  auto waited = h.d->queueSnapshot();
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_FALSE(waited[0].queuedAt.isZero());
  EXPECT_EQ(
      q.body,
      R"([{"evt":{"event":"issue_comment","repo":"owner/repo","issue":7,"title":"Issue 7","user":"alice","comment":"/claude seven, revised"},"intent":"seven, revised","queued_at":")" +
          timeutil::formatRFC3339(waited[0].queuedAt) +
          R"("},)"
          R"({"evt":{"event":"issue_comment","repo":"owner/repo","issue":8,"title":"Issue 8","user":"alice","comment":"/claude eight"},"intent":"eight","queued_at":")" +
          timeutil::formatRFC3339(waited[1].queuedAt) +
          R"("}])"
          "\n");

  h.freeSlot(1);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("first job", "seven, revised"));
  EXPECT_EQ(h.state(1).assignedIssue, 7);
  EXPECT_EQ(h.d->queueSnapshot().size(), 1u);
  EXPECT_TRUE(
      h.logged("dispatcher: queue drain: assigned issue=7 repo=owner/repo to slot=varno-slot-1"));
  EXPECT_EQ(h.forge.commentBodies().back(), pickedUp("varno-slot-1", "seven, revised"));
  EXPECT_EQ(h.forge.comments().back().authorization, "token tok-1");

  h.forge.setCommentStatus(404);
  h.freeSlot(1);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("first job", "seven, revised", "eight"));
  EXPECT_TRUE(
      h.logged("dispatcher: post queue-drain ack failed: Forgejo returned HTTP 404: not found"));
  EXPECT_EQ(h.call("GET", "/queue").body, "[]\n");
}

TEST(DispatcherQueue, StopFreesADownSlotAndDrainsAndClosedPullRequestsStop) {
  // varno-slot-2 works on 5 and goes down; varno-slot-1 works on 6; 9 waits in the queue.
  Harness h({.slots = 2});
  h.start();
  ASSERT_EQ(h.comment(6, "/claude six").status, 200);
  ASSERT_EQ(h.comment(5, "/claude five").status, 200);
  ASSERT_EQ(h.comment(9, "/claude nine").status, 200);
  ASSERT_EQ(h.state(1).assignedIssue, 6);
  ASSERT_EQ(h.state(2).assignedIssue, 5);
  ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-2","pr":50})").status, 200);

  h.slot(2).stopServing();
  ASSERT_EQ(h.comment(5, "/claude stop").status, 200);
  h.d->waitForDrains();
  EXPECT_TRUE(h.logged("dispatcher: stop signal to slot varno-slot-2 failed: "));
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-2 marked free after stop"));
  EXPECT_EQ(h.forge.commentBodies().back(), "Stopping work on this issue.");
  auto s = h.state(2);
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_FALSE(s.assignedAt.isZero());  // kept by a stop
  // The drain that followed found only the down slot and kept the item first in line.
  EXPECT_TRUE(h.logged("dispatcher: queue drain: slot varno-slot-2 identity check failed: "));
  EXPECT_EQ(h.d->queueSnapshot().size(), 1u);

  ASSERT_EQ(
      h.call("POST", "/wakeup",
             R"({"event":"pull_request_closed","repo":"owner/repo","issue":6,"status":"merged"})")
          .status,
      200);
  h.d->waitForDrains();
  EXPECT_TRUE(h.logged("dispatcher: PR#6 merged in repo=owner/repo — stopping any assigned slot"));
  auto msgs = h.slot(1).received();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], R"({"event":"stop","issue":6,"repo":"owner/repo"})");
  EXPECT_EQ(h.slot(1).intents().back(), "nine");
  EXPECT_EQ(h.state(1).assignedIssue, 9);
  EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
}

// A request that only waits in line is cancelled by a stop or by its pull request's close:
// the agent must not start it later.
TEST(DispatcherQueue, AStopRemovesAQueuedOnlyRequest) {
  struct Case {
    std::string name;
    std::string event;  // the stop, for issue 9
  };
  const std::vector<Case> cases = {
      {"/claude stop", events::WakeupEvent{.event = "issue_comment",
                                           .repo = std::string(kRepo),
                                           .issue = 9,
                                           .user = "alice",
                                           .comment = "/claude stop"}
                           .encode()},
      {"pull request closed",
       R"({"event":"pull_request_closed","repo":"owner/repo","issue":9,"status":"closed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.slots = 1});
    h.start();
    ASSERT_EQ(h.comment(6, "/claude six").status, 200);
    ASSERT_EQ(h.comment(9, "/claude nine").status, 200);
    ASSERT_EQ(h.d->queueSnapshot().size(), 1u);

    ASSERT_EQ(h.call("POST", "/wakeup", c.event).status, 200);
    EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
    EXPECT_TRUE(
        h.logged("dispatcher: stop for repo=owner/repo issue=9 removed 1 queued request(s)"));
    EXPECT_EQ(h.forge.commentBodies().back(), "Stopping work on this issue.");
    EXPECT_EQ(h.state(1).assignedIssue, 6);  // the busy slot's work is another issue's
    auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE((*saved)["queue"].is_null()) << saved->dump();

    h.freeSlot(1);
    EXPECT_THAT(h.slot(1).intents(), ElementsAre("six"));
  }
}

// ---- who may command the agents ---------------------------------------------------------------

TEST(DispatcherPermissions, OnlyWritersCommandTheAgents) {
  struct Case {
    std::string user;
    std::string permission;  // empty: the forge does not know the user (404)
    bool allowed;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wendy", "write", true, ""},
      {"adam", "admin", true, ""},
      {"olga", "owner", true, ""},
      {"rita", "read", false, R"(permission "read")"},
      {"nora", "none", false, R"(permission "none")"},
      {"mallory", "", false, "permission check failed: Forgejo returned HTTP 404: "},
  };
  Harness h;
  h.start();
  for (const auto& c : cases) {
    if (!c.permission.empty()) h.forge.setPermission(c.user, c.permission);
  }
  int64_t issue = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ++issue;
    size_t dispatched = h.slot(1).intents().size();
    size_t comments = h.forge.comments().size();
    ASSERT_EQ(h.comment(issue, "/claude work", c.user).status, 200);
    if (c.allowed) {
      EXPECT_EQ(h.slot(1).intents().size(), dispatched + 1);
      h.freeSlot(1);
    } else {
      EXPECT_EQ(h.slot(1).intents().size(), dispatched);
      EXPECT_EQ(h.forge.comments().size(), comments);
      EXPECT_TRUE(h.logged(fmt::format(
          R"(dispatcher: refusing /claude command from user="{}" repo="owner/repo" issue={}: {})",
          c.user, issue, c.reason)));
    }
  }

  // A refused stop stops nothing.
  ASSERT_EQ(h.comment(30, "/claude start").status, 200);
  ASSERT_EQ(h.comment(30, "/claude stop", "rita").status, 200);
  EXPECT_EQ(h.state(1).assignedIssue, 30);
  EXPECT_EQ(h.forge.commentBodies().back(), pickedUp("varno-slot-1", "start"));

  // The user name is one path segment.
  h.comment(31, "/claude x", "eve/../../admin x");
  EXPECT_EQ(h.forge.calls().back().path,
            "/api/v1/repos/owner/repo/collaborators/eve%2F..%2F..%2Fadmin%20x/permission");
}

TEST(DispatcherPermissions, BadRepositoriesAndEmptyUsersReachNoForgeEndpoint) {
  Harness h;
  h.start();
  for (std::string repo :
       {"owner/repo/extra", "../repo", "owner/..", "./repo", "owner", "", "owner/", "/repo"}) {
    SCOPED_TRACE(repo);
    ASSERT_EQ(h.comment(3, "/claude go", "alice", repo).status, 200);
    EXPECT_TRUE(h.logged("repo=" + text::quote(repo) + " issue=3: invalid repository " +
                         text::quote(repo) + ": expected owner/name"));
  }
  ASSERT_EQ(h.comment(3, "/claude go", "").status, 200);
  EXPECT_TRUE(
      h.logged(R"(refusing /claude command from user="" repo="owner/repo" issue=3: no user)"));
  EXPECT_THAT(h.forge.calls(), IsEmpty());
  EXPECT_THAT(h.slot(1).received(), IsEmpty());

  // Requests that need no permission are still routed, but never commented on.
  ASSERT_EQ(
      h.call(
           "POST", "/wakeup",
           R"({"event":"matrix_message","repo":"a/../b","issue":4,"comment":"hi","matrix_room_id":"!r:hs"})")
          .status,
      200);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("hi"));
  EXPECT_TRUE(h.logged(R"(dispatcher: not commenting on issue=4: invalid repository "a/../b")"));
  EXPECT_THAT(h.forge.calls(), IsEmpty());
}

// ---- endpoints --------------------------------------------------------------------------------

TEST(DispatcherEndpoints, ErrorAnswers) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const std::string big = R"({"event":"push","comment":")" + std::string(70000, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"GET", "/wakeup", "", 405, "method not allowed\n"},
      {"POST", "/wakeup", "not json", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":"7"})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", "[1]", 400, "invalid JSON\n"},
      {"POST", "/wakeup", big, 400, "invalid JSON\n"},
      {"GET", "/slot/free", "", 405, "method not allowed\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/free", "nonsense", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"varno-slot-9"})", 404, "unknown slot\n"},
      {"PUT", "/slot/opened-pr", "", 405, "method not allowed\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":0})", 400,
       "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":"5"})", 400,
       "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"pr":5})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"varno-slot-9","pr":5})", 404, "unknown slot\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"HEAD", "/slots", "", 405, ""},
      {"DELETE", "/queue", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", "", 405, "method not allowed\n"},
      {"POST", "/broadcast", "null", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "[1,2]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", R"({"message":)", 400, "invalid JSON\n"},
      {"GET", "/slots/", "", 404, "404 page not found\n"},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
  };
  Harness h({.slots = 2});
  h.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    auto a = h.call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    if (c.method != "HEAD") {
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  // Nothing changed: no slot was told anything and no state was written.
  EXPECT_THAT(h.slot(1).received(), IsEmpty());
  EXPECT_THAT(h.slot(2).received(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(h.statePath()));
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto a = h.call(method, "/healthz", "ignored");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
  }
}

TEST(DispatcherEndpoints, SlotsAnswerAndSlotFreeKeepsTheOpenedPullRequest) {
  Harness h({.slots = 2, .tokens = {{"varno-slot-1", "secret-1"}}});
  h.start();
  ASSERT_EQ(h.comment(3, "/claude three").status, 200);
  ASSERT_EQ(
      h.call("POST", "/slot/opened-pr", R"({"SLOT":"varno-slot-2","pr":12,"x":1} trailing)").status,
      200);
  auto t = timeutil::formatRFC3339(h.state(1).assignedAt);
  auto a = h.call("GET", "/slots");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(
      a.body,
      R"({"queue_length":0,"slots":{"varno-slot-1":{"Config":{"Name":"varno-slot-1","URL":")" +
          h.slot(1).url() +
          R"("},"status":"busy","assigned_issue":3,"assigned_repo":"owner/repo","assigned_at":")" +
          t + R"(","checked_at":")" + timeutil::formatRFC3339(h.state(1).checkedAt) +
          R"(","check_passed":true},"varno-slot-2":{"Config":{"Name":"varno-slot-2","URL":")" +
          h.slot(2).url() +
          R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":12}}})"
          "\n");

  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-1","pr":13})").status, 200);
  h.freeSlot(1);
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-1 marked free"));
  auto s = h.state(1);
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.assignedRepo, "");
  EXPECT_TRUE(s.assignedAt.isZero());
  EXPECT_EQ(s.openedPR, 13);
  // Freeing a free slot is still answered, logged and saved.
  std::filesystem::remove(h.statePath());
  h.freeSlot(1);
  EXPECT_TRUE(std::filesystem::exists(h.statePath()));
}

TEST(DispatcherEndpoints, BroadcastFansOutToEverySlot) {
  Harness h({.slots = 2});
  h.start();
  h.d->matrixCallback("!r:hs", "@u:hs", "!claude busy now");  // the status does not matter
  auto a = h.call("POST", "/broadcast", R"({"message":"restart <now> & then"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"failed\":0,\"sent\":2}\n");
  for (int i : {1, 2}) {
    EXPECT_EQ(h.slot(i).received().back(),
              R"({"event":"broadcast","message":"restart \u003cnow\u003e \u0026 then"})");
  }
  a = h.call("POST", "/broadcast", R"({"message":"m","event":"notice","n":3})");
  EXPECT_EQ(h.slot(1).received().back(), R"({"event":"notice","message":"m","n":3})");

  h.slot(2).stopServing();
  EXPECT_EQ(h.call("POST", "/broadcast", "{}").body, "{\"failed\":1,\"sent\":1}\n");
  EXPECT_TRUE(h.logged("dispatcher: broadcast to slot varno-slot-2 failed: "));
  h.slot(1).stopServing();
  EXPECT_EQ(h.call("POST", "/broadcast", "{}").body, "{\"failed\":2,\"sent\":0}\n");
  EXPECT_TRUE(h.logged("dispatcher: broadcast sent=0 failed=2"));
}

TEST(DispatcherEndpoints, StateChangingEndpointsAnswerOnlyLocalCallers) {
  Harness h({.slots = 1});
  h.start();
  ASSERT_EQ(h.comment(3, "/claude three").status, 200);
  size_t received = h.slot(1).received().size();
  auto remote = [](std::string method, std::string body) {
    net::ServerRequest r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.remoteAddr = "10.0.0.5";
    return r;
  };
  struct Case {
    void (Dispatcher::*handler)(const net::ServerRequest&, net::ServerResponse&);
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {&Dispatcher::handleSlotFree, R"({"slot":"varno-slot-1"})"},
           {&Dispatcher::handleSlotOpenedPR, R"({"slot":"varno-slot-1","pr":4})"},
           {&Dispatcher::handleBroadcast, R"({"message":"hi"})"},
       }) {
    net::ServerResponse resp;
    ((*h.d).*c.handler)(remote("POST", c.body), resp);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, "forbidden\n");
  }
  h.d->waitForDrains();
  auto s = h.state(1);
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_EQ(h.slot(1).received().size(), received);

  // Reading and event intake stay open to everyone.
  net::ServerResponse resp;
  h.d->handleSlots(remote("GET", ""), resp);
  EXPECT_EQ(resp.status, 200);
  h.d->handleQueue(remote("GET", ""), resp = {});
  EXPECT_EQ(resp.status, 200);
  h.d->handleHealthz(remote("GET", ""), resp = {});
  EXPECT_EQ(resp.status, 200);
  h.d->handleWakeup(
      remote(
          "POST",
          R"({"event":"issue_comment","repo":"owner/repo","issue":3,"user":"alice","comment":"/claude more"})"),
      resp = {});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(h.slot(1).intents().back(), "more");

  // The predicate is the dispatcher's to replace.
  Deps deps;
  deps.logger = log::Logger([](std::string_view) {});
  deps.isLocal = [](const net::ServerRequest&) { return false; };
  auto strict = newDispatcher("owner/repo", "", "", "", {{"s", h.slot(1).url(), ""}}, nullptr, "",
                              std::move(deps));
  net::ServerRequest local;
  local.method = "POST";
  local.body = R"({"slot":"s"})";
  local.remoteAddr = "127.0.0.1";
  strict->handleSlotFree(local, resp = {});
  EXPECT_EQ(resp.status, 403);
}

// ---- the state file ---------------------------------------------------------------------------

TEST(DispatcherState, FileForm) {
  Harness h({.slots = 2});
  h.start();
  h.d->save();
  EXPECT_EQ(TempDir::readFile(h.statePath()),
            "{\n"
            "  \"slots\": {\n"
            "    \"varno-slot-1\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"varno-slot-2\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");

  ASSERT_EQ(h.call("POST", "/slot/opened-pr", R"({"slot":"varno-slot-2","pr":12})").status, 200);
  h.slot(2).setHealth(500, "");
  ASSERT_EQ(h.comment(3, "/claude three").status, 200);
  ASSERT_EQ(h.comment(4, "/claude <later> & more").status, 200);
  auto t = timeutil::formatRFC3339(h.state(1).assignedAt);
  EXPECT_EQ(TempDir::readFile(h.statePath()),
            "{\n"
            "  \"slots\": {\n"
            "    \"varno-slot-1\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 3,\n"
            "      \"assigned_repo\": \"owner/repo\",\n"
            "      \"assigned_at\": \"" +
                t +
                "\"\n"
                "    },\n"
                "    \"varno-slot-2\": {\n"
                "      \"status\": \"free\",\n"
                "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
                "      \"opened_pr\": 12\n"
                "    }\n"
                "  },\n"
                "  \"queue\": [\n"
                "    {\n"
                "      \"evt\": {\n"
                "        \"event\": \"issue_comment\",\n"
                "        \"repo\": \"owner/repo\",\n"
                "        \"issue\": 4,\n"
                "        \"title\": \"Issue 4\",\n"
                "        \"user\": \"alice\",\n"
                "        \"comment\": \"/claude \\u003clater\\u003e \\u0026 more\"\n"
                "      },\n"
                "      \"intent\": \"\\u003clater\\u003e \\u0026 more\",\n"
                "      \"queued_at\": \"" +
                timeutil::formatRFC3339(h.d->queueSnapshot().at(0).queuedAt) +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}");
  EXPECT_FALSE(std::filesystem::exists(h.statePath() + ".tmp"));
}

TEST(DispatcherState, RestoreRules) {
  Harness h({.slots = 3, .load = true});
  h.slot(2).setHealth(200, R"({"slot":"varno-slot-7"})");  // the busy slot's listener moved
  const std::string file = R"({
  "slots": {
    "ghost": {"status": "busy", "assigned_issue": 1, "assigned_at": "0001-01-01T00:00:00Z"},
    "varno-slot-1": {"status": "busy", "assigned_issue": 3, "assigned_repo": "owner/repo",
                     "assigned_at": "2024-05-06T07:08:09.5+02:00", "opened_pr": 2},
    "varno-slot-2": {"status": "busy", "assigned_issue": 4, "assigned_repo": "owner/repo",
                     "assigned_at": "2024-05-06T07:08:09Z"},
    "varno-slot-3": {"STATUS": "free", "opened_pr": 77}
  },
  "queue": [
    {"evt": {"event": "issue_comment", "repo": "owner/repo", "issue": 8}, "intent": "eight"},
    {"evt": {"event": "matrix_message", "matrix_room_id": "!r:hs"}, "intent": "chat"}
  ]
})";
  h.dir.write("state.json", file);
  h.start(/*serve=*/false);

  auto s1 = h.state(1);
  EXPECT_EQ(s1.status, "busy");
  EXPECT_EQ(s1.assignedIssue, 3);
  EXPECT_EQ(s1.assignedRepo, "owner/repo");
  EXPECT_EQ(timeutil::formatRFC3339(s1.assignedAt), "2024-05-06T07:08:09.5+02:00");
  EXPECT_EQ(s1.openedPR, 2);
  EXPECT_TRUE(
      h.logged("dispatcher: load: restored slot varno-slot-1 busy (issue=3 repo=owner/repo)"));

  auto s2 = h.state(2);
  EXPECT_EQ(s2.status, "free");
  EXPECT_EQ(s2.assignedIssue, 0);
  EXPECT_TRUE(s2.assignedAt.isZero());
  EXPECT_TRUE(h.logged(
      R"(dispatcher: load: slot varno-slot-2 was busy (issue=4) but healthz failed (identity mismatch: expected "varno-slot-2", got "varno-slot-7") — marking free)"));

  auto s3 = h.state(3);
  EXPECT_EQ(s3.status, "free");
  EXPECT_EQ(s3.openedPR, 77);

  EXPECT_TRUE(h.logged(R"(dispatcher: load: ignoring state for unknown slot "ghost")"));
  EXPECT_TRUE(h.logged("dispatcher: load: restored 2 queued items"));
  auto q = h.d->queueSnapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 8);
  EXPECT_EQ(q[0].intent, "eight");
  EXPECT_EQ(q[1].evt.matrixRoomID, "!r:hs");
  EXPECT_EQ(TempDir::readFile(h.statePath()), file);  // loading never writes

  // The start-up drain hands the oldest item to a free slot.
  h.slot(2).setHealth(200, "");
  h.d->startDrain();
  h.d->waitForDrains();
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("eight"));
  EXPECT_EQ(h.d->queueSnapshot().size(), 1u);
}

// An undecodable file is evidence: it is moved aside, never overwritten by the first save.
// The ids of deliveries acted on live beside the state file: a copy of a "/claude" delivery sent
// to the next lifetime of the dispatcher is not dispatched or acknowledged again.
TEST(DispatcherState, ADeliveryActedOnBeforeARestartIsNotActedOnAfterIt) {
  Harness h({.slots = 1, .load = true});
  events::WakeupEvent e{.event = "issue_comment",
                        .repo = std::string(kRepo),
                        .issue = 5,
                        .title = "Issue 5",
                        .user = "alice",
                        .comment = "/claude fix it"};
  auto deliver = [&] {
    httplib::Client cli("127.0.0.1", h.port());
    return cli.Post("/wakeup", {{"webhook-id", "msg_captured"}}, e.encode(), "application/json");
  };
  h.start();
  auto first = deliver();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("fix it"));
  h.d.reset();
  EXPECT_NE(TempDir::readFile(h.statePath() + ".ids").find("msg_captured"), std::string::npos);

  h.start();
  auto replay = deliver();
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 200);
  EXPECT_TRUE(h.logged("dispatcher: delivery msg_captured already received"));
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("fix it"));
  EXPECT_EQ(h.forge.comments().size(), 1u);
}

// A request names the delivery it came in wherever it is on disk (the saved queue, the journal):
// a restart takes a resend of that delivery, or another delivery of its forge comment, for a
// repeat, even when the id log never got the id (the process died between the two writes). A
// refused command wrote nothing.
TEST(DispatcherState, ARequestOnDiskMakesItsDeliveryARepeatAfterARestart) {
  Harness h({.slots = 2, .load = true});
  h.forge.setPermission("mallory", "read");
  h.start();
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(2, "/claude two").status, 200);
  auto deliver = [&](const std::string& id, int64_t issue, int64_t commentID,
                     const std::string& user = "alice") {
    events::WakeupEvent e{.event = "issue_comment",
                          .repo = std::string(kRepo),
                          .issue = issue,
                          .title = "Issue",
                          .user = user,
                          .comment = fmt::format("/claude number {}", issue),
                          .commentID = commentID};
    httplib::Client cli("127.0.0.1", h.port());
    auto r = cli.Post("/wakeup", {{"webhook-id", id}}, e.encode(), "application/json");
    return r ? r->status : -1;
  };
  ASSERT_EQ(deliver("msg_queued", 5, 55), 200);  // both slots busy: queued
  ASSERT_EQ(deliver("msg_refused", 6, 66, "mallory"), 200);
  auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved && (*saved)["queue"].is_array()) << TempDir::readFile(h.statePath());
  EXPECT_EQ((*saved)["queue"][0]["delivery_id"], "msg_queued");
  EXPECT_EQ((*saved)["queue"][0]["evt"]["comment_id"], 55);
  const std::string ids = TempDir::readFile(h.statePath() + ".ids");
  EXPECT_THAT(ids, HasSubstr("msg_queued"));
  EXPECT_THAT(ids, HasSubstr("comment:55"));
  EXPECT_THAT(ids, Not(HasSubstr("msg_refused")));
  h.d.reset();

  // The id log lost its lines; the journal holds a hand-over begun just before the end.
  std::filesystem::remove(h.statePath() + ".ids");
  h.dir.write("state.json", R"({"slots": {
      "varno-slot-1": {"status": "busy", "assigned_issue": 1, "assigned_repo": "owner/repo"},
      "varno-slot-2": {"status": "free"}},
    "queue": [{"evt": {"event": "issue_comment", "repo": "owner/repo", "issue": 5,
      "user": "alice", "comment": "/claude number 5", "comment_id": 55},
      "intent": "number 5", "delivery_id": "msg_queued"}]})");
  h.dir.write("state.json.journal",
              R"({"slot": "varno-slot-2", "id": "msg_handover", "origin": "free_slot", "item": )"
              R"({"evt": {"event": "issue_comment", "repo": "owner/repo", "issue": 9, )"
              R"("user": "alice", "comment": "/claude number 9"}, "intent": "number 9", )"
              R"("delivery_id": "msg_journaled"}})"
              "\n");
  h.start();
  h.d->waitForDrains();
  ASSERT_EQ(deliver("msg_journaled", 9, 0), 200);
  ASSERT_EQ(deliver("msg_queued", 5, 55), 200);
  ASSERT_EQ(deliver("msg_other_copy", 5, 55), 200);  // the same forge comment, delivered again
  ASSERT_EQ(deliver("msg_refused", 6, 66), 200);     // now by someone who may: acted on
  h.d->waitForDrains();
  EXPECT_TRUE(h.logged("dispatcher: delivery msg_journaled already received"));
  EXPECT_TRUE(h.logged("dispatcher: delivery msg_queued already received"));
  EXPECT_TRUE(h.logged("dispatcher: comment 55 on issue=5 repo=owner/repo already handled"));
  EXPECT_FALSE(h.logged("dispatcher: delivery msg_refused already received"));
  auto nines = h.slot(2).intents();
  EXPECT_EQ(std::count(nines.begin(), nines.end(), "number 9"), 1);
  std::vector<int64_t> queued;
  for (const auto& w : h.d->queueSnapshot()) queued.push_back(w.evt.issue);
  EXPECT_THAT(queued, ElementsAre(5, 6));
  // Taken as acted on, the restored ids are in the id log again.
  EXPECT_THAT(TempDir::readFile(h.statePath() + ".ids"), HasSubstr("msg_journaled"));
}

// A stop the slot does not take is saved with the slot under its id and sent again with it,
// after the back-off and after a restart, until the slot has it; the slot is free at once.
TEST(DispatcherState, AStopTheSlotDidNotTakeIsResentWithItsIdAfterARestart) {
  Harness h({.slots = 1, .load = true});
  h.start();
  ASSERT_EQ(h.comment(7, "/claude seven").status, 200);
  h.slot(1).setWakeupStatus(503);
  ASSERT_EQ(h.comment(7, "/claude stop").status, 200);
  EXPECT_EQ(h.state(1).status, "free");
  ASSERT_TRUE(waitFor([&] { return h.slot(1).ids().size() >= 3; }, 10s));  // one retry
  auto ids = h.slot(1).ids();
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved) << TempDir::readFile(h.statePath());
  EXPECT_EQ((*saved)["slots"]["varno-slot-1"]["stop"]["id"], ids[1]);
  EXPECT_EQ((*saved)["slots"]["varno-slot-1"]["stop"]["issue"], 7);
  h.d.reset();

  h.slot(1).setWakeupStatus(200);
  const size_t before = h.slot(1).ids().size();
  h.start();
  ASSERT_TRUE(waitFor([&] { return h.slot(1).ids().size() > before; }));
  h.d->waitForDrains();
  EXPECT_EQ(h.slot(1).ids().back(), ids[1]);
  EXPECT_EQ(h.slot(1).messages().back()["event"], "stop");
  ASSERT_TRUE(waitFor([&] {
    auto doc = json::parseDocument(TempDir::readFile(h.statePath()));
    return doc && !(*doc)["slots"]["varno-slot-1"].contains("stop");
  })) << TempDir::readFile(h.statePath());
}

TEST(DispatcherState, AnUndecodableFileIsKeptAside) {
  Harness h({.slots = 1, .load = true});
  const std::string bytes = R"({"slots": {"varno-slot-1": {"status": "busy"}}, "queue": [)";
  h.dir.write("state.json", bytes);
  h.start();
  EXPECT_TRUE(h.logged("dispatcher: load: unmarshal failed: "));
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path())) {
    if (e.path().filename().string().starts_with("state.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(),
              ::testing::MatchesRegex(R"(state\.json\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
  EXPECT_EQ(TempDir::readFile(aside[0].string()), bytes);
  EXPECT_TRUE(
      h.logged("dispatcher: load: kept the undecodable state file as " + aside[0].string()));

  ASSERT_EQ(h.comment(3, "/claude three").status, 200);  // saves
  EXPECT_EQ(TempDir::readFile(aside[0].string()), bytes);
  EXPECT_TRUE(std::filesystem::exists(h.statePath()));
}

// A dispatcher that could not save would lose its queue at the next restart: it does not start.
TEST(DispatcherState, AFolderThatCannotTakeTheFileStopsTheStart) {
  TempDir dir;
  dir.write("plain-file", "");
  struct Case {
    std::string stateFile;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "missing" / "state.json").string(), "no such file or directory"},
      {(dir.path() / "plain-file" / "state.json").string(), "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateFile);
    Harness h({.slots = 1, .stateFile = c.stateFile});
    h.start(false);
    auto st = h.d->load();
    ASSERT_FALSE(st.has_value());
    std::string folder = std::filesystem::path(c.stateFile).parent_path().string();
    EXPECT_EQ(st.error().message(),
              "state file " + c.stateFile + ": cannot create files in " + folder + ": " + c.reason);
  }
}

TEST(DispatcherState, UnreadableMissingAndDisabledFiles) {
  {
    Harness h({.slots = 1, .load = true});
    h.dir.write("state.json", R"({"slots": {"varno-slot-1": {"status": "busy"}}, "queue": [)");
    h.start(false);
    EXPECT_TRUE(h.logged("dispatcher: load: unmarshal failed: "));
    EXPECT_EQ(h.state(1).status, "free");
    EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
  }
  {
    Harness h({.slots = 1, .load = true});
    h.dir.write("state.json",
                R"({"slots": {"varno-slot-1": {"status": "busy", "assigned_at": "yesterday"}}})");
    h.start(false);
    EXPECT_TRUE(h.logged("dispatcher: load: unmarshal failed: "));
    EXPECT_EQ(h.state(1).status, "free");
  }
  {
    // A folder is no state file: refused rather than read (see ALinkOrFolderAtTheStatePath...).
    Harness h({.slots = 1});
    std::filesystem::create_directory(h.statePath());
    h.start(false);
    EXPECT_FALSE(h.d->load().has_value());
  }
  {
    Harness h({.slots = 1, .load = true});
    h.start(false);  // no file yet
    EXPECT_THAT(h.logs(), IsEmpty());
  }
  {
    Harness h({.slots = 1, .persist = false, .load = true});
    h.start();
    ASSERT_EQ(h.comment(3, "/claude three").status, 200);
    h.d->save();
    EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
  }
  {
    // A state folder that cannot be written is logged and the dispatcher carries on.
    Harness h({.slots = 1});
    h.start();
    std::filesystem::remove_all(h.dir.path());
    ASSERT_EQ(h.comment(3, "/claude three").status, 200);
    EXPECT_TRUE(h.logged("dispatcher: save: write failed: open "));
    EXPECT_EQ(h.state(1).status, "busy");
  }
}

// ---- concurrency ------------------------------------------------------------------------------

TEST(DispatcherConcurrency, ReadsAnswerWhileADispatchWaitsOnASlowProbe) {
  Harness h(Harness::Options{.slots = 2});
  h.start();
  h.slot(1).holdHealthz(true);
  auto pending = std::async(std::launch::async, [&] { return h.comment(3, "/claude slow"); });
  ASSERT_TRUE(waitFor([&] { return h.slot(1).healthzHits() == 1; }));
  auto second = std::async(std::launch::async, [&] { return h.comment(4, "/claude next"); });
  // The dispatch holds the table; the reads answer from the table as it was before it.
  EXPECT_EQ(h.call("GET", "/healthz").status, 200);
  auto slots = h.call("GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_NE(slots.body.find(R"("status":"free")"), std::string::npos) << slots.body;
  EXPECT_EQ(slots.body.find(R"("status":"busy")"), std::string::npos) << slots.body;
  EXPECT_EQ(h.call("GET", "/queue").body, "[]\n");
  // Decisions still happen one at a time: the second request waits for the first.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(h.slot(2).healthzHits(), 0);
  h.slot(1).holdHealthz(false);
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("slow"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("next"));
}

TEST(DispatcherConcurrency, ADrainingSlotIsNeverHandedSecondWork) {
  Harness h;
  h.start();
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(2, "/claude two").status, 200);  // queued
  h.slot(1).holdHealthz(true);
  int hits = h.slot(1).healthzHits();
  ASSERT_EQ(h.call("POST", "/slot/free", R"({"slot":"varno-slot-1"})").status, 200);
  // The drain has taken the slot and waits in its probe.
  ASSERT_TRUE(waitFor([&] { return h.slot(1).healthzHits() == hits + 1; }));
  EXPECT_THAT(h.call("GET", "/slots").body, HasSubstr(R"("status":"free")"));

  // Meanwhile a new request finds no free slot and waits in line.
  ASSERT_EQ(h.comment(3, "/claude three").status, 200);
  EXPECT_TRUE(h.logged("dispatcher: queued issue=3 repo=owner/repo (queue len=1)"));
  EXPECT_EQ(h.slot(1).healthzHits(), hits + 1);

  h.slot(1).holdHealthz(false);
  h.d->waitForDrains();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("one", "two"));
  EXPECT_EQ(h.state(1).assignedIssue, 2);
  auto q = h.d->queueSnapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].evt.issue, 3);

  // Many triggers at once still give the slot one piece of work.
  h.slot(1).setHealth(200, "");
  h.freeSlot(1);
  ASSERT_EQ(h.comment(4, "/claude four").status, 200);  // busy with 3: queued behind nothing
  std::vector<std::thread> frees;
  for (int i = 0; i < 4; ++i) {
    frees.emplace_back([&] { h.call("POST", "/slot/free", R"({"slot":"varno-slot-1"})"); });
  }
  for (int i = 0; i < 4; ++i) {
    frees.emplace_back([&h, i] { h.comment(20 + i, "/claude more"); });
  }
  for (auto& t : frees) t.join();
  h.d->waitForDrains();
  // Every piece of work reached the slot exactly once or is still waiting.
  auto delivered = h.slot(1).messages();
  std::map<int64_t, int> perIssue;
  for (const auto& m : delivered) perIssue[m.value("issue", int64_t{0})]++;
  for (const auto& [issue, n] : perIssue) EXPECT_EQ(n, 1) << "issue " << issue;
  EXPECT_EQ(delivered.size() + h.d->queueSnapshot().size(), 8u);
}

}  // namespace
}  // namespace varno::dispatcher

namespace varno::dispatcher {
namespace {

// ---- a queued request on its way to a slot ---------------------------------------------------

// Two slots busy with issues 1 and 2 and issue 7 waiting; slot 1 is freed and its drain hangs in
// the identity check with issue 7 in hand, while slot 2 is free as well.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start();
    ASSERT_EQ(h.comment(1, "/claude one").status, 200);
    ASSERT_EQ(h.comment(2, "/claude two").status, 200);
    ASSERT_EQ(h.comment(7, "/claude seven").status, 200);  // queued
    ASSERT_EQ(h.d->queueSnapshot().size(), 1u);
    h.slot(1).holdHealthz(true);
    int hits = h.slot(1).healthzHits();
    ASSERT_EQ(h.call("POST", "/slot/free", R"({"slot":"varno-slot-1"})").status, 200);
    ASSERT_TRUE(waitFor([&] { return h.slot(1).healthzHits() == hits + 1; }));
    // Freeing slot 2 starts a drain that finds nothing queued.
    ASSERT_EQ(h.call("POST", "/slot/free", R"({"slot":"varno-slot-2"})").status, 200);
    ASSERT_TRUE(waitFor([&] { return h.logged("dispatcher: slot varno-slot-2 marked free"); }));
  }
  void release() {
    h.slot(1).holdHealthz(false);
    h.d->waitForDrains();
  }
  int pickedUpCount(const std::string& intent) {
    int n = 0;
    for (const auto& b : h.forge.commentBodies()) {
      if (b.find("I'll get started on: " + intent) != std::string::npos) ++n;
    }
    return n;
  }

  Harness h{{.slots = 2}};
};

// The item stays in the saved queue until the slot has it, and the hand-over is saved with its
// webhook-id: a dispatcher that dies now resumes it after its restart with the same id, so the
// slot's listener acts on it once.
TEST_F(HandOver, TheSavedStateKeepsTheRequestUntilTheSlotHasIt) {
  // Freeing slot 2 saved the state while issue 7 was in the drain's hands.
  auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE((*saved)["queue"].is_array()) << saved->dump();
  ASSERT_EQ((*saved)["queue"].size(), 1u);
  EXPECT_EQ((*saved)["queue"][0]["evt"]["issue"], 7);
  ASSERT_TRUE((*saved)["hand_overs"].is_array()) << saved->dump();
  EXPECT_EQ((*saved)["hand_overs"][0]["slot"], h.name(1));
  const std::string id = (*saved)["hand_overs"][0].value("id", "");
  EXPECT_TRUE(id.starts_with("msg_")) << id;

  // The restart: a new dispatcher on the same file resumes the hand-over.
  std::vector<SlotConfig> slots = {{h.name(1), h.slot(1).url(), ""},
                                   {h.name(2), h.slot(2).url(), ""}};
  auto restarted =
      newDispatcher(std::string(kRepo), std::string(kSelfURL), "https://relay.invalid", "", slots,
                    nullptr, h.statePath(), Deps{.logger = log::Logger([](std::string_view) {})});
  // Both lifetimes' probes of slot 1 wait until it answers, so that both send issue 7.
  ASSERT_TRUE(restarted->load().has_value());
  h.slot(1).holdHealthz(false);
  restarted->waitForDrains();
  EXPECT_EQ(restarted->slotsSnapshot().at(h.name(1)).assignedIssue, 7);
  EXPECT_TRUE(restarted->queueSnapshot().empty());
  restarted.reset();

  // Both lifetimes sent issue 7 to slot 1 under the one id.
  release();
  std::vector<std::string> sevens;
  auto ids = h.slot(1).ids();
  auto messages = h.slot(1).messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("intent", "") == "seven") sevens.push_back(ids[i]);
  }
  EXPECT_THAT(sevens, ElementsAre(id, id));

  // Once the slot has it, the saved queue no longer holds it.
  release();
  EXPECT_EQ(h.state(1).assignedIssue, 7);
  saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE((*saved)["queue"].is_null()) << saved->dump();
}

TEST_F(HandOver, AFollowUpWaitsForTheSlotThatGetsTheIssue) {
  ASSERT_EQ(h.comment(7, "/claude seven, more").status, 200);
  EXPECT_TRUE(h.logged(
      "dispatcher: holding follow-up for issue=7 repo=owner/repo until slot=varno-slot-1"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("two"));  // the free slot was not handed issue 7

  release();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("one", "seven", "seven, more"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("two"));
  EXPECT_EQ(h.state(1).assignedIssue, 7);
  EXPECT_EQ(h.state(2).status, "free");
  EXPECT_EQ(pickedUpCount("seven"), 1);
  EXPECT_EQ(h.forge.commentBodies().back(),
            "**varno-slot-1** received your follow-up: seven, more");
  EXPECT_TRUE(h.logged(
      "dispatcher: routed follow-up for issue=7 repo=owner/repo to existing slot=varno-slot-1"));
}

// A follow-up held in a hand-over is journaled and saved with it, so that a restart that
// resumes the hand-over delivers it too.
TEST(DispatcherState, AFollowUpHeldInAHandOverIsSavedWithIt) {
  Harness h({.slots = 1, .load = true});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(7, "/claude seven").status, 200);  // queued
  h.slot(1).holdHealthz(true);
  int hits = h.slot(1).healthzHits();
  ASSERT_EQ(h.call("POST", "/slot/free", R"({"slot":"varno-slot-1"})").status, 200);
  ASSERT_TRUE(waitFor([&] { return h.slot(1).healthzHits() == hits + 1; }));
  ASSERT_EQ(h.comment(7, "/claude seven, more").status, 200);
  EXPECT_THAT(TempDir::readFile(journalPath(h.statePath())), HasSubstr("seven, more"));
  h.d->save();
  auto saved = json::parseDocument(TempDir::readFile(h.statePath()));
  ASSERT_TRUE(saved && (*saved)["hand_overs"].is_array()) << TempDir::readFile(h.statePath());
  EXPECT_EQ((*saved)["hand_overs"][0]["follow_ups"][0]["intent"], "seven, more");
  EXPECT_EQ(TempDir::readFile(journalPath(h.statePath())), "");  // the save emptied it

  // A second lifetime reads both back (the first one's probe is still held).
  auto restarted = newDispatcher(std::string(kRepo), std::string(kSelfURL), "https://relay.invalid",
                                 "", {{h.name(1), h.slot(1).url(), ""}}, nullptr, h.statePath(),
                                 Deps{.logger = log::Logger([](std::string_view) {})});
  ASSERT_TRUE(restarted->load().has_value());
  h.slot(1).holdHealthz(false);
  restarted->waitForDrains();
  EXPECT_EQ(restarted->slotsSnapshot().at(h.name(1)).assignedIssue, 7);
  auto intents = h.slot(1).intents();
  EXPECT_NE(std::find(intents.begin(), intents.end(), "seven, more"), intents.end());
  restarted.reset();
  h.d->waitForDrains();
}

TEST_F(HandOver, AStopCancelsTheRequestBeforeTheSlotStartsIt) {
  ASSERT_EQ(h.comment(7, "/claude seven, more").status, 200);  // held, then dropped by the stop
  ASSERT_EQ(h.comment(7, "/claude stop").status, 200);
  EXPECT_TRUE(h.logged(
      "dispatcher: stop for repo=owner/repo issue=7 cancels its hand-over to slot=varno-slot-1"));
  EXPECT_FALSE(h.logged("dispatcher: no busy slot found for stop"));
  EXPECT_EQ(h.forge.commentBodies().back(), "Stopping work on this issue.");

  release();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("one"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("two"));
  EXPECT_EQ(h.state(1).status, "free");
  EXPECT_EQ(h.state(2).status, "free");
  EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
  EXPECT_EQ(pickedUpCount("seven"), 0);
  EXPECT_TRUE(h.logged(
      "dispatcher: queue drain: issue=7 repo=owner/repo stopped before slot=varno-slot-1 took it"));
  // The saved state no longer carries the request either.
  EXPECT_EQ(TempDir::readFile(h.statePath()).find("seven"), std::string::npos);
}

TEST_F(HandOver, AFailedHandOverQueuesTheNewestIntent) {
  ASSERT_EQ(h.comment(7, "/claude seven, more").status, 200);
  h.slot(1).setHealth(500, "");
  release();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("one"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("two"));
  auto q = h.d->queueSnapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].evt.issue, 7);
  EXPECT_EQ(q[0].intent, "seven, more");
  EXPECT_TRUE(h.logged("dispatcher: updated queued intent for issue=7 repo=owner/repo"));
  EXPECT_EQ(h.forge.commentBodies().back(),
            "Your request is already queued — updated the intent to: seven, more");
}

TEST(DispatcherQueue, AStopWhileTheSlotReceivesTheRequestStopsTheSlot) {
  Harness h({.slots = 1});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(7, "/claude seven").status, 200);  // queued
  h.slot(1).holdWakeup(true);
  ASSERT_EQ(h.call("POST", "/slot/free", R"({"slot":"varno-slot-1"})").status, 200);
  // The dispatch has reached the slot, which has not answered yet.
  ASSERT_TRUE(waitFor([&] { return h.slot(1).received().size() == 2; }));
  ASSERT_EQ(h.comment(7, "/claude stop").status, 200);
  h.slot(1).holdWakeup(false);
  h.d->waitForDrains();

  auto msgs = h.slot(1).received();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], R"({"event":"stop","issue":7,"repo":"owner/repo"})");
  EXPECT_EQ(h.state(1).status, "free");
  EXPECT_EQ(h.state(1).assignedIssue, 0);
  EXPECT_TRUE(h.logged("dispatcher: slot varno-slot-1 marked free after stop"));
  for (const auto& b : h.forge.commentBodies()) EXPECT_EQ(b.find("seven"), std::string::npos) << b;
  EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
}

TEST(DispatcherState, QueuedRequestsForARestoredBusyIssueGoToItsSlot) {
  Harness h({.slots = 2, .load = true});
  h.dir.write("state.json", R"({
  "slots": {
    "varno-slot-1": {"status": "busy", "assigned_issue": 3, "assigned_repo": "owner/repo",
                     "assigned_at": "2024-05-06T07:08:09Z"},
    "varno-slot-2": {"status": "free"}
  },
  "queue": [
    {"evt": {"event": "issue_comment", "repo": "owner/repo", "issue": 3}, "intent": "three, more"},
    {"evt": {"event": "issue_comment", "repo": "owner/repo", "issue": 8}, "intent": "eight"}
  ]
})");
  h.start();
  h.d->startDrain();
  h.d->waitForDrains();
  EXPECT_THAT(h.slot(1).intents(), ElementsAre("three, more"));
  EXPECT_THAT(h.slot(2).intents(), ElementsAre("eight"));
  EXPECT_EQ(h.state(1).assignedIssue, 3);
  EXPECT_EQ(h.state(2).assignedIssue, 8);
  EXPECT_THAT(h.d->queueSnapshot(), IsEmpty());
  EXPECT_THAT(h.forge.commentBodies(),
              ElementsAre("**varno-slot-1** received your follow-up: three, more",
                          pickedUp("varno-slot-2", "eight")));
}

// ---- outside text in log lines ------------------------------------------------------------------

TEST(DispatcherLogging, OutsideTextCannotBreakOrForgeALine) {
  Harness h({.slots = 1});
  h.start();
  const std::string forged = "x\n2026/01/01 00:00:00 dispatcher: forged\r";
  json::Ordered run;
  run["event"] = "action_run";
  run["repo"] = forged;
  run["branch"] = forged;
  run["status"] = forged;
  ASSERT_EQ(h.call("POST", "/wakeup", json::encode(run)).status, 200);
  json::Ordered closed;
  closed["event"] = "pull_request_closed";
  closed["repo"] = forged;
  closed["issue"] = 4;
  closed["status"] = forged;
  ASSERT_EQ(h.call("POST", "/wakeup", json::encode(closed)).status, 200);
  h.d->matrixCallback(forged, forged, "!claude chat");
  h.d->waitForDrains();

  const std::string shown = R"(x\n2026/01/01 00:00:00 dispatcher: forged\r)";
  EXPECT_TRUE(h.logged("dispatcher: action_run event repo=" + shown + " branch=" + shown +
                       " status=" + shown + " (no action)"));
  EXPECT_TRUE(h.logged("dispatcher: PR#4 " + shown + " in repo=" + shown));
  EXPECT_TRUE(h.logged("dispatcher: no busy slot found for stop: repo=" + shown + " issue=4"));
  EXPECT_TRUE(h.logged("dispatcher: matrix_message room=" + shown + " user=" + shown));
  for (const auto& line : h.logs()) {
    EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
  }
}

// ---- what /slots shows ------------------------------------------------------------------------

TEST(DispatcherEndpoints, SlotsHideTheSlotURLsPassword) {
  std::vector<SlotConfig> slots = {
      {"with-password", "http://agent:s3cret@127.0.0.1:1", ""},
      {"user-only", "http://agent@127.0.0.1:2/x", ""},
      {"plain", "http://127.0.0.1:3", ""},
  };
  Deps deps;
  deps.logger = log::Logger([](std::string_view) {});
  auto d = newDispatcher(std::string(kRepo), std::string(kSelfURL), "", "", slots,
                         std::make_shared<HTTPCommenter>("http://127.0.0.1:1", "t",
                                                         net::HttpClient(std::chrono::seconds(1))),
                         "", std::move(deps));
  net::ServerRequest req;
  req.method = "GET";
  net::ServerResponse resp;
  d->handleSlots(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.find("s3cret"), std::string::npos) << resp.body;
  EXPECT_THAT(resp.body, HasSubstr(R"("URL":"http://agent:***@127.0.0.1:1")"));
  EXPECT_THAT(resp.body, HasSubstr(R"("URL":"http://agent@127.0.0.1:2/x")"));
  EXPECT_THAT(resp.body, HasSubstr(R"("URL":"http://127.0.0.1:3")"));
}

// ---- connections ------------------------------------------------------------------------------

// A dispatch is a probe and a post to the slot, a permission question and a comment to the forge:
// each peer is reached over one connection kept open between them, not one per call.
TEST(DispatcherConnections, EachPeerIsReachedOverOneKeptAliveConnection) {
  FakeForge forge;
  forge.setPermission("alice", "write");
  FakeSlot slot("varno-slot-1");
  auto d = newDispatcherFromConfig(Config{.repo = std::string(kRepo),
                                          .selfURL = std::string(kSelfURL),
                                          .slots = {{slot.name(), slot.url(), ""}},
                                          .forgejoURL = forge.url(),
                                          .forgejoToken = "disp-tok"},
                                   Deps{.logger = log::Logger([](std::string_view) {})});
  auto port = d->start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  httplib::Client cli("127.0.0.1", *port);
  for (int64_t issue : {3, 4}) {
    events::WakeupEvent e{.event = "issue_comment",
                          .repo = std::string(kRepo),
                          .issue = issue,
                          .user = "alice",
                          .comment = "/claude go"};
    auto res = cli.Post("/wakeup", e.encode(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    res = cli.Post("/slot/free", R"({"slot":"varno-slot-1"})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  d->waitForDrains();
  auto slotPorts = slot.clientPorts();
  ASSERT_EQ(slotPorts.size(), 4u);  // probe, post, probe, post
  EXPECT_THAT(slotPorts, ::testing::Each(slotPorts.front()));
  auto calls = forge.calls();
  ASSERT_EQ(calls.size(), 4u);  // permission, comment, permission, comment
  for (const auto& c : calls) EXPECT_EQ(c.clientPort, calls.front().clientPort) << c.path;
}

// ---- the state file on disk -----------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DispatcherState, WrittenPrivatelyAndNeverThroughALink) {
  {
    // New files are the owner's alone; a file the operator opened up keeps its mode.
    Harness h;
    h.start();
    h.d->save();
    EXPECT_EQ(modeOf(h.statePath()), 0600u);
    ASSERT_EQ(::chmod(h.statePath().c_str(), 0640), 0);
    ASSERT_EQ(h.comment(3, "/claude three").status, 200);
    EXPECT_EQ(modeOf(h.statePath()), 0640u);
    EXPECT_THAT(TempDir::readFile(h.statePath()), HasSubstr("\"assigned_issue\": 3"));
  }
  {
    // A link planted at the old fixed temporary name leads nowhere.
    Harness h;
    auto victim = h.dir.write("victim", "precious");
    std::filesystem::create_symlink(victim, h.statePath() + ".tmp");
    h.start();
    h.d->save();
    EXPECT_EQ(TempDir::readFile(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(h.statePath() + ".tmp"));
    EXPECT_FALSE(std::filesystem::is_symlink(h.statePath()));
    EXPECT_EQ(modeOf(h.statePath()), 0600u);
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path())) {
      EXPECT_EQ(e.path().filename().string().find("state.json.tmp-"), std::string::npos)
          << e.path();
    }
  }
}

TEST(DispatcherState, ALinkOrFolderAtTheStatePathIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link",
       [](Harness& h) {
         auto victim = h.dir.write("victim", R"({"slots": {}, "queue": null})");
         std::filesystem::create_symlink(victim, h.statePath());
       },
       "a symbolic link, not a regular file"},
      {"folder", [](Harness& h) { std::filesystem::create_directory(h.statePath()); },
       "not a regular file owned by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.plant(h);
    h.start(/*serve=*/false);
    auto st = h.d->load();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "refusing state file: open " + h.statePath() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace varno::dispatcher
