// `varno forgejo mirror-repo`: the migration request, name inference, Forgejo's answers and the
// two output lines.
#include "commands/forgejo_mirror.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/registrars.hpp"
#include "support/run_command.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::StubTransport;

// The stub matches method and full URL, so this host must equal the `--host` that run() passes.
constexpr const char* kMigrate = "https://forge.test/api/v1/repos/migrate";

using testing::RunResult;

// Each test registers answers in stub_, calls run(), then reads back the recorded requests and the
// captured output. Nothing goes over the network, because run() puts the stub in place of the
// transport.
class ForgejoMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FORGEJO_TOKEN", "tok");
    // An empty home keeps a tea configuration on the machine from supplying a token; the no-token
    // case below depends on it.
    env_.set("HOME", home_.str());
  }

  RunResult run(std::vector<std::string> args) {
    // These words go in front of the test's own, so a second `--host` in args comes later on the
    // line and wins.
    args.insert(args.begin(), {"forgejo", "mirror-repo", "--host", "forge.test"});
    // stub_ is read when the callback runs, so a test may replace the pointer between two runs.
    return testing::runCommand({registerForgejoMirrorCommands, registerForgejoProvisionCommands},
                               args, [&](cli::Context& ctx) { ctx.transport = stub_; });
  }

  testing::TempDir home_;
  testing::EnvGuard env_;
  std::shared_ptr<StubTransport> stub_ = std::make_shared<StubTransport>();
};

TEST_F(ForgejoMirrorTest, SendsTheMigrationAndNamesTheMirror) {
  stub_->on("POST", kMigrate, 201,
            R"({"id":9,"full_name":"Team/Tool","html_url":"https://forge.test/Team/Tool"})");
  // The name "tool" comes from the URL. The answer spells it "Team/Tool", so the output check can
  // tell Forgejo's name from the one that was sent.
  auto r = run({"https://github.com/up/tool.git", "--owner", "team"});
  ASSERT_TRUE(r.status) << r.message();
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"clone_addr":"https://github.com/up/tool.git","repo_name":"tool",)"
            R"("repo_owner":"team","mirror":true,"mirror_interval":"8h0m0s","private":false})");
  EXPECT_EQ(reqs[0].headers, (net::Headers{{"Authorization", "token tok"},
                                           {"Content-Type", "application/json"},
                                           {"Accept", "application/json"}}));
  // The migration has its own 30 s limit, longer than other Forgejo calls.
  EXPECT_EQ(reqs[0].timeout, std::chrono::seconds(30));
  // The advice names the mirror by Forgejo's full name, whatever --owner was.
  EXPECT_EQ(r.out,
            "Mirrored: https://forge.test/Team/Tool\n"
            "Add to sourcebot configmap: \"Team/Tool\"\n");
}

TEST_F(ForgejoMirrorTest, FlagsReachTheBodyAndOwnerNameStandInForAMissingFullName) {
  // With no full_name in the answer, the advice line is built from the flags: owner "me" and name
  // "x" give "me/x".
  stub_->on("POST", kMigrate, 201, R"({"html_url":"https://forge.test/me/x"})");
  auto r = run({"https://example.com/a/b.git", "--owner", "me", "--name", "x", "--private",
                "--mirror-interval", "1h"});
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(stub_->requests()[0].body,
            R"({"clone_addr":"https://example.com/a/b.git","repo_name":"x","repo_owner":"me",)"
            R"("mirror":true,"mirror_interval":"1h","private":true})");
  EXPECT_EQ(r.out, "Mirrored: https://forge.test/me/x\nAdd to sourcebot configmap: \"me/x\"\n");
}

TEST(MirrorName, InferredFromTheURL) {
  struct Case {
    std::string url, name;
  };
  // The name is what follows the last slash, less one ".git" at the end. A trailing slash or a
  // bare ".git" leaves an empty name, which is not an error here.
  const Case cases[] = {
      {"https://github.com/up/tool.git", "tool"},
      {"https://github.com/up/tool", "tool"},
      {"git@github.com:up/tool.git", "tool"},
      {"tool.git", "tool"},
      {"tool", "tool"},
      {"https://github.com/up/", ""},
      {".git", ""},
      {"https://h/a.git.git", "a.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirrorNameFromURL(c.url), c.name) << c.url;
}

TEST_F(ForgejoMirrorTest, FailuresAndTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // a prefix when it ends in "..."
  };
  // Status 409 has a text of its own; 422 and 500 show the status and the body, trimmed at both
  // ends. A 201 alone is not enough: "[1]" is valid JSON but no object, so it is a parse error.
  const Case cases[] = {
      {409, "{\"message\":\"exists\"}", "repository already exists on Forgejo"},
      {422, "  {\"message\":\"bad\"}\n", "Forgejo returned HTTP 422: {\"message\":\"bad\"}"},
      {500, "", "Forgejo returned HTTP 500: "},
      {201, "not json", "parsing response: ..."},
      {201, "[1]", "parsing response: ..."},
  };
  for (const auto& c : cases) {
    // A new stub drops the earlier answer and requests, so requests()[0] after the loop belongs to
    // the last case.
    stub_ = std::make_shared<StubTransport>();
    stub_->on("POST", kMigrate, c.status, c.body);
    auto r = run({"https://github.com/up/", "--owner", "me"});
    ASSERT_FALSE(r.status) << c.message;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << r.message();
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(r.out, "");
  }
  // An empty inferred name is sent as it is; Forgejo judges it.
  EXPECT_NE(stub_->requests()[0].body.find(R"("repo_name":"")"), std::string::npos);
}

TEST_F(ForgejoMirrorTest, TokenIsLookedUpBeforeTheOwnerIsChecked) {
  struct Case {
    std::optional<std::string> token;
    std::string message;
  };
  // Neither case gives --owner, so the first could fail on both counts; its message shows which
  // check runs first.
  const Case cases[] = {
      {std::nullopt, "no token found; set FORGEJO_TOKEN or configure tea"},
      {"tok", "--owner is required"},
  };
  for (const auto& c : cases) {
    env_.set("FORGEJO_TOKEN", c.token);
    auto r = run({"https://github.com/up/tool.git"});
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(ForgejoMirrorTest, TransportFailureIsReturnedUnwrapped) {
  // No answer is registered, so the stub itself fails, and its text must come through with no
  // prefix added.
  auto r = run({"https://github.com/up/tool.git", "--owner", "me", "--host", "other.test"});
  EXPECT_EQ(r.message(), "no stub for POST https://other.test/api/v1/repos/migrate");
}

}  // namespace
}  // namespace varno::commands
