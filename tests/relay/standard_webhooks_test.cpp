// A real delivery checked by the Standard Webhooks reference library (npm "standardwebhooks",
// installed into tests/node by scripts/install-deps), given the delivery secret base64-encoded
// as its users give it: what the relay sends, any receiver written with that library accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "relay/delivery.hpp"
#include "support/fake_server.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {
namespace {

constexpr std::string_view kAnySecret = "a delivery secret \x01\xff with any bytes";

struct Verdict {
  int exitCode = -1;
  std::string output;
};

Verdict referenceVerify(std::string_view secret, const testing::RecordedRequest& req,
                        const std::string& body) {
  const std::filesystem::path dir = std::filesystem::path(VARNO_TESTS_DIR) / "node";
  json::Ordered input = json::Ordered::object();
  input["secret"] = base64::encode(secret);
  json::Ordered headers = json::Ordered::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  input["headers"] = headers;
  input["body"] = body;
  auto out = process::run({.program = "node",
                           .args = {(dir / "verify_webhook.js").string()},
                           .stdinData = json::encode(input),
                           .workingDir = dir.string()});
  if (!out) return {-1, out.error().message()};
  return {out->exitCode, out->stdoutText + out->stderrText};
}

TEST(StandardWebhooks, TheReferenceVerifierAcceptsARealDelivery) {
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(VARNO_TESTS_DIR) /
                                      "node/node_modules/standardwebhooks"))
      << "run scripts/install-deps";
  testing::FakeServer target;
  target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Deliverer d({.secret = std::string(kAnySecret)});
  const std::string body = R"({"event":"issue_comment","repo":"acme/widgets","issue":7})";
  ASSERT_TRUE(d.enqueue(Delivery{.id = webhooks::newDeliveryId(), .body = body, .what = "e"},
                        {target.url() + "/wakeup"}));
  ASSERT_TRUE(testing::waitFor([&] { return d.delivered() == 1; }));
  auto req = target.requests()[0];

  auto good = referenceVerify(kAnySecret, req, req.body);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_NE(good.output.find(R"("repo":"acme/widgets")"), std::string::npos) << good.output;
  // The library refuses what we would refuse: another secret, another body.
  EXPECT_EQ(referenceVerify("another secret", req, req.body).exitCode, 1);
  EXPECT_EQ(referenceVerify(kAnySecret, req, body + " ").exitCode, 1);
}

}  // namespace
}  // namespace varno::relay
