// The relay as the operator runs it, where a crash is the point: the built binary killed with
// SIGKILL in the middle of a burst to a target that is down, started again on the same store,
// and what it acknowledged arriving once the target is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/background_varno.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::RelayProcess;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kSecret = "forge-hook-secret";

// A comment webhook of its own for every n, signed as the forge signs it.
std::string comment(int n) {
  ::varno::json::Ordered doc;
  doc["action"] = "created";
  doc["issue"] = {{"number", 1 + n % 50}, {"title", "T"}};
  doc["comment"] = {{"body", fmt::format("/claude step {}", n)}, {"user", {{"login", "alice"}}}};
  doc["repository"] = {{"full_name", "acme/widgets"}};
  return ::varno::json::encode(doc);
}

// The delivery id the relay gives a webhook: its body's digest.
std::string idOf(const std::string& body) {
  return "msg_" + crypto::toHex(crypto::sha256(body)).substr(0, 32);
}

// A listener on a port held for it: refusing while down, varno's own server while up, counting
// each delivery id it receives.
class Target {
 public:
  std::string url() const { return port_.url() + "/wakeup"; }
  void up() {
    server_ = std::make_unique<net::HttpServer>();
    server_->handleInline("/wakeup",
                          [this](const net::ServerRequest& req, net::ServerResponse& resp) {
                            std::lock_guard lock(mu_);
                            ++received_[std::string(req.header("webhook-id"))];
                            resp.status = 200;
                          });
    ASSERT_TRUE(server_->listen("127.0.0.1", port_.port()));
    server_->start();
  }
  std::map<std::string, int> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  testing::RefusingPort port_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, int> received_;
};

class RelayStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("secret", kSecret);
    errFile_ = (dir_.path() / "relay.err").string();
  }
  // Starts the relay on its port and store; false when it did not say it listens. With
  // `fileLimit` (bytes) it may then write no file beyond that size, and a write past it fails
  // as on a full disk (SIGXFSZ ignored, as the relay inherits it from here).
  bool start(std::vector<std::string> extra = {}, rlim_t fileLimit = 0) {
    std::vector<std::string> args = {"--host",          "127.0.0.1",
                                     "--port",          std::to_string(relayPort_.port()),
                                     "--secret-file",   (dir_.path() / "secret").string(),
                                     "--state-file",    "",
                                     "--store",         (dir_.path() / "relay.db").string(),
                                     "--register-from", "127.0.0.0/8"};
    args.insert(args.end(), extra.begin(), extra.end());
    const size_t before = TempDir::readFile(errFile_).size();
    if (fileLimit > 0) ::signal(SIGXFSZ, SIG_IGN);
    relay_ = std::make_unique<RelayProcess>(args, errFile_);
    bool up = waitFor(
        [&] {
          auto err = TempDir::readFile(errFile_);
          return err.find("relay: listening on", before) != std::string::npos;
        },
        10s);
    if (up && fileLimit > 0) {
      rlimit limit{.rlim_cur = fileLimit, .rlim_max = fileLimit};
      up = ::prlimit(relay_->pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
    }
    return up;
  }
  std::string base() const { return relayPort_.url(); }
  int registerTarget(const std::string& url) {
    auto r =
        client_.request("POST", base() + "/register", {{"Content-Type", "application/json"}},
                        events::AgentRegistration{.repo = "acme/widgets", .url = url}.encode());
    return r ? r->status : 0;
  }
  int send(const std::string& body) {
    auto r = client_.request("POST", base() + "/forgejo",
                             {{"X-Forgejo-Event", "issue_comment"},
                              {"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)}},
                             body);
    return r ? r->status : 0;
  }

  TempDir dir_;
  std::string errFile_;
  testing::RefusingPort relayPort_;
  std::unique_ptr<RelayProcess> relay_;
  net::HttpClient client_{5s};
};

TEST_F(RelayStore, KilledFiveTimesDuringABurstItDeliversEveryWebhookItAcknowledged) {
  Target target;
  ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  ASSERT_EQ(registerTarget(target.url()), 200);

  constexpr int kWebhooks = 150;
  std::mutex mu;
  std::set<int> acked;
  std::atomic<bool> done{false};
  // The forge's side: each webhook until it is acknowledged (a refused connection or a 503 is
  // sent again, as a forge retrying would).
  std::thread forge([&] {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int i = 0; i < kWebhooks && std::chrono::steady_clock::now() < deadline; ++i) {
      while (send(comment(i)) != 200) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lock(mu);
      acked.insert(i);
    }
    done = true;
  });
  auto ackedCount = [&] {
    std::lock_guard lock(mu);
    return acked.size();
  };
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(
        waitFor([&] { return ackedCount() >= static_cast<size_t>(k * kWebhooks / 6); }, 30s));
    relay_->kill(SIGKILL);
    ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  }
  ASSERT_TRUE(waitFor([&] { return done.load(); }, 90s));
  forge.join();
  ASSERT_EQ(ackedCount(), static_cast<size_t>(kWebhooks));

  // The target comes back and registers again, as a restarted listener does: it is served at
  // once, not when its back-off ends.
  target.up();
  ASSERT_EQ(registerTarget(target.url()), 200);
  std::set<std::string> want;
  for (int i = 0; i < kWebhooks; ++i) want.insert(idOf(comment(i)));
  ASSERT_TRUE(waitFor(
      [&] {
        auto got = target.received();
        return std::all_of(want.begin(), want.end(), [&](auto& id) { return got.contains(id); });
      },
      60s))
      << target.received().size() << " of " << want.size() << " arrived";
  // Nothing else arrived; a repeat (a crash between a commit and its answer) has the same id.
  auto got = target.received();
  size_t repeats = 0;
  for (const auto& [id, n] : got) {
    EXPECT_TRUE(want.contains(id)) << id;
    repeats += static_cast<size_t>(n - 1);
  }
  EXPECT_LE(repeats, 5u * 4) << "repeats only around the crashes";
}

// A target that is down for a while (VARNO_TEST_OUTAGE seconds, 5 by default; the same holds
// for the minute an operator might try) gets everything once it is back, without registering
// again: the back-off keeps trying.
TEST_F(RelayStore, ATargetThatIsDownForAWhileGetsEverythingWhenItReturns) {
  int outage = 5;
  if (const char* s = std::getenv("VARNO_TEST_OUTAGE")) outage = std::max(1, std::atoi(s));
  Target target;
  ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  ASSERT_EQ(registerTarget(target.url()), 200);
  const auto downUntil = std::chrono::steady_clock::now() + std::chrono::seconds(outage);
  std::set<std::string> want;
  for (int i = 0; std::chrono::steady_clock::now() < downUntil; ++i) {
    if (i < 40) {
      ASSERT_EQ(send(comment(i)), 200);
      want.insert(idOf(comment(i)));
    }
    std::this_thread::sleep_for(50ms);
  }
  target.up();
  // The back-off after an outage of t seconds is at most about t (it doubles), so everything
  // is in within twice the outage and a margin.
  ASSERT_TRUE(waitFor(
      [&] {
        auto got = target.received();
        return std::all_of(want.begin(), want.end(), [&](auto& id) { return got.contains(id); });
      },
      std::chrono::seconds(2 * outage + 15)))
      << target.received().size() << " of " << want.size();
  for (const auto& [id, n] : target.received()) EXPECT_EQ(n, 1) << id;
}

// A disk that fills up (here: a file size limit on the relay, so that writing its log fails as
// on a full disk) turns webhooks away with 503; what was acknowledged before arrives after a
// restart, and what was turned away is taken when the forge sends it again.
TEST_F(RelayStore, AFullDiskRefusesWebhooksAndLosesNothingAcknowledged) {
  Target target;
  ASSERT_TRUE(start({}, 1 << 20)) << TempDir::readFile(errFile_);
  ASSERT_EQ(registerTarget(target.url()), 200);
  auto big = [](int n) {
    ::varno::json::Ordered doc;
    doc["action"] = "created";
    doc["issue"] = {{"number", 1 + n % 50}, {"title", "T"}};
    doc["comment"] = {{"body", fmt::format("/claude {} {}", n, std::string(2000, 'x'))},
                      {"user", {{"login", "alice"}}}};
    doc["repository"] = {{"full_name", "acme/widgets"}};
    return ::varno::json::encode(doc);
  };
  std::set<std::string> acked;
  std::vector<int> refused;
  for (int i = 0; i < 400; ++i) {
    int status = send(big(i));
    ASSERT_TRUE(status == 200 || status == 503) << status;
    if (status == 200) {
      acked.insert(idOf(big(i)));
    } else {
      refused.push_back(i);
    }
  }
  ASSERT_FALSE(acked.empty());
  ASSERT_FALSE(refused.empty()) << "the limit never bit";
  EXPECT_NE(TempDir::readFile(errFile_).find("(the forge retries)"), std::string::npos);
  relay_->kill(SIGKILL);

  ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  target.up();
  ASSERT_EQ(registerTarget(target.url()), 200);
  for (int i : refused) {
    ASSERT_EQ(send(big(i)), 200) << i;
    acked.insert(idOf(big(i)));
  }
  ASSERT_TRUE(waitFor(
      [&] {
        auto got = target.received();
        return std::all_of(acked.begin(), acked.end(), [&](auto& id) { return got.contains(id); });
      },
      30s))
      << target.received().size() << " of " << acked.size();
  EXPECT_EQ(target.received().size(), acked.size());
}

// The memory of accepted bodies lives in the store: the same webhook after a restart (a replay,
// or the forge resending) is answered 200 and delivered to nobody.
TEST_F(RelayStore, AReplayAfterARestartIsRefused) {
  Target target;
  target.up();
  ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  ASSERT_EQ(registerTarget(target.url()), 200);
  const std::string body = comment(7);
  ASSERT_EQ(send(body), 200);
  ASSERT_TRUE(waitFor([&] { return target.received().size() == 1; }));
  relay_->kill(SIGTERM);
  ASSERT_TRUE(start()) << TempDir::readFile(errFile_);
  EXPECT_EQ(send(body), 200);
  ASSERT_EQ(send(comment(8)), 200);
  ASSERT_TRUE(waitFor([&] { return target.received().size() == 2; }));
  EXPECT_EQ(target.received().at(idOf(body)), 1);
  EXPECT_NE(TempDir::readFile(errFile_).find("already accepted: not delivered again"),
            std::string::npos);
}

}  // namespace
}  // namespace varno
