#include "dispatcher/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace varno::dispatcher {
namespace {

// Waits for the work outstanding to end on a thread of its own, which a test that fails can
// leave behind: the future says when it has.
std::future<void> whenIdle(const std::shared_ptr<Outstanding>& outstanding) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  std::thread([outstanding, done] {
    outstanding->waitIdle();
    done->set_value();
  }).detach();
  return f;
}

constexpr auto kBound = std::chrono::seconds(10);

// Jobs posted from several threads at once run one at a time, on the executor's own thread, each
// poster's in the order it posted them; waitIdle() returns once all of them have run.
TEST(SerialExecutor, RunsJobsOneAtATimeInTheOrderTheyWerePosted) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 250;
  auto outstanding = std::make_shared<Outstanding>();
  SerialExecutor ex(outstanding);
  std::mutex mu;
  std::vector<std::vector<int>> ran(kPosters);
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> elsewhere{0};  // jobs that ran on another thread
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kJobsEach; ++i) {
        ex.post([&, p, i] {
          int now = ++running;
          int most = mostAtOnce.load();
          while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
          }
          if (!ex.onThisThread()) ++elsewhere;
          {
            std::lock_guard lock(mu);
            ran[p].push_back(i);
          }
          std::this_thread::yield();  // a second job running now would be seen above
          --running;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_EQ(whenIdle(outstanding).wait_for(kBound), std::future_status::ready);

  std::vector<int> inOrder(kJobsEach);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  std::lock_guard lock(mu);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(ran[p], inOrder) << "poster " << p;
  EXPECT_EQ(mostAtOnce.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_FALSE(ex.onThisThread());
}

// A job that blocks holds the jobs behind it; work that goes on as a chain of jobs (a job posting
// the next one, here across the two executors of one group) is outstanding until its last link
// has ended.
TEST(SerialExecutor, ABlockedJobHoldsTheRestAndChainsCountUntilTheirEnd) {
  auto outstanding = std::make_shared<Outstanding>();
  SerialExecutor first(outstanding), second(outstanding);
  std::promise<void> releaseFirst, releaseLast;
  std::shared_future<void> firstReleased = releaseFirst.get_future().share();
  std::shared_future<void> lastReleased = releaseLast.get_future().share();
  std::atomic<bool> behindRan{false};
  std::atomic<int> links{0};
  std::atomic<bool> lastStarted{false};
  first.post([firstReleased] { firstReleased.wait_for(kBound); });
  first.post([&] { behindRan = true; });
  // second → first (behind the blocked job) → second, where the last link waits to be let go.
  second.post([&] {
    ++links;
    first.post([&] {
      ++links;
      second.post([&, lastReleased] {
        ++links;
        lastStarted = true;
        lastReleased.wait_for(kBound);
      });
    });
  });

  auto idle = whenIdle(outstanding);
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(behindRan);
  EXPECT_EQ(links.load(), 1);
  releaseFirst.set_value();
  // The last link runs: until it ends, the work is not done.
  ASSERT_TRUE(varno::testing::waitFor([&] { return lastStarted.load(); }));
  EXPECT_TRUE(behindRan);
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  releaseLast.set_value();
  ASSERT_EQ(idle.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(links.load(), 3);
}

// The destructor runs what was posted before it, then ends the thread.
TEST(SerialExecutor, EndsAfterTheJobsAlreadyPosted) {
  auto outstanding = std::make_shared<Outstanding>();
  std::vector<int> ran;
  {
    SerialExecutor ex(outstanding);
    for (int i = 0; i < 100; ++i) ex.post([&ran, i] { ran.push_back(i); });
  }
  EXPECT_EQ(ran.size(), 100u);
  // Nothing is left outstanding.
  EXPECT_EQ(whenIdle(outstanding).wait_for(kBound), std::future_status::ready);
}

// A job that throws is a fault in the dispatcher, and the table it was deciding on may be half
// made: the process ends, naming the exception, rather than decide on. (A restart reads the
// state file and the journal, which hold every hand-over begun.)
TEST(SerialExecutorDeathTest, AJobThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto outstanding = std::make_shared<Outstanding>();
        SerialExecutor ex(outstanding);
        ex.post([] { throw std::runtime_error("a fault in an effect"); });
        ex.post([] { std::_Exit(0); });  // reached only if the executor went on
        whenIdle(outstanding).wait_for(kBound);
        std::_Exit(0);  // reached only if the executor swallowed the exception or ended quietly
      },
      "a fault in an effect");
}

}  // namespace
}  // namespace varno::dispatcher
