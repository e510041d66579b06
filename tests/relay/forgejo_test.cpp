#include "relay/forgejo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace varno::relay {
namespace {

std::string fixture(const std::string& name) {
  return testing::TempDir::readFile(std::string(VARNO_TESTS_DIR) + "/relay/fixtures/" + name);
}

struct Case {
  std::string header;
  std::string file;
  std::optional<events::wakeupEvent> want;  // nullopt: dropped
};

TEST(EventFromWebhook, RecordedPayloads) {
  using events::wakeupEvent;
  const Case cases[] = {
      {"issue_comment", "issue_comment_created.json",
       wakeupEvent{.Event = "issue_comment",
                   .Repo = "acme/widgets",
                   .Issue = 42,
                   .Title = "Flaky <b>test</b> in CI",
                   .User = "alice",
                   .Comment = "/claude fix the flaky test\nplease"}},
      // The forge sends comments on pull requests under the same event type.
      {"issue_comment", "issue_comment_on_pull.json",
       wakeupEvent{.Event = "issue_comment",
                   .Repo = "acme/widgets",
                   .Issue = 57,
                   .Title = "Speed up the parser",
                   .User = "bob",
                   .Comment = "/claude also cover the empty input"}},
      {"pull_request_comment", "issue_comment_on_pull.json",
       wakeupEvent{.Event = "issue_comment",
                   .Repo = "acme/widgets",
                   .Issue = 57,
                   .Title = "Speed up the parser",
                   .User = "bob",
                   .Comment = "/claude also cover the empty input"}},
      {"issue_comment", "issue_comment_edited.json", std::nullopt},
      {"pull_request", "pull_request_closed_merged.json",
       wakeupEvent{.Event = "pull_request_closed",
                   .Repo = "acme/widgets",
                   .Issue = 57,
                   .Title = "Speed up the parser",
                   .User = "carol",
                   .Status = "merged"}},
      {"pull_request", "pull_request_closed_unmerged.json",
       wakeupEvent{.Event = "pull_request_closed",
                   .Repo = "acme/widgets",
                   .Issue = 58,
                   .Title = "Try another approach",
                   .User = "dave",
                   .Status = "closed"}},
      {"pull_request", "pull_request_opened.json", std::nullopt},
      {"workflow_run", "workflow_run_completed.json",
       wakeupEvent{.Event = "action_run",
                   .Repo = "acme/widgets",
                   .Title = "Speed up the parser",
                   .Branch = "parser-speed",
                   .Status = "failure"}},
      {"workflow_run", "workflow_run_in_progress.json", std::nullopt},
      {"action_run_success", "action_run_success.json",
       wakeupEvent{.Event = "action_run",
                   .Repo = "acme/widgets",
                   .Title = "Add retries",
                   .Branch = "retries",
                   .Status = "success"}},
      {"push", "push.json", std::nullopt},
      {"issues", "issue_comment_created.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " " + c.file);
    auto got = eventFromWebhook(c.header, fixture(c.file));
    ASSERT_TRUE(got) << got.error().message();
    if (!c.want) {
      EXPECT_FALSE(got->event) << got->event->encode();
      EXPECT_FALSE(got->dropReason.empty());
      continue;
    }
    ASSERT_TRUE(got->event) << got->dropReason;
    EXPECT_EQ(got->event->encode(), c.want->encode());
  }
}

TEST(EventFromWebhook, RefusesPayloadsItCannotRead) {
  struct Bad {
    std::string header;
    std::string body;
    std::string message;
  } cases[] = {
      {"issue_comment", "not json", "decoding payload"},
      {"issue_comment", "[1,2]", "decoding payload"},
      {"issue_comment", R"({"action":"created","issue":{"number":1}})", "repository.full_name"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"}})", "issue.number"},
      {"pull_request", R"({"action":"closed","repository":{"full_name":"a/b"}})",
       "pull request number"},
  };
  for (const auto& c : cases) {
    auto got = eventFromWebhook(c.header, c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
  // Kinds the relay never forwards are dropped without reading their bodies.
  auto push = eventFromWebhook("push", "not json");
  ASSERT_TRUE(push);
  EXPECT_FALSE(push->event);
}

TEST(ForgeEventType, PrefersTheForgejoHeader) {
  net::ServerRequest req;
  req.headers = {{"X-Gitea-Event", "push"}, {"x-forgejo-event", "issue_comment"}};
  EXPECT_EQ(forgeEventType(req), "issue_comment");
  req.headers = {{"X-Gitea-Event", "pull_request"}};
  EXPECT_EQ(forgeEventType(req), "pull_request");
  req.headers = {};
  EXPECT_EQ(forgeEventType(req), "");
}

}  // namespace
}  // namespace varno::relay
