// The delivery-id memory on disk: what one lifetime of a receiver acted on, the next one does not
// act on again; what it released, the next one takes.
#include "webhooks/id_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "webhooks/signature.hpp"

namespace varno::webhooks {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One lifetime of a receiver: a gate whose memory lives in `path`, on a clock the test moves.
struct Lifetime {
  Time now;
  DeliveryGate gate;
  explicit Lifetime(const std::string& path, Time at) : now(at), gate("", [this] { return now; }) {
    auto st = gate.persistIn(path);
    EXPECT_TRUE(st) << st.error().message();
  }
  bool act(const std::string& id) {
    return gate.admit(VerifiedRequest{.id = id}).verdict == DeliveryGate::Verdict::kAct;
  }
};

TEST(IdLog, ALaterLifetimeRemembersClaimsAndReleasesWithinTheWindow) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/state.json.ids";
  const Time t0{std::chrono::hours(500000)};
  {
    Lifetime first(path, t0);
    EXPECT_TRUE(first.act("msg_kept"));
    EXPECT_TRUE(first.act("msg_released"));
    first.gate.release("msg_released");
    first.now = t0 + 50min;
    EXPECT_TRUE(first.act("msg_late"));
    EXPECT_TRUE(first.gate.claimKey("comment:42"));
  }
  {
    Lifetime second(path, t0 + 55min);
    EXPECT_FALSE(second.act("msg_kept"));
    EXPECT_FALSE(second.act("msg_late"));
    EXPECT_FALSE(second.gate.claimKey("comment:42"));
    EXPECT_TRUE(second.gate.seen("comment:42"));
    // Released on disk too: the retry of a failed attempt is acted on.
    EXPECT_TRUE(second.act("msg_released"));
  }
  {
    // An hour after its claim an id is forgotten, as in memory.
    Lifetime third(path, t0 + 61min);
    EXPECT_TRUE(third.act("msg_kept"));
    EXPECT_FALSE(third.act("msg_late"));
  }
}

// A claim in memory only is a repeat for this lifetime at once, and for the next one only once
// it was kept, with the time of the claim; a settled one is forgotten by the next lifetime.
TEST(IdLog, AClaimInMemoryReachesTheLogOnlyWhenKept) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/state.json.ids";
  const Time t0{std::chrono::hours(500000)};
  {
    Lifetime first(path, t0);
    auto inMemory = [&](const std::string& id) {
      return first.gate.admitInMemory(VerifiedRequest{.id = id}).verdict;
    };
    EXPECT_EQ(inMemory("msg_kept"), DeliveryGate::Verdict::kAct);
    EXPECT_EQ(inMemory("msg_kept"), DeliveryGate::Verdict::kRepeat);
    EXPECT_EQ(inMemory("msg_settled"), DeliveryGate::Verdict::kAct);
    EXPECT_EQ(inMemory("msg_lost"), DeliveryGate::Verdict::kAct);
    auto kept = [&](const std::string& key) {
      auto k = first.gate.keep(key);
      EXPECT_TRUE(k) << k.error().message();
      return k && *k;
    };
    EXPECT_TRUE(first.gate.claimKeyInMemory("comment:7"));
    EXPECT_FALSE(first.gate.claimKeyInMemory("comment:7"));
    EXPECT_EQ(slurp(path), "");
    first.now = t0 + 10min;
    EXPECT_EQ(kept("msg_kept"), true);
    EXPECT_EQ(kept("msg_kept"), false);  // one line
    EXPECT_EQ(kept("comment:7"), true);
    first.gate.settle("msg_settled");
    EXPECT_EQ(kept("msg_settled"), false);
    EXPECT_FALSE(first.act("msg_settled"));  // still a repeat in this lifetime
    // msg_lost: the process ends before its request was on disk.
  }
  {
    Lifetime second(path, t0 + 55min);
    EXPECT_FALSE(second.act("msg_kept"));
    EXPECT_FALSE(second.gate.claimKey("comment:7"));
    EXPECT_TRUE(second.act("msg_settled"));
    EXPECT_TRUE(second.act("msg_lost"));
  }
  {
    // Kept at +10 min with the time of its claim: forgotten an hour after the claim.
    Lifetime third(path, t0 + 61min);
    EXPECT_TRUE(third.act("msg_kept"));
  }
}

TEST(IdLog, ATornLastLineAndForeignLinesAreNoRecords) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/ids";
  const Time t0{std::chrono::hours(500000)};
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count();
  dir.write("ids", "c " + std::to_string(secs) + " msg_whole\n" + "garbage line\n" +
                       "c notanumber msg_bad\n" + "c " + std::to_string(secs) + " msg_torn");
  Lifetime l(path, t0 + 1min);
  EXPECT_FALSE(l.act("msg_whole"));
  EXPECT_TRUE(l.act("msg_torn"));
  EXPECT_TRUE(l.act("msg_bad"));
  // Rewritten at start from what it holds: the torn tail and the garbage are gone.
  EXPECT_EQ(slurp(path).find("garbage"), std::string::npos);
  EXPECT_EQ(slurp(path).find("msg_torn\n"), slurp(path).rfind("msg_torn\n"));
}

TEST(IdLog, StaysBoundedByTheMemorysCap) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/ids";
  const Time t0{std::chrono::hours(500000)};
  ReplayGuard guard(1h, 10);
  auto log = IdLog::open(path, guard, t0);
  ASSERT_TRUE(log) << log.error().message();
  for (int i = 0; i < 100; ++i) {
    std::string id = "msg_" + std::to_string(i);
    ASSERT_TRUE(guard.claim(id, t0));
    ASSERT_TRUE((*log)->claimed(id, t0));
  }
  // Rewritten from the memory whenever it held twice the cap in lines.
  EXPECT_LE((*log)->lines(), 20u);
  size_t lines = 0;
  for (char c : slurp(path)) lines += c == '\n';
  EXPECT_LE(lines, 30u);
  ReplayGuard next(1h, 10);
  ASSERT_TRUE(IdLog::open(path, next, t0));
  EXPECT_FALSE(next.claim("msg_99", t0));
  EXPECT_TRUE(next.claim("msg_0", t0));
}

TEST(IdLog, RefusesAFileThatIsNotOurOwn) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/etc/hostname", dir.path() / "ids");
  ReplayGuard guard;
  auto log = IdLog::open(dir.str() + "/ids", guard, std::chrono::system_clock::now());
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message().find("symbolic link"), std::string::npos)
      << log.error().message();
}

}  // namespace
}  // namespace varno::webhooks
