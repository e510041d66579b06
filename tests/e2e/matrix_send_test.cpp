// matrix-send and matrix-read as an agent runs them: the built binary, inside a slot's git
// worktree, with nothing but the credentials file to give it a token, talks to a homeserver
// over HTTPS with that slot's Matrix token.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/binary.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::FakeServer;
using testing::TempDir;

bool git(const std::string& dir, const std::vector<std::string>& args) {
  process::Command cmd{.program = "git", .args = args, .workingDir = dir};
  cmd.extraEnv = {{"GIT_AUTHOR_NAME", "t"},
                  {"GIT_AUTHOR_EMAIL", "t@example.org"},
                  {"GIT_COMMITTER_NAME", "t"},
                  {"GIT_COMMITTER_EMAIL", "t@example.org"}};
  auto r = process::run(cmd);
  return r && r->exitCode == 0;
}

TEST(MatrixSendE2E, TheSlotsOwnMatrixTokenReachesTheHomeserver) {
  TempDir tmp;
  auto tls = testing::makeTestCertificates(tmp.path());
  if (!tls) GTEST_SKIP() << "openssl is not available";

  // A repository and its worktree for slot 2, as the slots are laid out.
  const auto repo = tmp.path() / "varno";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(git(repo.string(), {"init", "-q"}));
  ASSERT_TRUE(git(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"}));
  const auto slot = tmp.path() / "varno-slot-2";
  ASSERT_TRUE(git(repo.string(), {"worktree", "add", "-q", slot.string()}));
  const auto workDir = slot / "tools";
  std::filesystem::create_directories(workDir);

  const auto creds = tmp.write(
      "config/credentials.json",
      R"({"varno-slot-2":{"matrix_token":"slot-2-token","matrix_mxid":"@s2:example.org"},)"
      R"("varno-slot-3":{"matrix_token":"slot-3-token"}})");

  FakeServer hs(*tls);
  hs.setDefault([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT") {
      res.set_content(R"({"event_id":"$sent:example.org"})", "application/json");
    } else {
      res.set_content(R"({"chunk":[{"type":"m.room.message","sender":"@op:example.org",)"
                      R"("origin_server_ts":1700000000000,"content":{"body":"hello"}}]})",
                      "application/json");
    }
  });

  // Only the credentials file can give a token: both variables are empty, which counts as unset.
  const std::map<std::string, std::string> env = {
      {"VARNO_CREDENTIALS_PATH", creds.string()},
      {"MATRIX_TOKEN", ""},
      {"MATRIX_BOT_TOKEN", ""},
      {"HOME", tmp.str()},
      {"SSL_CERT_FILE", tls->caFile},
      {"TZ", "UTC0"},
  };
  auto run = [&](const std::vector<std::string>& args, const std::string& dir,
                 std::optional<std::string> input = std::nullopt) {
    process::Command cmd{.program = VARNO_BINARY, .args = args, .stdinData = std::move(input)};
    cmd.workingDir = dir;
    cmd.extraEnv = env;
    return process::run(cmd);
  };

  auto sent = run({"matrix-send", "!ops:example.org", "--stdin", "--homeserver", hs.url()},
                  workDir.string(), "build is green\n");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->exitCode, 0) << sent->stderrText;
  EXPECT_EQ(sent->stdoutText, "$sent:example.org\n");

  auto read = run({"matrix-read", "!ops:example.org", "--homeserver", hs.url(), "--limit", "5"},
                  workDir.string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->exitCode, 0) << read->stderrText;
  EXPECT_EQ(read->stdoutText, "[22:13:20] @op:example.org: hello\n");

  auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_TRUE(reqs[0].path.starts_with("/_matrix/client/v3/rooms/!ops:example.org/send/"))
      << reqs[0].path;
  EXPECT_EQ(reqs[0].body, R"({"body":"build is green\n","msgtype":"m.text"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].query, "dir=b&limit=5");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer slot-2-token");

  // Outside any slot the same environment has no token, and nothing is sent.
  auto outside =
      run({"matrix-send", "!ops:example.org", "--body", "x", "--homeserver", hs.url()}, tmp.str());
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->exitCode, 1);
  EXPECT_NE(outside->stderrText.find("no Matrix token found; set MATRIX_TOKEN, run 'varno matrix "
                                     "provision --save', or set MATRIX_BOT_TOKEN"),
            std::string::npos)
      << outside->stderrText;
  EXPECT_EQ(hs.requests().size(), 2u);
}

}  // namespace
}  // namespace varno
