/*
 * Checks the JSON text of wakeup events and agent registrations in both directions. The encoding
 * tests compare whole strings, which pins key order, left-out fields and escaping, and two of them
 * feed the text back through the decoder and compare the structs. The refusal tests list input
 * that must give an error, and one test runs the same texts through the direct decoder and through
 * the document reader plus fromJSON, requiring equal values or equal messages. The tests share no
 * state, so their order does not matter.
 */
#include "events/events.hpp"

#include <gtest/gtest.h>

namespace varno::events {
namespace {

TEST(WakeupEventEncode, OnlyEventAndRepoAreAlwaysWritten) {
  EXPECT_EQ((WakeupEvent{.event = "stop", .repo = "o/r"}.encode()),
            R"({"event":"stop","repo":"o/r"})");
  // An unset repo is still written, as an empty string, while unset fields such as title and issue
  // leave no key behind.
  EXPECT_EQ((WakeupEvent{.event = "matrix_message"}.encode()),
            R"({"event":"matrix_message","repo":""})");
}

TEST(WakeupEventEncode, AllFieldsInOrderWithEscaping) {
  WakeupEvent e{.event = "issue_comment",
                .repo = "o/r",
                .issue = -7,
                .title = "a <b> & c",
                .user = "@u:x",
                .comment = "/claude fix\n\"it\"",
                .branch = "main",
                .status = "merged",
                .matrixRoomID = "!room:x",
                .matrixSource = true};
  EXPECT_EQ(
      e.encode(),
      R"({"event":"issue_comment","repo":"o/r","issue":-7,"title":"a \u003cb\u003e \u0026 c",)"
      R"("user":"@u:x","comment":"/claude fix\n\"it\"","branch":"main","status":"merged",)"
      R"("matrix_room_id":"!room:x","matrix_source":true})");
  auto back = decodeWakeupEvent(e.encode());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(WakeupEventDecode, KeysInAnyCaseUnknownIgnoredMissingZero) {
  // Null leaves the field at its default, and the explicit false equals a missing key, so only
  // event and issue differ from an empty event.
  auto e = decodeWakeupEvent(
      R"({"ISSUE": 12, "EVENT":"issue_comment", "Matrix_Source": false, "extra": [1,2],)"
      R"( "matrix_room_id": null})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(*e, (WakeupEvent{.event = "issue_comment", .issue = 12}));
}

TEST(WakeupEventDecode, Refusals) {
  const char* cases[] = {
      R"({"event":"issue_comment","issue":"12"})",  // string where a number belongs
      R"({"issue":1.5})",                           // fraction for an integer
      R"({"issue":99999999999999999999})",          // out of range
      R"({"event":7})",
      R"({"matrix_source":"true"})",
      R"(["event"])",
      R"("issue_comment")",
      "null",
      "",
      R"({"event":"stop"} {"event":"stop"})",  // the whole bytes must be one value
      R"({"event":"stop")",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(decodeWakeupEvent(c).has_value()) << c;
  }
  // White space around the single value is accepted, unlike the second value refused above.
  EXPECT_TRUE(decodeWakeupEvent(" {\"event\":\"stop\"}\n").has_value());
}

TEST(WakeupEventDecode, ReadsMembersAsTheDocumentReaderDoes) {
  // Events are decoded without building the document; each answer, or each error, must be
  // the one the document reader and fromJSON give.
  std::string deep = R"({"title":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  // The object itself is one level, so deep nests 10000 levels and tooDeep 10001. Wherever the
  // depth limit falls, both readers must agree on each.
  std::string tooDeep = R"({"title":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // No expected values are listed, because the slower reader supplies them. Duplicate and
  // differently cased keys appear in both orders, since which one wins could depend on position or
  // on an exact match.
  const std::vector<std::string> cases = {
      R"({"event":"a","event":"b"})",
      R"({"EVENT":"a","Event":"b"})",
      R"({"EVENT":"a","EVENT":"b"})",
      R"({"Event":"b","EVENT":"a"})",
      R"({"event":"x","EVENT":5})",
      R"({"EVENT":5,"event":"x"})",
      R"({"Event":null,"EVENT":"a"})",
      R"({"EVENT":null,"Event":"a"})",
      R"({"event":null,"EVENT":"a"})",
      R"({"issue":1,"ISSUE":"x","IsSuE":2})",
      R"({"ev\u0065nt":"escaped key","extra":{"event":"nested"}})",
      R"({"title":{"a":[1,{"b":null}]}})",
      R"({"matrix_source":true,"MATRIX_SOURCE":"no"})",
      deep,
      tooDeep,
      R"({"a":1,})",
      R"({"a" 1})",
      R"({,})",
      R"({"a":1 "b":2})",
      R"({"a":tru})",
      R"({"\u12":1})",
      R"({} x)",
      R"(  {  }  )",
      "{",
      " ",
      "[1]",
      "5",
      R"("x")",
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested cases are about 20000 characters long.
    SCOPED_TRACE(c.substr(0, 80));
    auto fast = decodeWakeupEvent(c);
    auto doc = json::parseDocument(c);
    // A parse error is passed on as the result, so errors from either stage are compared in the
    // same way.
    auto slow = doc ? WakeupEvent::fromJSON(*doc) : fail(doc.error());
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *slow);
    } else {
      EXPECT_EQ(fast.error().message(), slow.error().message());
    }
  }
}

TEST(AgentRegistration, WildcardAndFilteredForms) {
  EXPECT_EQ((AgentRegistration{.repo = "o/r", .url = "http://10.0.0.2:20001/wakeup"}.encode()),
            R"({"repo":"o/r","url":"http://10.0.0.2:20001/wakeup"})");
  // With issue and branch set, both keys appear between repo and url; the form above leaves them
  // out.
  AgentRegistration r{.repo = "o/r", .issue = 5, .branch = "feat", .url = "http://h/wakeup?a=1&b"};
  EXPECT_EQ(r.encode(),
            R"({"repo":"o/r","issue":5,"branch":"feat","url":"http://h/wakeup?a=1\u0026b"})");
  auto back = decodeAgentRegistration(r.encode());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(decodeAgentRegistration(R"({"issue":"5"})").has_value());
}

}  // namespace
}  // namespace varno::events
