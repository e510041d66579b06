#include "agent/pending_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varno::agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A queue on a hand-moved clock with the listener's 10-minute window.
class PendingQueueTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  PendingQueue q{PendingQueue::kDrainWindow, [this] { return t; }};
};

TEST_F(PendingQueueTest, KeepsEverythingBeforeTheFirstDrainInOrderAndByteForByte) {
  Strings offered = {R"({"event":"a"})", "not json\n", std::string("\0\xff", 2), "",
                     R"( {"event" : "b"} )"};
  for (int i = 0; i < 3; ++i) {
    t += 1h;  // time passing before the first drain changes nothing
    for (const auto& e : offered) q.enqueue(e);
  }
  Strings want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), offered.begin(), offered.end());
  EXPECT_EQ(q.drain(), want);
  EXPECT_EQ(q.drain(), Strings{});  // a second drain finds nothing
}

TEST_F(PendingQueueTest, DropsEventsUpToTheEndOfTheWindowAfterADrain) {
  struct Case {
    std::chrono::nanoseconds after;
    bool kept;
  };
  const Case cases[] = {
      {0ns, false},         {5min, false},
      {10min - 1ns, false}, {10min, false},  // exactly at the end still counts as inside
      {10min + 1ns, true},  {3h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "event " << c.after.count() << "ns after the drain");
    auto drainedAt = t;
    q.drain();
    t = drainedAt + c.after;
    q.enqueue("e");
    t += 1ns;
    auto got = q.drain();
    EXPECT_EQ(got, c.kept ? Strings{"e"} : Strings{});
    t += 1h;  // leave the window so the next case starts from its own drain
    q.drain();
  }
}

TEST_F(PendingQueueTest, AnEmptyDrainStillRestartsTheWindowAndOldEventsNeverExpire) {
  EXPECT_EQ(q.drain(), Strings{});  // empty, yet the window starts now
  t += 9min;
  q.enqueue("dropped");
  t += 2min;  // 11 minutes after the drain
  q.enqueue("kept-1");
  t += 24h;  // queued events stay however long nobody drains
  q.enqueue("kept-2");
  EXPECT_EQ(q.drain(), (Strings{"kept-1", "kept-2"}));
  t += 1min;
  q.enqueue("dropped-again");
  EXPECT_EQ(q.drain(), Strings{});
}

TEST(PendingQueueClock, DefaultsToTheMonotonicClock) {
  PendingQueue q(1h);
  q.enqueue("a");
  EXPECT_EQ(q.drain(), Strings{"a"});
  q.enqueue("inside the window");
  EXPECT_EQ(q.drain(), Strings{});
}

TEST(PendingQueueLimit, RefusesWhatWouldPassTheByteLimitUntilADrain) {
  auto t = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
  PendingQueue q(
      PendingQueue::kDrainWindow, [&t] { return t; }, 10);
  EXPECT_TRUE(q.enqueue("12345"));
  EXPECT_TRUE(q.enqueue("1234"));
  EXPECT_FALSE(q.enqueue("12"));  // 11 bytes would be too many
  EXPECT_TRUE(q.enqueue("1"));    // exactly at the limit
  EXPECT_FALSE(q.enqueue("1"));   // full
  EXPECT_TRUE(q.enqueue(""));     // an empty event takes no room
  EXPECT_EQ(q.drain(), (Strings{"12345", "1234", "1", ""}));
  t += 11min;
  EXPECT_FALSE(q.enqueue("12345678901"));  // larger than the whole limit
  EXPECT_TRUE(q.enqueue("1234567890"));
  EXPECT_EQ(q.drain(), Strings{"1234567890"});
  EXPECT_EQ(PendingQueue().maxBytes(), size_t{256} << 20);
}

}  // namespace
}  // namespace varno::agent
