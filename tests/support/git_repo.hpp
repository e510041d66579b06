#pragma once
// Real git repositories for tests: git runs with the user's and the system's configuration shut
// out, so that neither an insteadOf rule nor a missing identity changes what a test sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace varno::testing {

// The environment under which tests run git (also useful for an EnvGuard around code that
// runs git itself).
inline std::map<std::string, std::string> gitTestEnv() {
  return {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_AUTHOR_NAME", "Test"},        {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
          {"GIT_COMMITTER_NAME", "Test"},     {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

// Runs `git args...` in dir; a failure to start or a non-zero exit fails the current test.
// Returns its standard output.
inline std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Command cmd{.program = "git", .args = args};
  cmd.workingDir = dir.string();
  cmd.extraEnv = gitTestEnv();
  auto r = process::run(cmd);
  if (!r) {
    ADD_FAILURE() << "git: " << r.error().message();
    return {};
  }
  if (r->exitCode != 0) {
    ADD_FAILURE() << "git " << ::testing::PrintToString(args) << " exited " << r->exitCode << ": "
                  << r->stderrText;
  }
  return r->stdoutText;
}

// A new repository in dir (created when missing) on branch main with one commit and, when
// remote is non-empty, that URL as origin.
inline void makeGitRepo(const std::filesystem::path& dir, const std::string& remote = {}) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
  if (!remote.empty()) git(dir, {"remote", "add", "origin", remote});
}

// Runs commands in dir unless they name their own working directory, with real processes: the
// way a command started in that directory would run git.
class DirRunner : public process::Runner {
 public:
  explicit DirRunner(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<process::Outcome> run(const process::Command& cmd) override {
    auto c = cmd;
    if (c.workingDir.empty()) c.workingDir = dir_.string();
    return process::run(c);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace varno::testing
