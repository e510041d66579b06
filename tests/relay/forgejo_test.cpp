/*
 * Feeds webhook bodies to eventFromWebhook and checks which of three outcomes comes back: an
 * event, a drop with a reason, or an error. Recorded bodies come from fixture files and are
 * compared with a whole expected event, while handwritten ones probe missing fields and the limits
 * of issue numbers. A drop is a successful result that holds no event, so the tests look at the
 * result first and at the optional event inside it second. The last test covers the step before
 * that, choosing the event type from the request headers.
 */
#include "relay/forgejo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace varno::relay {
namespace {

// The name is relative to relay/fixtures under VARNO_TESTS_DIR and includes the extension, so a
// newly recorded payload goes there and is named in Case::file.
std::string fixture(const std::string& name) {
  return testing::TempDir::readFile(fmt::format("{}/relay/fixtures/{}", VARNO_TESTS_DIR, name));
}

// One recorded body sent under one event type. The two are kept apart so that the same body can be
// tried under several types: issue_comment_created.json gives an event as issue_comment and a drop
// as issues.
struct Case {
  std::string header;
  std::string file;
  std::optional<events::WakeupEvent> want;  // nullopt: dropped
};

// Fields that an expected event leaves out keep their defaults. The review cases set no commentID,
// so they expect an event that encodes like one without a comment id, while the plain comments
// expect 5001 and 5002.
TEST(EventFromWebhook, RecordedPayloads) {
  using events::WakeupEvent;
  // A comment on a pull request, under either event type.
  const WakeupEvent onPull{.event = "issue_comment",
                           .repo = "acme/widgets",
                           .issue = 57,
                           .title = "Speed up the parser",
                           .user = "bob",
                           .comment = "/claude also cover the empty input",
                           .commentID = 5002};
  // Several forge types fold into one event name: workflow_run and action_run_success both become
  // action_run, with a branch and a status but no issue number. Closed pull requests share one
  // name as well, and status tells merged (57) from closed (58). Texts are expected unchanged, so
  // the first title keeps its HTML tags and the comment its line break.
  const Case cases[] = {
      {"issue_comment", "issue_comment_created.json",
       WakeupEvent{.event = "issue_comment",
                   .repo = "acme/widgets",
                   .issue = 42,
                   .title = "Flaky <b>test</b> in CI",
                   .user = "alice",
                   .comment = "/claude fix the flaky test\nplease",
                   .commentID = 5001}},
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
    // The header belongs in the trace because some files appear under more than one type, and the
    // file name alone would not tell which row failed.
    SCOPED_TRACE(c.header + " " + c.file);
    auto got = eventFromWebhook(c.header, fixture(c.file));
    // This holds for the dropped rows too, since a drop is not an error.
    ASSERT_TRUE(got) << got.error().message();
    if (!c.want) {
      // The message is built only if the expectation fails, which is when an event exists, so
      // dereferencing it there is valid.
      EXPECT_FALSE(got->event) << got->event->encode();
      EXPECT_FALSE(got->dropReason.empty());
      // A dropped row ends here, as the checks below dereference c.want.
      continue;
    }
    ASSERT_TRUE(got->event) << got->dropReason;
    // Comparing the encoded forms checks all that encode() writes at once and prints both texts on
    // a mismatch.
    EXPECT_EQ(got->event->encode(), c.want->encode());
  }
}

TEST(EventFromWebhook, RefusesPayloadsItCannotRead) {
  struct Bad {
    std::string header;
    std::string body;
    // A part of the error message, not the whole of it: the missing field, or the step that
    // failed.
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
    // This has to be fatal, because the next line reads the error, which only a failed result has.
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
  // Kinds the relay never forwards are dropped without reading their bodies.
  auto push = eventFromWebhook("push", "not json");
  // The same text under issue_comment fails with "decoding payload" above. Success here shows that
  // the type is judged before the body is parsed.
  ASSERT_TRUE(push);
  EXPECT_FALSE(push->event);
}

// An issue or pull-request number is read with the typed reader: one no issue can have (beyond
// 2^63-1, zero, negative, a fraction) drops the event, as a reason the log tells, and never
// becomes another number; a value that is no number at all is a malformed payload.
TEST(EventFromWebhook, NumbersOutsideOneToTwoToTheSixtyThreeDropTheEvent) {
  // The number is pasted in as raw JSON text, so a row can hold literals that no int64_t can
  // carry, and the loop at the end can pass a string, a bool, an array or an object. Doubled
  // braces are how fmt writes a single one.
  auto comment = [](std::string_view number) {
    return fmt::format(R"({{"action":"created","repository":{{"full_name":"a/b"}},)"
                       R"("issue":{{"number":{}}},"comment":{{"body":"/claude go"}}}})",
                       number);
  };
  // A closed pull request can carry its number at the top or inside pull_request, and an empty
  // argument leaves that place out. With both present the top one decides: closed("-5", "7") is
  // dropped for -5 although 7 would be valid.
  auto closed = [](std::string_view top, std::string_view inner) {
    std::string body = R"({"action":"closed","repository":{"full_name":"a/b"})";
    if (!top.empty()) body += fmt::format(R"(,"number":{})", top);
    if (!inner.empty()) body += fmt::format(R"(,"pull_request":{{"number":{}}})", inner);
    return body + "}";
  };
  auto review = [](std::string_view number) {
    return fmt::format(R"({{"action":"reviewed","repository":{{"full_name":"a/b"}},"number":{},)"
                       R"("review":{{"content":"/claude fix"}}}})",
                       number);
  };
  // The rows sit on the edges of the integer types. 2^63-1 is the last number accepted and 2^63
  // the first refused; 2^64-1 would turn into -1 if it were squeezed into an int64_t. 2^64 fits no
  // 64-bit integer and is reported in floating-point form, so its row checks only the leading
  // digits.
  const struct {
    std::string header, body;
    // Zero can mark a drop because it is itself outside the accepted range.
    int64_t issue;  // 0: dropped
    std::string reason;
  } cases[] = {
      {"issue_comment", comment("18446744073709551615"), 0,
       "issue.number 18446744073709551615 is not an issue number (1 to 9223372036854775807)"},
      {"issue_comment", comment("9223372036854775808"), 0, "issue.number 9223372036854775808"},
      {"issue_comment", comment("-1"), 0, "issue.number -1 is not"},
      {"issue_comment", comment("0"), 0, "issue.number 0 is not"},
      {"issue_comment", comment("1.5"), 0, "issue.number 1.5 is not"},
      {"issue_comment", comment("1e400"), 0, "issue.number"},
      {"issue_comment", comment("9223372036854775807"), 9223372036854775807, ""},
      {"issue_comment", comment("1"), 1, ""},
      {"pull_request", closed("18446744073709551615", ""), 0, "number 18446744073709551615 is not"},
      {"pull_request", closed("", "18446744073709551615"), 0,
       "pull_request.number 18446744073709551615 is not"},
      {"pull_request", closed("-5", "7"), 0, "number -5 is not"},
      {"pull_request", closed("", "7"), 7, ""},
      {"pull_request_review_comment", review("18446744073709551616"), 0, "number 1.8446744"},
      {"pull_request_review_comment", review("12"), 12, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = eventFromWebhook(c.header, c.body);
    ASSERT_TRUE(got) << got.error().message();
    if (c.issue != 0) {
      ASSERT_TRUE(got->event) << got->dropReason;
      EXPECT_EQ(got->event->issue, c.issue);
      EXPECT_FALSE(got->unusual);
      continue;
    }
    EXPECT_FALSE(got->event);
    // The flag accompanies a number that no issue can have; an accepted event leaves it clear.
    EXPECT_TRUE(got->unusual);
    // Only the start is compared, so a row may stop after the part it cares about. A dropReason
    // shorter than that makes substr return what there is, and the row fails instead of throwing.
    EXPECT_EQ(got->dropReason.substr(0, c.reason.size()), c.reason) << got->dropReason;
  }
  // These are all well-formed JSON, so the error comes from reading the field with its type, and
  // it names both. A 7 in quotes is refused too, as strings are not converted to numbers.
  for (std::string_view bad : {R"("7")", "true", "[7]", R"({"n":7})"}) {
    auto got = eventFromWebhook("issue_comment", comment(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find(R"(into field "issue.number" of type int64)"),
              std::string::npos)
        << got.error().message();
  }
}

// X-Gitea-Event is the fallback. It stands first in the first request, so position does not
// decide, and the lower-case x-forgejo-event shows that header names match whatever their case.
// With neither header the result is an empty string.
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
