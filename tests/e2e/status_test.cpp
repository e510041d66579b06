// What an operator sees of a running system: `varno dispatcher status` against a dispatcher that
// runs (in this process, on loopback) or that does not.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/time.hpp"
#include "dispatcher/dispatcher.hpp"
#include "support/binary.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::runVarno;

class StatusAgainstDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    auto since = timeutil::fromSystem(system_clock::now() - minutes(12) - seconds(5));
    dir_.write("state.json", R"({"slots": {
      "varno-slot-1": {"status": "busy", "assigned_issue": 7, "assigned_repo": "owner/name",
                       "assigned_at": ")" +
                                 timeutil::formatRFC3339(since) +
                                 R"(", "opened_pr": 31},
      "varno-slot-2": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z"}},
      "queue": [{"evt": {"event": "issue_comment", "repo": "owner/name", "issue": 8,
                         "title": "<img src=x onerror=alert(1)>", "comment": "/claude add\ntests"},
                 "intent": "add\ntests"}]})");
    std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing_.port());
    disp_ =
        dispatcher::newDispatcher("owner/name", nowhere, "", "",
                                  {{"varno-slot-1", nowhere, ""}, {"varno-slot-2", nowhere, ""}},
                                  nullptr, (dir_.path() / "state.json").string(),
                                  dispatcher::Deps{.logger = log::Logger([](std::string_view) {})});
    ASSERT_TRUE(disp_->load());
    auto port = disp_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    url_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  testing::TempDir dir_;
  testing::RefusingPort refusing_;
  std::unique_ptr<dispatcher::Dispatcher> disp_;
  std::string url_;
};

TEST_F(StatusAgainstDispatcher, PrintsTheSlotTableAndTheQueue) {
  auto r = runVarno({"dispatcher", "status", "--dispatcher-url", url_ + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Not a terminal: no colour.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(^SLOT +STATUS +WORK +SINCE +PR\n)"
                        R"(varno-slot-1 +busy +owner/name#7 +\d\d:\d\d:\d\d \(for 12m\) +#31\n)"
                        R"(varno-slot-2 +free +- +- +-\n)"
                        R"(\nQueue: 1 waiting\n)"
                        R"(# +REPOSITORY +ISSUE +WAITING SINCE +INTENT\n)"
                        R"(1 +owner/name +#8 +- +add\\ntests\n$)")))
      << r.out;

  auto j = runVarno({"dispatcher", "status", "--dispatcher-url", url_, "--json"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["slots"]["queue_length"], 1);
  EXPECT_EQ(doc["slots"]["slots"]["varno-slot-1"]["opened_pr"], 31);
  EXPECT_EQ(doc["queue"][0]["evt"]["title"], "<img src=x onerror=alert(1)>");
}

TEST(DispatcherStatusTest, NoDispatcherIsAClearErrorAndExitOne) {
  testing::RefusingPort port;
  std::string url = "http://127.0.0.1:" + std::to_string(port.port());
  auto r = runVarno({"dispatcher", "status", "--dispatcher-url", url});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: cannot read the dispatcher's /slots: GET " + url +
                       "/slots: cannot reach 127.0.0.1:" + std::to_string(port.port()) +
                       ": connection refused"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace varno
