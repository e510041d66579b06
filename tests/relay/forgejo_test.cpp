#include "relay/forgejo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace varno::relay {
namespace {

std::string fixture(const std::string& name) {
  return testing::TempDir::readFile(fmt::format("{}/relay/fixtures/{}", VARNO_TESTS_DIR, name));
}

struct Case {
  std::string header;
  std::string file;
  std::optional<events::WakeupEvent> want;  // nullopt: dropped
};

TEST(EventFromWebhook, RecordedPayloads) {
  using events::WakeupEvent;
  // A comment on a pull request, under either event type.
  const WakeupEvent onPull{.event = "issue_comment",
                           .repo = "acme/widgets",
                           .issue = 57,
                           .title = "Speed up the parser",
                           .user = "bob",
                           .comment = "/claude also cover the empty input"};
  const Case cases[] = {
      {"issue_comment", "issue_comment_created.json",
       WakeupEvent{.event = "issue_comment",
                   .repo = "acme/widgets",
                   .issue = 42,
                   .title = "Flaky <b>test</b> in CI",
                   .user = "alice",
                   .comment = "/claude fix the flaky test\nplease"}},
      // The forge sends comments on pull requests under the same event type.
      {"issue_comment", "issue_comment_on_pull.json", onPull},
      {"pull_request_comment", "issue_comment_on_pull.json", onPull},
      {"issue_comment", "issue_comment_edited.json", std::nullopt},
      {"pull_request", "pull_request_closed_merged.json",
       WakeupEvent{.event = "pull_request_closed",
                   .repo = "acme/widgets",
                   .issue = 57,
                   .title = "Speed up the parser",
                   .user = "carol",
                   .status = "merged"}},
      {"pull_request", "pull_request_closed_unmerged.json",
       WakeupEvent{.event = "pull_request_closed",
                   .repo = "acme/widgets",
                   .issue = 58,
                   .title = "Try another approach",
                   .user = "dave",
                   .status = "closed"}},
      {"pull_request", "pull_request_opened.json", std::nullopt},
      {"workflow_run", "workflow_run_completed.json",
       WakeupEvent{.event = "action_run",
                   .repo = "acme/widgets",
                   .title = "Speed up the parser",
                   .branch = "parser-speed",
                   .status = "failure"}},
      {"workflow_run", "workflow_run_in_progress.json", std::nullopt},
      {"action_run_success", "action_run_success.json",
       WakeupEvent{.event = "action_run",
                   .repo = "acme/widgets",
                   .title = "Add retries",
                   .branch = "retries",
                   .status = "success"}},
      {"push", "push.json", std::nullopt},
      {"issues", "issue_comment_created.json", std::nullopt},
      // A submitted review with a command: a comment on the pull request by the reviewer.
      {"pull_request_review_approved", "pull_request_review_approved.json",
       WakeupEvent{.event = "issue_comment",
                   .repo = "acme/widgets",
                   .issue = 57,
                   .title = "Speed up the parser",
                   .user = "bob",
                   .comment = "Looks good.\n\n/claude squash the fixup commits before merging"}},
      {"pull_request_review_rejected", "pull_request_review_rejected.json",
       WakeupEvent{.event = "issue_comment",
                   .repo = "acme/widgets",
                   .issue = 57,
                   .title = "Speed up the parser",
                   .user = "erin",
                   .comment = "/Claude fix the off-by-one in the tokenizer"}},
      // The same shape under the comment's event type, as some forges send it.
      {"pull_request_comment", "pull_request_review_rejected.json",
       WakeupEvent{.event = "issue_comment",
                   .repo = "acme/widgets",
                   .issue = 57,
                   .title = "Speed up the parser",
                   .user = "erin",
                   .comment = "/Claude fix the off-by-one in the tokenizer"}},
      // A review without a command wakes nobody.
      {"pull_request_review_comment", "pull_request_review_comment_plain.json", std::nullopt},
      {"pull_request_review_request", "pull_request_review_approved.json", std::nullopt},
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
      {"pull_request_review_comment",
       R"({"action":"reviewed","repository":{"full_name":"a/b"},"review":{"content":"/claude x"}})",
       "pull request number"},
      {"pull_request_review_approved",
       R"({"action":"reviewed","number":3,"review":{"content":"/claude x"}})",
       "repository.full_name"},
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
