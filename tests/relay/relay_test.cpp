#include "relay/relay.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace varno::relay {
namespace {

// A relay stand-in on loopback that records every call and answers with a set status.
class FakeRelay {
 public:
  struct Call {
    std::string method, path, contentType, body;
  };

  FakeRelay() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      calls_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      res.set_content(answer_, "text/plain");
    };
    server_.Post(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that runs, so wait until it does.
    testing::waitFor([this] { return server_.is_running(); });
  }
  ~FakeRelay() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Call> calls_;
  int status_ = 200;
  std::string answer_ = "ok";
};

const net::HttpClient kClient(std::chrono::seconds(10));

TEST(RelayCall, RegisterAndDeregisterSendTheSameRecord) {
  FakeRelay relay;
  relay.answer(201, "created");
  ASSERT_TRUE(relayCall(kClient, kMethodRegister, relay.url(), "o/r", 12, "",
                        "http://10.0.0.2:20001/wakeup"));
  relay.answer(204, "");
  ASSERT_TRUE(relayCall(kClient, kMethodDeregister, relay.url(), "o/r", 12, "",
                        "http://10.0.0.2:20001/wakeup"));
  auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string want = R"({"repo":"o/r","issue":12,"url":"http://10.0.0.2:20001/wakeup"})";
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, "/register");
    EXPECT_EQ(c.contentType, "application/json");
    EXPECT_EQ(c.body, want);
  }
}

TEST(RelayCall, WildcardAndBranchRecords) {
  FakeRelay relay;
  ASSERT_TRUE(relayCall(kClient, "POST", relay.url(),
                        events::agentRegistration{.Repo = "o/r", .URL = "http://h:18081/wakeup"}));
  ASSERT_TRUE(relayCall(kClient, "POST", relay.url(), "o/r", 0, "feat/x", "http://h/wakeup"));
  auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"repo":"o/r","url":"http://h:18081/wakeup"})");
  EXPECT_EQ(calls[1].body, R"({"repo":"o/r","branch":"feat/x","url":"http://h/wakeup"})");
}

TEST(RelayCall, StatusFromThreeHundredFails) {
  FakeRelay relay;
  for (int status : {300, 404, 503}) {
    relay.answer(status, "no such repo\nsecond line");
    auto st = relayCall(kClient, "DELETE", relay.url(), "o/r", 0, "", "http://h/wakeup");
    ASSERT_FALSE(st.has_value()) << status;
    EXPECT_EQ(st.error().message(),
              "relay returned HTTP " + std::to_string(status) + ": no such repo\nsecond line");
  }
}

TEST(RelayCall, TransportErrorPassesThrough) {
  std::string url;
  {
    FakeRelay gone;
    url = gone.url();
  }
  auto st = relayCall(kClient, "POST", url, "o/r", 0, "", "http://h/wakeup");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("relay returned", 0), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find(url + "/register"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace varno::relay
