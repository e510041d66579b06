// matrix-send and matrix-read against a scripted homeserver over HTTPS on loopback: what goes on
// the wire (request line, headers, body), what is printed, and how failures read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/https_peer.hpp"
#include "commands/matrix_commands.hpp"
#include "support/ports.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::EnvGuard;
using testing::HttpsPeer;
using testing::TempDir;

// Path prefix shared by the expected request targets; each test appends the escaped room segment
// and then the endpoint, so a changed API path is edited here once.
constexpr const char* kRooms = "/_matrix/client/v3/rooms/";
// Compared for full equality in the token cases, so any change of wording in the command must be
// made here too.
constexpr const char* kNoToken =
    "no Matrix token found; set MATRIX_TOKEN, run 'varno matrix provision --save', or set "
    "MATRIX_BOT_TOKEN";

// The process's time zone for one test; put back (and re-read) afterwards.
class TimeZone {
 public:
  // getenv gives null when TZ is unset, and old_ then stays empty, so the destructor can tell an
  // unset variable from one set to an empty string.
  TimeZone() {
    if (const char* old = std::getenv("TZ")) old_ = old;
  }
  // Runs after each test, because gtest builds a new fixture for each. tzset comes last: the C
  // library keeps the zone it parsed before, and later tests would otherwise go on using it.
  ~TimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // May be called several times in one test. old_ was taken in the constructor, so the zone put
  // back is the one from before the test and not the previous set().
  void set(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

using testing::Session;

// Points the commands at the loopback peer with a fixed token, a private credentials path and a
// known time zone, so results don't depend on the machine running the tests.
class MatrixMessages : public testing::HttpsPeerTest {
 protected:
  void SetUp() override {
    HttpsPeerTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the rest of
    // this one would still run.
    if (IsSkipped()) return;
    // A path inside the temporary directory keeps token lookup away from the credentials file of
    // whoever runs the tests.
    env_.set("VARNO_CREDENTIALS_PATH", (home_.path() / "credentials.json").string());
    env_.set("MATRIX_TOKEN", "tok-1");
    env_.set("MATRIX_BOT_TOKEN", std::nullopt);
    // POSIX form for an offset of zero. Tests that expect other hours call tz_.set() themselves.
    tz_.set("UTC0");
  }

  // An empty homeserver means the current peer. The URL is looked up at each call because some
  // tests replace peer_ halfway through.
  Status send(Session& s, const std::string& room, const std::string& body, bool fromStdin = false,
              std::string homeserver = "") {
    if (homeserver.empty()) homeserver = peer_->url();
    return matrixSendRun(s.ctx, {.homeserver = homeserver, .body = body, .fromStdin = fromStdin},
                         {room});
  }
  Status read(Session& s, const std::string& room, int limit) {
    return matrixReadRun(s.ctx, {.homeserver = peer_->url(), .limit = limit}, {room});
  }

  TimeZone tz_;
};

// The tick of system_clock differs between standard libraries, hence the cast. A tick coarser than
// a nanosecond would cut off the last digits, and the exact transaction ID expected below would no
// longer match.
std::chrono::system_clock::time_point fromNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

// Room IDs and aliases travel as one path segment: "/", "?", "#", "!" and blanks escaped.
struct RoomCase {
  std::string room;
  // The escaped form expected in the request target. Colons and dots stay as they are, as in
  // "%21abc:example.org".
  std::string segment;
};
const RoomCase kRoomCases[] = {
    {"!abc:example.org", "%21abc:example.org"},
    {"#ops/team?x#y:example.org", "%23ops%2Fteam%3Fx%23y:example.org"},
    {"!a b;c,d:example.org", "%21a%20b%3Bc%2Cd:example.org"},
};

TEST_F(MatrixMessages, SendPutsCompactTextMessageWithNanosecondTransactionId) {
  for (const auto& c : kRoomCases) {
    SCOPED_TRACE(c.room);
    peer_->answer(200, R"({"event_id":"$ev-1:example.org"})");
    Session s;
    // A fixed clock makes the transaction ID predictable: the nanosecond count appears unchanged
    // as the last path segment.
    s.ctx.clock = [] { return fromNanos(1700000000123456789); };
    // Trailing slashes of the homeserver URL are dropped.
    auto st = send(s, c.room, "hi <team> & \"all\"\n", false, peer_->url() + "//");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.out.str(), "$ev-1:example.org\n");

    auto seen = peer_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target,
              std::string(kRooms) + c.segment + "/send/m.room.message/1700000000123456789");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body,
              R"({"body":"hi \u003cteam\u003e \u0026 \"all\"\n","msgtype":"m.text"})");
    // A new peer starts with an empty list of seen requests. Without it the second room would find
    // two entries and fail the size check above.
    peer_ = std::make_unique<HttpsPeer>(*HttpsPeer::certificates());
  }
}

TEST_F(MatrixMessages, SendsInSequenceUseDifferentTransactionIds) {
  peer_->answer(200, R"({"event_id":"$e"})");
  Session s;  // the real clock
  ASSERT_TRUE(send(s, "!r:x", "one"));
  ASSERT_TRUE(send(s, "!r:x", "two"));
  auto seen = peer_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // Takes what follows the last slash of the target, which is the transaction ID.
  auto txn = [](const std::string& target) { return target.substr(target.rfind('/') + 1); };
  EXPECT_NE(txn(seen[0].target), txn(seen[1].target));
  for (const auto& r : seen) {
    EXPECT_EQ(txn(r.target).find_first_not_of("0123456789"), std::string::npos) << r.target;
    // A present-day time of about 1.7e18 nanoseconds has 19 digits, while the same moment in
    // microseconds would have 16, so the length shows the unit.
    EXPECT_GE(txn(r.target).size(), 19u) << "nanoseconds since the epoch";
  }
}

// The tab and both line breaks must arrive as JSON escapes, with nothing trimmed from either end.
TEST_F(MatrixMessages, StdinBodyIsSentExactlyAsReadWithItsFinalLineBreak) {
  peer_->answer(200, R"({"event_id":"$e"})");
  Session s;
  s.in.str("line one\n\tline two\n");
  ASSERT_TRUE(send(s, "!r:x", "", true));
  auto seen = peer_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"body":"line one\n\tline two\n","msgtype":"m.text"})");
}

TEST_F(MatrixMessages, BodyChecksComeBeforeInputAndTokenResolution) {
  // No token anywhere: the body checks still report first.
  env_.set("MATRIX_TOKEN", std::nullopt);
  struct Case {
    std::string body;
    bool fromStdin;
    std::string input;
    std::string error;
  };
  // With no token set, each row shows which check answers first. Empty standard input is reported
  // as an empty body, so it is read before the token is looked up; the last row has text on
  // standard input and therefore gets as far as the token error.
  const Case cases[] = {
      {"", false, "", "message body is empty; use --body or --stdin"},
      {"", true, "", "message body is empty; use --body or --stdin"},
      {"x", true, "unread input", "--body and --stdin are mutually exclusive"},
      {"x", false, "", kNoToken},
      {"", true, "from stdin", kNoToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Session s;
    s.in.str(c.input);
    auto st = send(s, "!r:x", c.body, c.fromStdin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Checked for the conflicting flags alone, since the rows that use just --stdin do read the
    // stream. Had it been read to its end, tellg would give -1 and not 0.
    if (c.body == "x" && c.fromStdin) {
      EXPECT_EQ(s.in.tellg(), 0) << "stdin must stay unread";
    }
    EXPECT_EQ(s.out.str(), "");
  }
  EXPECT_TRUE(peer_->seen().empty());
}

TEST_F(MatrixMessages, RefusalsAndUndecodableAnswersFailWithoutOutput) {
  struct Case {
    bool isSend;
    int status;
    std::string body;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  const std::string forbidden = R"({"errcode":"M_FORBIDDEN","error":"not in room"})";
  // The refusals show that blanks around the server's text are trimmed and that a redirect is
  // reported, not followed. The 200 rows cover broken JSON, text after the document, a wrong outer
  // type and wrong field types, including a fractional timestamp.
  const Case cases[] = {
      {true, 403, "\n " + forbidden + "\n", "Matrix returned HTTP 403: " + forbidden},
      {false, 403, forbidden + "\n", "Matrix returned HTTP 403: " + forbidden},
      {false, 302, "", "Matrix returned HTTP 302: "},
      {true, 200, "not json", "parsing response: "},
      {true, 200, R"({"event_id":5})", "parsing response: "},
      {true, 200, R"(["$e"])", "parsing response: "},
      {true, 200, R"({"event_id":"$e"} trailing)", "parsing response: "},
      {false, 200, "<html>", "parsing response: "},
      {false, 200, R"({"chunk":{}})", "parsing response: "},
      {false, 200, R"({"chunk":[1]})", "parsing response: "},
      {false, 200, R"({"chunk":[{"type":"m.room.message","origin_server_ts":"soon"}]})",
       "parsing response: "},
      {false, 200, R"({"chunk":[{"type":"m.room.message","origin_server_ts":1.5}]})",
       "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer_->answer(c.status, c.body);
    Session s;
    auto st = c.isSend ? send(s, "!r:x", "hello") : read(s, "!r:x", 10);
    ASSERT_FALSE(st);
    // The 302 answer has an empty body, so its complete message also ends with ": ". The status
    // test sends that row to the exact comparison and leaves the prefix match to the parse errors.
    if (c.error.ends_with(": ") && c.status == 200) {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      // The parser's own wording is left open, but some detail must follow the prefix.
      EXPECT_GT(st.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST_F(MatrixMessages, ReadAsksForTheLastMessagesBackwardsWithTheLimitAsGiven) {
  // Zero and negative limits are passed to the server unchanged; the command neither rejects nor
  // adjusts them.
  for (int limit : {7, 0, -3}) {
    peer_->answer(200, R"({"chunk":[]})");
    Session s;
    ASSERT_TRUE(read(s, "#ops/team?x#y:example.org", limit));
    EXPECT_EQ(s.out.str(), "");
    auto seen = peer_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, std::string(kRooms) + "%23ops%2Fteam%3Fx%23y:example.org" +
                                  "/messages?dir=b&limit=" + std::to_string(limit));
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "");
    EXPECT_EQ(seen[0].body, "");
    peer_ = std::make_unique<HttpsPeer>(*HttpsPeer::certificates());
  }
}

// Newest first, as the server sends it: three messages (one of them a notice) between state
// events.
const char* kChunk = R"({"start":"t1","end":"t0","chunk":[
  {"type":"m.room.message","sender":"@carol:example.org","origin_server_ts":1700000130000,
   "content":{"msgtype":"m.notice","body":"third"}},
  {"type":"m.room.member","sender":"@dave:example.org","origin_server_ts":1700000120000,
   "content":{"membership":"join"}},
  {"type":"m.room.message","sender":"@bob:example.org","origin_server_ts":1700000060999,
   "content":{"msgtype":"m.text","body":"second\nline"}},
  {"type":"m.room.topic","sender":"@bob:example.org","origin_server_ts":1700000030000,
   "content":{"topic":"t"}},
  {"type":"m.room.message","sender":"@alice:example.org","origin_server_ts":1700000000000,
   "content":{"msgtype":"m.text","body":"first"}}
]})";

TEST_F(MatrixMessages, ReadPrintsMessagesOldestFirstInTheLocalTimeZone) {
  struct Case {
    std::string tz;
    std::string out;
  };
  // The first message, at 1700000000 seconds, is 22:13:20 UTC. POSIX zones count westwards, so
  // IST-5:30 lies east and gives 03:43:20 the next day, while EST+5 gives 17:13:20. The second
  // message's 999 milliseconds are dropped, not rounded up: it prints 22:14:20.
  const Case cases[] = {
      {"UTC0",
       "[22:13:20] @alice:example.org: first\n"
       "[22:14:20] @bob:example.org: second\nline\n"
       "[22:15:30] @carol:example.org: third\n"},
      {"IST-5:30",
       "[03:43:20] @alice:example.org: first\n"
       "[03:44:20] @bob:example.org: second\nline\n"
       "[03:45:30] @carol:example.org: third\n"},
      {"EST+5",
       "[17:13:20] @alice:example.org: first\n"
       "[17:14:20] @bob:example.org: second\nline\n"
       "[17:15:30] @carol:example.org: third\n"},
  };
  peer_->answer(200, kChunk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // The peer's answer stays the same for all cases, so the differences in output come from the
    // zone alone.
    tz_.set(c.tz);
    Session s;
    ASSERT_TRUE(read(s, "!r:x", 50));
    EXPECT_EQ(s.out.str(), c.out);
  }
}

// One line survives. The others are skipped for a body that is a number, absent content, a type in
// different letter case, content that is a string, and a null entry. An empty content object still
// counts as a message and prints with no text.
TEST_F(MatrixMessages, ReadShowsRedactedMessagesEmptyAndSkipsContentItCannotRead) {
  peer_->answer(200, R"({"chunk":[
    {"type":"m.room.message","sender":"@e:x","origin_server_ts":3000,"content":{"body":42}},
    {"type":"m.room.message","sender":"@d:x","origin_server_ts":3000},
    {"type":"M.Room.Message","sender":"@c:x","origin_server_ts":3000,"content":{"body":"case"}},
    {"type":"m.room.message","sender":"@b:x","origin_server_ts":2000,"content":"gone"},
    null,
    {"type":"m.room.message","sender":"@a:x","origin_server_ts":-1,"content":{}}
  ]})");
  Session s;
  ASSERT_TRUE(read(s, "!r:x", 50));
  // Before the epoch: the second before it, not after.
  EXPECT_EQ(s.out.str(), "[23:59:59] @a:x: \n");
}

TEST_F(MatrixMessages, OutsideTextIsEscapedOnATerminalAndUnchangedInAPipe) {
  peer_->answer(200, R"({"chunk":[{"type":"m.room.message","sender":"@evil:x\u001b[2J",
    "origin_server_ts":0,"content":{"body":"hi\u001b]0;owned\u0007 there"}}]})");
  Session pipe;
  ASSERT_TRUE(read(pipe, "!r:x", 1));
  EXPECT_EQ(pipe.out.str(), "[00:00:00] @evil:x\x1b[2J: hi\x1b]0;owned\x07 there\n");

  Session terminal;
  terminal.ctx.stdoutIsTerminal = true;
  ASSERT_TRUE(read(terminal, "!r:x", 1));
  // Here "\\x1b" stands for four printable characters, so the terminal shows the sequence and
  // doesn't act on it.
  EXPECT_EQ(terminal.out.str(), "[00:00:00] @evil:x\\x1b[2J: hi\\x1b]0;owned\\x07 there\n");

  // The event ID also comes from the server, so matrix-send has to escape it in the same way.
  peer_->answer(200, R"({"event_id":"$e\u001b[1m"})");
  Session sent;
  sent.ctx.stdoutIsTerminal = true;
  ASSERT_TRUE(send(sent, "!r:x", "x"));
  EXPECT_EQ(sent.out.str(), "$e\\x1b[1m\n");
}

TEST_F(MatrixMessages, BothUseAFifteenSecondClientAndPassTransportErrorsOn) {
  auto stub = std::make_shared<testing::StubTransport>();
  // The last segment is 5 because the clock below returns five nanoseconds after the epoch.
  stub->on("PUT", "https://hs.test/_matrix/client/v3/rooms/%21r:x/send/m.room.message/5", 200,
           R"({"event_id":"$e"})");
  stub->on("GET", "https://hs.test/_matrix/client/v3/rooms/%21r:x/messages?dir=b&limit=2", 200,
           R"({"chunk":[]})");
  Session s;
  s.ctx.transport = stub;
  s.ctx.clock = [] { return fromNanos(5); };
  ASSERT_TRUE(matrixSendRun(s.ctx, {.homeserver = "https://hs.test/", .body = "x"}, {"!r:x"}));
  ASSERT_TRUE(matrixReadRun(s.ctx, {.homeserver = "https://hs.test", .limit = 2}, {"!r:x"}));
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.timeout, std::chrono::seconds(15)) << r.url;
  // Both prepared answers must have been used, which confirms the exact URLs, including the slash
  // dropped from the first homeserver.
  EXPECT_TRUE(stub->unused().empty());

  // Nothing listens: the transport's own error, unwrapped.
  Session down;
  // Must stay alive until send() has returned, as the port is meant to refuse for that long. The
  // new Session doesn't carry the stub, so a real connection is attempted.
  varno::testing::RefusingPort closed;
  const std::string hs = "https://127.0.0.1:" + std::to_string(closed.port());
  auto st = send(down, "!r:x", "x", false, hs);
  ASSERT_FALSE(st);
  // A prefix is compared because the real clock supplies the transaction ID, which comes right
  // after it.
  EXPECT_TRUE(st.error().message().starts_with(
      "PUT " + hs + "/_matrix/client/v3/rooms/%21r:x/send/m.room.message/"))
      << st.error().message();
}

}  // namespace
}  // namespace varno::commands
