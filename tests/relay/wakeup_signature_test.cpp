// Delivery signatures at the two receivers of `/wakeup` posts: the dispatcher and a slot's
// listener refuse what is not signed with their delivery secret, and the dispatcher signs what
// it sends to slots.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/wakeup.hpp"
#include "dispatcher/dispatcher.hpp"
#include "relay/signature.hpp"
#include "support/fake_server.hpp"

namespace varno {
namespace {

using testing::FakeServer;

constexpr std::string_view kSecret = "delivery-secret";
constexpr std::string_view kBody = R"({"event":"action_run","repo":"acme/widgets","branch":"b"})";

struct Case {
  std::string name;
  net::Headers headers;
  std::string body;
  int want;
};

std::vector<Case> signatureCases() {
  std::string changed(kBody);
  changed[changed.size() - 3] = 'c';
  const std::string good = relay::deliverySignature(kSecret, kBody);
  return {
      {"signed", {{"X-Varno-Signature", good}}, std::string(kBody), 200},
      {"wrong secret",
       {{"X-Varno-Signature", relay::deliverySignature("other", kBody)}},
       std::string(kBody),
       401},
      {"missing", {}, std::string(kBody), 401},
      {"body changed by one byte", {{"X-Varno-Signature", good}}, changed, 401},
      {"bare hex without sha256=",
       {{"X-Varno-Signature", relay::hmacHex(kSecret, kBody)}},
       std::string(kBody),
       401},
  };
}

net::ServerRequest post(const Case& c) {
  return net::ServerRequest{.method = "POST",
                            .path = "/wakeup",
                            .headers = c.headers,
                            .body = c.body,
                            .remoteAddr = "127.0.0.1"};
}

class NoComments : public dispatcher::ForgejoCommenter {
 public:
  Status postComment(const std::string&, int64_t, const std::string&) override { return ok(); }
};

std::unique_ptr<dispatcher::Dispatcher> newDispatcher(std::vector<dispatcher::SlotConfig> slots,
                                                      std::string secret,
                                                      std::vector<std::string>* log) {
  auto mu = std::make_shared<std::mutex>();
  dispatcher::Deps deps{.logger = log::Logger([log, mu](std::string_view l) {
                          std::lock_guard lock(*mu);
                          log->emplace_back(l);
                        }),
                        .deliverySecret = std::move(secret)};
  return dispatcher::newDispatcher("acme/widgets", "http://127.0.0.1:1", "http://127.0.0.1:1", "",
                                   slots, std::make_shared<NoComments>(), "", std::move(deps));
}

TEST(DispatcherWakeup, RefusesPostsNotSignedWithTheDeliverySecret) {
  std::vector<std::string> log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = "http://127.0.0.1:1"}},
                         std::string(kSecret), &log);
  for (const auto& c : signatureCases()) {
    net::ServerResponse resp;
    d->handleWakeup(post(c), resp);
    EXPECT_EQ(resp.status, c.want) << c.name;
  }
  bool logged = false;
  for (const auto& l : log) logged |= l.find("refused /wakeup from 127.0.0.1") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(DispatcherWakeup, WithoutASecretUnsignedPostsAreTaken) {
  std::vector<std::string> log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = "http://127.0.0.1:1"}}, "", &log);
  net::ServerResponse resp;
  d->handleWakeup(post({"unsigned", {}, std::string(kBody), 200}), resp);
  EXPECT_EQ(resp.status, 200);
}

TEST(DispatcherWakeup, SignsWhatItSendsToSlots) {
  FakeServer slot;
  slot.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  std::vector<std::string> log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = slot.url()}}, std::string(kSecret), &log);
  net::ServerResponse resp;
  d->handleBroadcast(net::ServerRequest{.method = "POST",
                                        .path = "/broadcast",
                                        .body = R"({"message":"hello"})",
                                        .remoteAddr = "127.0.0.1"},
                     resp);
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto reqs = slot.requests("POST", "/wakeup");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Varno-Signature"), relay::deliverySignature(kSecret, reqs[0].body));
}

TEST(ListenerWakeup, RefusesPostsNotSignedWithTheDeliverySecret) {
  std::mutex mu;
  std::vector<std::string> lines, diags;
  agent::WakeupListenerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.deliverySecret = std::string(kSecret);
  cfg.wakeupOut = [&](std::string_view l) -> Status {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    return ok();
  };
  cfg.diagnostics = [&](std::string_view l) {
    std::lock_guard lock(mu);
    diags.emplace_back(l);
  };
  agent::WakeupListener listener(std::move(cfg));
  int accepted = 0;
  for (const auto& c : signatureCases()) {
    net::ServerResponse resp;
    listener.handleWakeup(post(c), resp);
    EXPECT_EQ(resp.status, c.want) << c.name;
    accepted += c.want == 200;
  }
  // Only the signed post reached the session and its pending queue.
  EXPECT_EQ(lines, std::vector<std::string>{"WAKEUP " + std::string(kBody) + "\n"});
  EXPECT_EQ(listener.queue().drain().size(), static_cast<size_t>(accepted));
  ASSERT_FALSE(diags.empty());
  EXPECT_NE(diags[0].find("refused /wakeup from 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace varno
