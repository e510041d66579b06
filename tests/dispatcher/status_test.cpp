// `dispatcher status`: reading the /slots and /queue answers and laying them out.
#include "dispatcher/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "support/fake_server.hpp"
#include "support/json_interface.hpp"

namespace varno::dispatcher {
namespace {

using namespace std::chrono;

// Each case sits in a different unit range, and smaller units are cut off rather than rounded: 12
// minutes 59 seconds gives "12m". From an hour up, the second unit is padded to two digits, so 52
// hours is 2 days and 4 hours, "2d04h". A negative span, as when two clocks disagree, shows as
// "0s".
TEST(StatusTest, ElapsedTimes) {
  struct Case {
    seconds in;
    const char* want;
  } cases[] = {
      {seconds(-5), "0s"},
      {seconds(45), "45s"},
      {minutes(12) + seconds(59), "12m"},
      {hours(3) + minutes(5), "3h05m"},
      {hours(52), "2d04h"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.in), c.want) << c.in.count();
}

class StatusRender : public ::testing::Test {
 protected:
  // Local time is shown: the tests pin the zone.
  void SetUp() override {
    // The value is copied into a string before setenv, because the pointer getenv returns may no
    // longer be valid once the variable is overwritten.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An absent TZ and an empty one mean different zones to the C library, so a variable that was
    // not set is removed again instead of being set to "". tzset then makes the library read the
    // restored value.
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> oldTZ_;
};

constexpr const char* kSlots = R"({"queue_length": 2, "slots": {
  "a": {"Config": {"Name": "a", "URL": "http://127.0.0.1:1"}, "status": "busy",
        "assigned_issue": 7, "assigned_repo": "owner/name",
        "assigned_at": "2026-12-15T21:00:00+01:00", "opened_pr": 31,
        "checked_at": "2026-12-15T20:59:30Z", "check_passed": true},
  "b\u001b[2J": {"Config": {"Name": "b", "URL": "http://127.0.0.1:2"}, "status": "free",
        "assigned_at": "0001-01-01T00:00:00Z"},
  "c": {"Config": {"Name": "c", "URL": "http://127.0.0.1:3"}, "status": "busy",
        "assigned_at": "2026-12-13T10:00:00Z",
        "checked_at": "2026-12-15T20:58:00Z", "check_passed": false}}})";
// The first entry lacks queued_at and the second has an empty repo with a Matrix room, so each row
// must fill a different gap.
constexpr const char* kQueue = R"([
  {"evt": {"event": "issue_comment", "repo": "owner/name", "issue": 8, "comment": "/claude x"},
   "intent": "a very long request that goes on and on beyond what fits in a column"},
  {"evt": {"event": "matrix_message", "repo": "", "matrix_source": true,
           "matrix_room_id": "!r:x"}, "intent": "ping", "queued_at": "2026-12-15T20:40:00Z"}])";

// The times can be followed by hand. Slot "a" began at 21:00+01:00, which is 20:00 UTC, one hour
// before now. Slot "c" began on another day, so its date is shown too, and 13 December 10:00 to 15
// December 21:00 is 2d11h. The name comes from the map key, with the escape character spelled out
// as text so that it cannot act on a terminal. The long intent is cut to 48 characters, the three
// dots included.
TEST_F(StatusRender, TableAndQueue) {
  auto view = parseStatus(kSlots, kQueue);
  ASSERT_TRUE(view) << view.error().message();
  auto now = system_clock::time_point(seconds(1797368400));  // 2026-12-15T21:00:00Z
  EXPECT_EQ(
      renderStatus(*view, {.now = now}),
      "SLOT      STATUS  WORK              SINCE                         PR   LAST CHECK\n"
      "a         busy    owner/name#7      20:00:00 (for 1h00m)          #31  passed 20:59:30\n"
      "b\\x1b[2J  free    -                 -                             -    -\n"
      "c         busy    (Matrix request)  2026-12-13 10:00 (for 2d11h)  -    failed 20:58:00\n"
      "\nQueue: 2 waiting\n"
      "#  REPOSITORY   ISSUE  WAITING SINCE       INTENT\n"
      "1  owner/name   #8     -                   a very long request that goes on and on "
      "beyon...\n"
      "2  matrix !r:x  -      20:40:00 (for 20m)  ping\n");
  // Colour on the status word only, so the columns stay aligned.
  auto coloured = renderStatus(*view, {.now = now, .colour = true});
  // Padding is counted from the visible word: STATUS is 6 wide plus a gap of 2, so "busy" gets 4
  // spaces, placed after the reset code.
  EXPECT_NE(coloured.find("\x1b[33mbusy\x1b[0m    owner/name#7"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[32mfree\x1b[0m    -"), std::string::npos) << coloured;
}

// A slot busy longer than --busy-warn says so after how long, and its status turns red on a
// terminal; free slots and slots within the limit are shown as always.
TEST_F(StatusRender, SlotsBusyLongerThanTheWarningSaySo) {
  auto view = parseStatus(kSlots, "[]");
  ASSERT_TRUE(view) << view.error().message();
  auto now = system_clock::time_point(seconds(1797368400));  // 2026-12-15T21:00:00Z
  auto out = renderStatus(*view, {.now = now, .busyWarn = hours(4)});
  // One hour is within the four-hour limit, so the cell gains no "over" text; the spaces after it
  // come from the wider cell of slot "c".
  EXPECT_NE(out.find("a         busy    owner/name#7      20:00:00 (for 1h00m)   "),
            std::string::npos)
      << out;
  // Slot "c" has been busy for 59 hours, past the limit of 4. The limit is written in the same
  // form as elapsed times, hence "4h00m".
  EXPECT_NE(
      out.find(
          "c         busy    (Matrix request)  2026-12-13 10:00 (for 2d11h, over 4h00m)  -    "),
      std::string::npos)
      << out;
  auto coloured = renderStatus(*view, {.now = now, .colour = true, .busyWarn = hours(4)});
  EXPECT_NE(coloured.find("\x1b[31mbusy\x1b[0m    (Matrix request)"), std::string::npos)
      << coloured;
  // The warning is judged for each slot: "a" stays yellow in the same output that turns "c" red.
  EXPECT_NE(coloured.find("\x1b[33mbusy\x1b[0m    owner/name#7"), std::string::npos) << coloured;
  // Without a warning nothing is marked.
  EXPECT_EQ(renderStatus(*view, {.now = now}).find(", over"), std::string::npos);
}

TEST_F(StatusRender, EmptyQueue) {
  // The newline after the queue's brackets is plain JSON whitespace and must not make the answer
  // an error.
  auto view = parseStatus(R"({"queue_length": 0, "slots": {}})", "[]\n");
  ASSERT_TRUE(view);
  // With no rows, each column is as wide as its heading. Default options suffice, as no time is
  // shown.
  EXPECT_EQ(renderStatus(*view, {}), "SLOT  STATUS  WORK  SINCE  PR  LAST CHECK\n\nQueue: empty\n");
}

// --json: one flat document of both answers, snake_case keys, what a row lacks as null.
TEST(StatusTest, JsonIsOneFlatDocument) {
  testing::FakeServer dispatcher;
  dispatcher.on("GET", "/slots",
                [](const auto&, auto& res) { res.set_content(kSlots, "application/json"); });
  dispatcher.on("GET", "/queue",
                [](const auto&, auto& res) { res.set_content(kQueue, "application/json"); });
  // Each call builds a new command tree, so flags parsed in one run cannot carry over into the
  // next. Output and errors are captured apart, which lets the JSON be read without messages mixed
  // in.
  auto run = [&](const std::vector<std::string>& args) {
    cli::Command root({.use = "varno", .shortHelp = "test"});
    registerStatusCommand(root.addCommand({.use = "dispatcher", .shortHelp = "d"}));
    std::vector<std::string> full{"dispatcher", "status", "--dispatcher-url", dispatcher.url()};
    full.insert(full.end(), args.begin(), args.end());
    std::istringstream in;
    std::ostringstream out, err;
    auto st = root.execute(full, cli::Context{.in = &in, .out = &out, .err = &err});
    return testing::RunResult{st, out.str(), err.str()};
  };
  // The filter keeps queue entries with a Matrix room, so only "ping" passes. The last argument
  // lets the helper read how many requests the fake dispatcher has received.
  auto out =
      testing::expectJsonInterface({.args = {},
                                    .fields = {"slots", "queue"},
                                    .two = {"queue", "slots"},
                                    .jq = ".queue[] | select(.matrix_room_id != null) | .intent",
                                    .jqOut = "ping\n"},
                                   run, [&] { return dispatcher.requests().size(); });
  auto doc = nlohmann::ordered_json::parse(out);
  // Ordered JSON compares objects with their key order, so moving a field in the output breaks
  // this too. The start time keeps its +01:00 offset here, whereas the table converts it to local
  // time.
  EXPECT_EQ(doc["slots"][0], nlohmann::ordered_json::parse(R"({"name":"a","status":"busy",
      "repo":"owner/name","issue":7,"since":"2026-12-15T21:00:00+01:00","opened_pr":31,
      "last_check_ok":true,"last_check_at":"2026-12-15T20:59:30Z","url":"http://127.0.0.1:1"})"));
  // A slot that was never checked reports null, which a reader must be able to tell from the false
  // of a failed check, as slot "c" has below.
  EXPECT_EQ(doc["slots"][1]["last_check_ok"], nullptr);
  EXPECT_EQ(doc["slots"][1]["last_check_at"], nullptr);
  EXPECT_EQ(doc["slots"][2]["last_check_ok"], false);
  EXPECT_EQ(doc["slots"][1]["name"], "b\x1b[2J");
  // The zero time of year 1 means no assignment and comes out as null, not as a date.
  EXPECT_EQ(doc["slots"][1]["since"], nullptr);
  EXPECT_EQ(doc["slots"][1]["repo"], nullptr);
  // The empty repo string and the fields the entry lacks all become null, so a script has one test
  // for "not there".
  EXPECT_EQ(doc["queue"][1], nlohmann::ordered_json::parse(R"({"event":"matrix_message",
      "repo":null,"issue":null,"title":null,"user":null,"matrix_room_id":"!r:x","intent":"ping",
      "since":"2026-12-15T20:40:00Z"})"));
  // The writer's escapes for what a slot's name may hold.
  EXPECT_NE(out.find(R"({"name":"b\u001b[2J","status":"free")"), std::string::npos) << out;
}

TEST(StatusTest, AnswersThatAreNotTheDispatchersAreErrors) {
  // Each case pairs one bad answer with an acceptable one, so only the bad one can cause the
  // error: text that is not JSON, a wrong container, a wrong field type, or a time that does not
  // parse.
  struct Case {
    const char* slots;
    const char* queue;
  } cases[] = {
      {"404 page not found", "[]"},
      {R"({"slots": []})", "[]"},
      {R"({"slots": {"a": {"status": 1}}})", "[]"},
      {R"({"slots": {"a": {"assigned_at": "yesterday"}}})", "[]"},
      {R"({"slots": {}})", "{}"},
      {R"({"slots": {}})", R"([{"evt": {"issue": "eight"}}])"},
  };
  // The failure must come back as an empty result; an exception from the JSON library that got out
  // would fail the test.
  for (const auto& c : cases) EXPECT_FALSE(parseStatus(c.slots, c.queue)) << c.slots << c.queue;
}

}  // namespace
}  // namespace varno::dispatcher
