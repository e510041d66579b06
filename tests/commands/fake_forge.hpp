#pragma once
// A fake Forgejo over HTTPS on 127.0.0.1 for the Forgejo command tests, and a runner of the
// comment, issue and pr commands in-process with the real libcurl transport.
//
// The test CA is made once per test program; SSL_CERT_FILE points at it while a ForgeTest runs,
// and FORGEJO_TOKEN holds "env-token" unless a test changes it. HOME and the credentials file
// point into the test's own directory, so no real token is ever found.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/registrars.hpp"
#include "support/fake_server.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace varno::testing {

struct CommandRun {
  Status status;
  std::string out;
  std::string err;
  // The run's error text, "" on success.
  std::string error() const { return status ? std::string() : status.error().message(); }
};

class ForgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tls_) GTEST_SKIP() << "openssl is not available";
    env_.set("SSL_CERT_FILE", tls_->caFile);
    env_.set("SSL_CERT_DIR", std::nullopt);
    env_.set("FORGEJO_TOKEN", "env-token");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("VARNO_CREDENTIALS_PATH", (dir_.path() / "credentials.json").string());
    for (const auto& [k, v] : gitTestEnv()) env_.set(k, v);
    forge_ = std::make_unique<FakeServer>(*tls_);
    // By default commands run in a directory that is no git work tree.
    std::filesystem::create_directories(dir_.path() / "plain");
    runner_ = std::make_unique<DirRunner>(dir_.path() / "plain");
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(forge_->port()); }

  // Answers method+path with a fixed status and body.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    forge_->on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  // A git repository with origin remote, whose directory later commands run in.
  std::filesystem::path useGitRepo(const std::string& remote, const std::string& branch = "") {
    auto repo = dir_.path() / "repo";
    makeGitRepo(repo, remote);
    if (!branch.empty()) git(repo, {"checkout", "-q", "-b", branch});
    runner_ = std::make_unique<DirRunner>(repo);
    return repo;
  }

  // Runs `varno <args...>` (the comment, issue and pr families) with stdin and a terminal or
  // not; --host is added after the arguments (before a "--") unless withHost is false.
  CommandRun run(std::vector<std::string> args, const std::string& in = "", bool terminal = false,
                 bool withHost = true) {
    cli::Command root({.use = "varno", .shortHelp = "test"});
    registerCommentCommands(root);
    registerIssueCommands(root);
    registerPRCommands(root);
    if (withHost) {
      // Before a "--", after which every word is an argument.
      auto at = std::find(args.begin(), args.end(), "--");
      args.insert(at, {"--host", host()});
    }
    std::istringstream inStream(in);
    std::ostringstream out, err;
    cli::Context ctx{.in = &inStream, .out = &out, .err = &err, .stdoutIsTerminal = terminal};
    ctx.runner = runner_.get();
    auto st = root.execute(args, ctx);
    stdinLeft_ = inStream.rdbuf()->in_avail();
    return {st, out.str(), err.str()};
  }

  const std::optional<TlsFiles>& tls_ = sharedTestCertificates();
  TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<FakeServer> forge_;
  std::unique_ptr<process::Runner> runner_;
  std::streamsize stdinLeft_ = 0;  // bytes of stdin the last run did not read
};

}  // namespace varno::testing
