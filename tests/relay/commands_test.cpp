/*
 * Runs the relay subcommands inside the test process, from the argument list to the error or
 * output a user would see. Each run builds a new command tree over string streams, so no run sees
 * the flags or output of another. The tests of "relay run" all pick settings that make the start
 * fail or print help, since a successful start would keep serving, and they learn from the error
 * message how far the start got. The test of "relay deliveries" puts a stub in place of the
 * network transport and checks the JSON records made from its answer.
 */
#include "relay/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "cli/command.hpp"
#include "support/json_interface.hpp"
#include "support/run_command.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// What one run leaves behind. A failed status carries the error whose message the tests search.
struct Run {
  Status status;
  std::string out, err;
};

// Registers the relay commands before the default ones and gives the command an empty standard
// input. The streams are local, so their text is copied into the result once execute has returned.
Run runRelay(const cli::Args& args) {
  cli::Command root({.use = "varno", .shortHelp = "root"});
  registerRelayCommands(root);
  cli::addDefaultCommands(root);
  std::istringstream in;
  std::ostringstream out, err;
  cli::Context ctx{&in, &out, &err};
  Run r{root.execute(args, ctx), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(RelayCommand, IsListedWithItsFlags) {
  auto help = runRelay({"relay", "run", "--help"});
  ASSERT_TRUE(help.status) << help.status.error().message();
  for (const char* flag :
       {"--secret-file", "--insecure-no-signature", "--register-from", "--state-file", "--store",
        "--delivery-secret-file", "--max-waiting", "--max-connections", "--retry-for", "--keep-for",
        "--park-for", "--pipeline", "--port"}) {
    // The flags are searched one by one, so the order and wording of the help may change without
    // breaking the test, while a missing flag is named in the failure.
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  // The shell completion asks the program for the words that may follow.
  auto top = runRelay({"__complete", ""});
  ASSERT_TRUE(top.status);
  EXPECT_NE(top.out.find("relay\n"), std::string::npos) << top.out;
  auto sub = runRelay({"__complete", "relay", ""});
  ASSERT_TRUE(sub.status);
  EXPECT_NE(sub.out.find("run"), std::string::npos) << sub.out;
}

TEST(RelayCommand, RefusesToStartWithoutAWebhookSecret) {
  // The variable is given no value for the time of the test. A secret in the environment of
  // whoever runs the tests would otherwise satisfy the command.
  EnvGuard env{{"VARNO_RELAY_SECRET", std::nullopt}};
  auto r = runRelay({"relay", "run", "--port", "0", "--state-file", ""});
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("no webhook secret"), std::string::npos)
      << r.status.error().message();
}

TEST(RelayCommand, RefusesBadFlagsBeforeListening) {
  TempDir dir;
  auto secret = dir.write("secret", "s3cret\n");
  // A file that holds nothing but a line end counts as empty, so the line end is not taken as a
  // secret of one byte.
  auto empty = dir.write("empty", "\n");
  struct Case {
    cli::Args args;
    std::string message;
  } cases[] = {
      {{"relay", "run", "--port", "0", "--secret-file", (dir.path() / "missing").string()},
       "webhook secret: reading secret file"},
      {{"relay", "run", "--port", "0", "--secret-file", empty.string()}, "empty"},
      {{"relay", "run", "--port", "0", "--secret-file", secret.string(), "--register-from",
        "10.0.0.0/40"},
       "--register-from: invalid network"},
      {{"relay", "run", "--port", "0", "--insecure-no-signature", "--delivery-secret-file",
        (dir.path() / "missing").string()},
       "delivery secret: reading secret file"},
  };
  for (const auto& c : cases) {
    auto r = runRelay(c.args);
    ASSERT_FALSE(r.status) << c.message;
    EXPECT_NE(r.status.error().message().find(c.message), std::string::npos)
        << r.status.error().message();
    // The secret itself never appears in what the command says.
    EXPECT_EQ(r.status.error().message().find("s3cret"), std::string::npos);
  }
}

// The relay makes the state file's missing folders private, and leaves the mode of a folder that
// exists alone: it may be shared, like a 1777 /tmp.
TEST(RelayCommand, SetsTheModeOnlyOfFoldersItCreates) {
  EnvGuard env{{"VARNO_RELAY_SECRET", std::nullopt}, {"VARNO_DELIVERY_SECRET", std::nullopt}};
  TempDir dir;
  auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type. A failed stat gives 0, which matches no mode expected below.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // An existing shared folder; the garbled state file in it ends the start after the folder step.
  auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  // The mode is set in a step of its own because the one create_directory gives depends on the
  // umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  dir.write("shared/state.json", "{\"registrations\":[{\"repo\":1}]}");
  auto r = runRelay({"relay", "run", "--insecure-no-signature", "--host", "127.0.0.1", "--port",
                     "0", "--state-file", (shared / "state.json").string()});
  ASSERT_FALSE(r.status);
  // This message shows that the start got past the folder and failed on the file's content.
  // Without it the unchanged mode would prove nothing.
  EXPECT_NE(r.status.error().message().find("loading the store"), std::string::npos)
      << r.status.error().message();
  EXPECT_EQ(modeOf(shared), 01777u);

  // Missing folders are made 0700; an address nobody can listen on ends the start after that.
  auto fresh = dir.path() / "fresh" / "deeper";
  // 256 does not fit one part of an IPv4 address, so the failure does not depend on which ports or
  // interfaces the machine has.
  r = runRelay({"relay", "run", "--insecure-no-signature", "--host", "256.0.0.1", "--port", "0",
                "--state-file", (fresh / "state.json").string()});
  ASSERT_FALSE(r.status);
  // Both new levels are checked, since a mode set on the deepest folder alone would leave the one
  // above it open to others.
  EXPECT_EQ(modeOf(dir.path() / "fresh"), 0700u);
  EXPECT_EQ(modeOf(fresh), 0700u);
}

// relay deliveries --json: the relay's answer as records of the documented fields, what it sends
// as 0 or "" for "none" as null.
TEST(RelayDeliveries, JsonAndJq) {
  EnvGuard env{{"VARNO_DELIVERY_SECRET", std::nullopt}};
  auto stub = std::make_shared<testing::StubTransport>();
  // The stub's answer is tied to the URL with "status=failed", so the flag has to reach the query.
  // The first record has a value in issue, last_status and last_error, and the second has 0 or an
  // empty string there, which gives one case for each side of the conversion to null.
  stub->on("GET", "https://relay.test/deliveries?status=failed", 200,
           R"([{"id":"msg_1","event":"issue_comment","repo":"o/r","issue":7,
                "target":"http://10.0.0.5:18081/wakeup","status":"failed","attempts":3,
                "last_status":503,"last_error":"<busy>","next_attempt_at":null,
                "created_at":"2027-01-02T10:00:00Z"},
               {"id":"msg_2","event":"action_run","repo":"o/r","issue":0,
                "target":"http://10.0.0.6:20000/wakeup","status":"failed","attempts":1,
                "last_status":0,"last_error":"","next_attempt_at":null,
                "created_at":"2027-01-02T11:00:00Z"}])");
  auto out = testing::expectJsonInterface(
      {.args = {"relay", "deliveries", "--relay", "https://relay.test", "--status", "failed"},
       .fields = {"id", "event", "repo", "issue", "target", "status", "attempts", "last_status",
                  "last_error", "next_attempt_at", "created_at"},
       .two = {"target", "id"},
       .jq = ".[] | select(.last_status == 503) | .id",
       .jqOut = "msg_1\n"},
      [&](const std::vector<std::string>& a) {
        // The helper chooses the arguments of each run. The transport is put in for every one of
        // them, so no run reaches the network.
        return testing::runCommand({registerRelayCommands}, a,
                                   [&](cli::Context& ctx) { ctx.transport = stub; });
      },
      [&] { return stub->requests().size(); });
  EXPECT_NE(out.find(R"("last_error":"\u003cbusy\u003e")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("issue":null,"target":"http://10.0.0.6:20000/wakeup","status":"failed",)"
                     R"("attempts":1,"last_status":null,"last_error":null,"next_attempt_at":null)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace varno
