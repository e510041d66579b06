// The built binary opens a pull request from inside a slot worktree under that slot's own
// Forgejo account: no flag but the title, no FORGEJO_TOKEN, the token from the credentials
// file's entry for the worktree's slot, the head from the checked-out branch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "support/fake_server.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(PRCreateE2E, ASlotWorktreeUsesItsOwnTokenAndBranch) {
  TempDir dir;
  auto tls = testing::makeTestCertificates(dir.path());
  if (!tls) GTEST_SKIP() << "openssl is not available";
  testing::FakeServer forge(*tls);
  forge.on("POST", "/api/v1/repos/team/proj/pulls",
           [](const httplib::Request&, httplib::Response& res) {
             res.status = 201;
             res.set_content(R"({"number":31,"title":"t","state":"open",
                                 "html_url":"https://forge.example/team/proj/pulls/31"})",
                             "application/json");
           });

  auto main = dir.path() / "proj";
  testing::makeGitRepo(main, "git@forge.example:team/proj.git");
  auto slot = dir.path() / "varno-slot-3";
  testing::git(main, {"worktree", "add", "-q", slot.string(), "-b", "feature"});
  // Another slot's entry sits beside it and must not be used.
  auto creds = dir.write("config/credentials.json", R"({
  "varno-slot-2": {"forgejo_token": "slot2-token", "forgejo_username": "varno-slot-2-bot"},
  "varno-slot-3": {"forgejo_token": "slot3-token", "forgejo_username": "varno-slot-3-bot"}
})");
  std::filesystem::create_directories(dir.path() / "home");

  EnvGuard env{{"FORGEJO_TOKEN", std::nullopt},
               {"HOME", (dir.path() / "home").string()},
               {"VARNO_CREDENTIALS_PATH", creds.string()},
               {"SSL_CERT_FILE", tls->caFile},
               {"SSL_CERT_DIR", std::nullopt}};
  for (const auto& [k, v] : testing::gitTestEnv()) env.set(k, v);

  // From the worktree's root and from a directory below it.
  std::filesystem::create_directories(slot / "src" / "lib");
  for (const auto& cwd : {slot, slot / "src" / "lib"}) {
    forge.clearRequests();
    process::Command cmd{.program = VARNO_BINARY,
                         .args = {"pr", "create", "--title", "t", "--host",
                                  "127.0.0.1:" + std::to_string(forge.port())}};
    cmd.workingDir = cwd.string();
    auto r = process::run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->stderrText;
    EXPECT_EQ(r->stdoutText, "#31 t\nhttps://forge.example/team/proj/pulls/31\n");
    EXPECT_EQ(r->stderrText, "");

    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u) << cwd;
    EXPECT_EQ(reqs[0].header("Authorization"), "token slot3-token");
    EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"","head":"feature","title":"t"})");
  }
}

}  // namespace
}  // namespace varno
