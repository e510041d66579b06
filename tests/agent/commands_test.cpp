/*
 * Runs the `agent` command group in the test process and checks what a user and the servers behind
 * it would see. Each runAgent call builds a new command tree and new string streams, so no flag
 * value passes from one run to the next. Working directory, environment and the fake servers'
 * request logs do outlast a run, and the tests set or clear them through guard objects and
 * explicit resets. A typical test programs a fake relay or dispatcher, runs a command, compares
 * its message and output, then reads the recorded requests, often to show that a failing command
 * sent nothing.
 */
#include "agent/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/commands.hpp"
#include "cli/command.hpp"
#include "slot/slot.hpp"
#include "support/fake_server.hpp"
#include "support/json_interface.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace varno::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using varno::testing::FakeServer;
using varno::testing::TempDir;

struct Outcome {
  Status status;
  std::string out, err;
  // Empty on success, so comparing it with an expected error text also fails when a command
  // succeeds by mistake.
  std::string message() const { return status ? "" : status.error().message(); }
};

// Runs `varno agent ...` in-process on a freshly built tree.
Outcome runAgent(const std::vector<std::string>& args) {
  cli::Command root({.use = "varno", .shortHelp = "DRQM varno monorepo toolkit"});
  registerAgentCommands(root);
  std::istringstream in;
  std::ostringstream out, err;
  // Callers pass arguments from the subcommand on; the group name is put in front here.
  cli::Args full = {"agent"};
  full.insert(full.end(), args.begin(), args.end());
  Outcome o;
  // The input stream is empty, so a command that reads it meets the end at once.
  o.status = root.execute(full, cli::Context{&in, &out, &err});
  // Output is copied on failure too, since several tests check what a failed command had printed
  // by then.
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Whether something listens on 127.0.0.1:port.
bool connectsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The descriptor is tested first, so a failed socket() counts as "not listening" and connect
  // never sees -1.
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Runs the test body in a directory and returns to where it was.
class Cwd {
 public:
  // The old directory is saved before anything changes, and the new one is created first because
  // current_path() fails on a missing directory. The change applies to the whole process, not just
  // to this object's scope.
  explicit Cwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  // Declare a Cwd after the TempDir it points into: locals are destroyed in reverse order, so the
  // process has left the directory before the TempDir goes.
  ~Cwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A fake dispatcher whose two endpoints answer what the test sets.
class DispatcherTest : public ::testing::Test {
 protected:
  void answer(int status, std::string body) {
    for (const char* path : {"/slot/free", "/slot/opened-pr"}) {
      // Status and body are captured by value because the handler runs after this call has
      // returned. A test calls answer() again to change the replies for its next runs.
      dispatcher.on("POST", path, [status, body](const auto&, auto& res) {
        res.status = status;
        res.set_content(body, "text/plain; charset=utf-8");
      });
    }
  }
  TempDir tmp;
  FakeServer dispatcher;
};

TEST(AgentTree, GroupAndSubcommands) {
  cli::Command root({.use = "varno"});
  registerAgentCommands(root);
  auto* agent = root.findChild("agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_FALSE(agent->runnable());
  EXPECT_EQ(agent->info().shortHelp,
            "Agent session utilities (relay registration, wakeup listener)");
  std::vector<std::string> uses;
  for (const auto& c : agent->commands()) uses.push_back(c->info().use);
  // The list must match exactly, in whatever order, so a new subcommand has to be added here. The
  // use text carries the argument ("opened-pr <pr>"), while findChild below finds the same command
  // as "opened-pr".
  EXPECT_THAT(uses, ::testing::UnorderedElementsAre("wakeup", "register", "deregister", "slot-info",
                                                    "done", "opened-pr <pr>", "pending"));

  // One row per flag: type name and default are compared in their printed form, so the boolean
  // --all has an empty type name and the default "false", and an empty string list shows as "[]".
  struct FlagCase {
    std::string command, flag, type, def;
  } flags[] = {
      {"wakeup", "relay", "string", ""},
      {"wakeup", "repo", "string", "quennelwyn/varno"},
      {"wakeup", "issue", "int", "0"},
      {"wakeup", "all", "", "false"},
      {"wakeup", "port", "int", "19999"},
      {"wakeup", "allow-sender", "stringArray", "[]"},
      {"wakeup", "dispatcher-url", "string", "http://127.0.0.1:18081"},
      {"register", "url", "string", ""},
      {"deregister", "branch", "string", ""},
      {"done", "slot", "string", ""},
      {"opened-pr", "dispatcher-url", "string", "http://127.0.0.1:18081"},
      {"done", "delivery-secret-file", "string", ""},
      {"opened-pr", "delivery-secret-file", "string", ""},
      {"pending", "port", "int", "19999"},
      {"pending", "delivery-secret-file", "string", ""},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.command + " --" + f.flag);
    auto* cmd = agent->findChild(f.command);
    ASSERT_NE(cmd, nullptr);
    auto* flag = cmd->flags().lookup(f.flag);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->typeName(), f.type);
    // The default of --relay is not compared; its row checks just the type and that there is no
    // shorthand.
    if (f.flag != "relay") {
      EXPECT_EQ(flag->defValue, f.def);
    }
    EXPECT_TRUE(flag->shorthand.empty());
  }
  // slot-info's only flags are the machine output's, made when the command is to run.
  auto* slotInfo = agent->findChild("slot-info");
  slotInfo->prepareFlags();
  // Fatal if wrong, because the next lines index both entries.
  ASSERT_EQ(slotInfo->flags().all().size(), 2u);
  EXPECT_EQ(slotInfo->flags().all()[0]->name, "json");
  EXPECT_EQ(slotInfo->flags().all()[1]->name, "jq");
}

TEST(AgentOpenedPR, NeedsExactlyOneArgument) {
  // --slot takes the following word as its value, so "varno-slot-1" does not count as the argument
  // and the command has received 0.
  auto o = runAgent({"opened-pr", "--slot", "varno-slot-1"});
  EXPECT_EQ(o.message(), "accepts 1 arg(s), received 0");
}

TEST(AgentRelayCommands, RegisterAndDeregisterSendTheRecordAndReport) {
  FakeServer relay;
  // The relay answers 201 here and 200 to the DELETE; both must count as success.
  relay.on("POST", "/register", [](const auto&, auto& res) { res.status = 201; });
  relay.on("DELETE", "/register", [](const auto&, auto& res) { res.status = 200; });
  auto reg = runAgent({"register", "--relay", relay.url(), "--repo", "acme/app", "--issue", "5",
                       "--branch", "fix-1", "--url", "http://host:20000/wakeup"});
  ASSERT_TRUE(reg.status) << reg.message();
  EXPECT_EQ(reg.out,
            "registered: relay=" + relay.url() + " repo=acme/app url=http://host:20000/wakeup\n");
  auto dereg = runAgent({"deregister", "--relay", relay.url(), "--repo", "acme/app", "--issue", "5",
                         "--branch", "fix-1", "--url", "http://host:20000/wakeup"});
  ASSERT_TRUE(dereg.status) << dereg.message();
  EXPECT_EQ(dereg.out,
            "deregistered: relay=" + relay.url() + " repo=acme/app url=http://host:20000/wakeup\n");

  // Both commands must send these exact bytes: the keys in this order, and the issue as a number
  // although the flag gave it as text.
  const std::string record =
      R"({"repo":"acme/app","issue":5,"branch":"fix-1","url":"http://host:20000/wakeup"})";
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "DELETE");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/register");
    EXPECT_EQ(r.body, record);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST(AgentRelayCommands, Failures) {
  FakeServer relay;
  relay.on("POST", "/register", [](const auto&, auto& res) {
    res.status = 400;
    // The line break at the end of this reply is missing from the expected message below: relay
    // errors are trimmed, unlike the dispatcher errors tested further down.
    res.set_content("bad record\n", "text/plain");
  });
  relay.on("DELETE", "/register", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("no such registration", "text/plain");
  });
  // The first row shows that --all does not replace --issue or --branch for register, though
  // wakeup accepts it. The next rows leave out one required value at a time, and the last two are
  // complete and fail on the relay's answer.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"register", "--all", "--url", "http://h/wakeup"}, "one of --issue or --branch is required"},
      {{"deregister", "--url", "http://h/wakeup"}, "one of --issue or --branch is required"},
      {{"register", "--issue", "5"}, "--url is required for register"},
      {{"deregister", "--branch", "b"}, "--url is required for deregister"},
      {{"register", "--issue", "5", "--url", "http://h/wakeup", "--relay", relay.url()},
       "registering: relay returned HTTP 400: bad record"},
      {{"deregister", "--issue", "5", "--url", "http://h/wakeup", "--relay", relay.url()},
       "deregistering: relay returned HTTP 404: no such registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto o = runAgent(c.args);
    EXPECT_EQ(o.message(), c.message);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(relay.requestCount(), 2u);  // only the two complete commands reached the relay
}

TEST(AgentSlotInfo, PrintsTheWorktreesSlotOrFails) {
  TempDir tmp;
  {
    // Starts in a subdirectory, so the slot must be found from a parent directory's name. Each Cwd
    // has its own block, so this directory is left before the next is entered.
    Cwd in(tmp.path() / "varno-slot-3" / "docs");
    auto o = runAgent({"slot-info"});
    ASSERT_TRUE(o.status) << o.message();
    EXPECT_EQ(o.out, "slot=varno-slot-3\nport=20001\n");
  }
  {
    Cwd in(tmp.path() / "elsewhere");
    auto o = runAgent({"slot-info"});
    // The expected path is asked of the process while still inside the directory, since
    // current_path() gives it with symbolic links resolved and tmp.path() may not.
    EXPECT_EQ(o.message(), "not inside a varno-slot-N worktree (current path: " +
                               std::filesystem::current_path().string() + ")");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(DispatcherTest, DoneMarksTheSlotFree) {
  // An empty reply is enough: the line printed below is made from the slot name, not from the
  // body.
  answer(200, "");
  auto o = runAgent({"done", "--slot", "varno-slot-4", "--dispatcher-url", dispatcher.url()});
  ASSERT_TRUE(o.status) << o.message();
  EXPECT_EQ(o.out, "slot varno-slot-4 marked free\n");

  // The second run gives no --slot, so the name must come from the directory, again from below the
  // worktree's root.
  Cwd in(tmp.path() / "varno-slot-6" / "src");
  o = runAgent({"done", "--dispatcher-url", dispatcher.url()});
  ASSERT_TRUE(o.status) << o.message();
  EXPECT_EQ(o.out, "slot varno-slot-6 marked free\n");

  auto reqs = dispatcher.requests("POST", "/slot/free");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"slot":"varno-slot-4"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"slot":"varno-slot-6"})");
}

TEST_F(DispatcherTest, DoneAndOpenedPRFailures) {
  answer(404, "unknown slot\n");
  std::string noWorktree;
  {
    Cwd in(tmp.path() / "plain");
    // This is slot-info's own error with a prefix that tells the user about --slot.
    noWorktree =
        "--slot not set and could not auto-detect from path: not inside a varno-slot-N "
        "worktree (current path: " +
        std::filesystem::current_path().string() + ")";
    // The slot is looked for before the argument is read.
    EXPECT_EQ(runAgent({"done", "--dispatcher-url", dispatcher.url()}).message(), noWorktree);
    EXPECT_EQ(runAgent({"opened-pr", "abc", "--dispatcher-url", dispatcher.url()}).message(),
              noWorktree);
  }
  // Checked before the runs that do reach the dispatcher, as the count covers the whole test so
  // far.
  EXPECT_EQ(dispatcher.requestCount(), 0u);

  // The reply body comes through as it was sent, line break included; only done adds context.
  EXPECT_EQ(runAgent({"done", "--slot", "s", "--dispatcher-url", dispatcher.url()}).message(),
            "notifying dispatcher: HTTP 404: unknown slot\n");
  EXPECT_EQ(
      runAgent({"opened-pr", "12", "--slot", "s", "--dispatcher-url", dispatcher.url()}).message(),
      "HTTP 404: unknown slot\n");

  // A dispatcher that wants signatures, asked without the secret: both say how to give it. A
  // wrong secret's refusal comes through as it was sent.
  const std::string hint =
      ": this dispatcher requires signed requests; give --delivery-secret-file or set "
      "VARNO_DELIVERY_SECRET";
  // When the hint is added, the reply's final line break is dropped so that the hint continues the
  // same line; without a hint, the body keeps it.
  answer(401, "missing webhook-id header\n");
  EXPECT_EQ(runAgent({"done", "--slot", "s", "--dispatcher-url", dispatcher.url()}).message(),
            "notifying dispatcher: HTTP 401: missing webhook-id header" + hint);
  EXPECT_EQ(
      runAgent({"opened-pr", "12", "--slot", "s", "--dispatcher-url", dispatcher.url()}).message(),
      "HTTP 401: missing webhook-id header" + hint);
  // The command line is the same as in the run before, so it is the reply's text that decides
  // whether the hint is added.
  answer(401, "invalid signature\n");
  EXPECT_EQ(runAgent({"done", "--slot", "s", "--dispatcher-url", dispatcher.url()}).message(),
            "notifying dispatcher: HTTP 401: invalid signature\n");

  // Nobody listening: both wrap the connection error.
  varno::testing::RefusingPort closed;
  // Each list is copied, since the common flags are appended to it. Here opened-pr has the
  // "notifying dispatcher: " prefix too, which it lacks for HTTP errors.
  for (auto args : {std::vector<std::string>{"done"}, std::vector<std::string>{"opened-pr", "3"}}) {
    args.insert(args.end(), {"--slot", "s", "--dispatcher-url", closed.url()});
    auto o = runAgent(args);
    // Just the prefix and the address are fixed; the wording of the connection error is left open.
    EXPECT_THAT(o.message(), StartsWith("notifying dispatcher: "));
    EXPECT_THAT(o.message(), HasSubstr("127.0.0.1:" + std::to_string(closed.port())));
  }
}

TEST_F(DispatcherTest, OpenedPRReadsTheNumberLikeAFormattedScan) {
  answer(200, "ok");
  // A sign, a leading space, base prefixes and underscores are accepted, and reading stops at the
  // first character that does not fit. "0X1Fzz" stops at z with 1*16+15 = 31, and "017" is octal,
  // 1*8+7 = 15. Rejected are values below 1, text with no digits after its sign or prefix, and a
  // number beyond the range of int64_t, such as the last row.
  struct Case {
    std::string arg;
    int64_t pr;  // 0: rejected
  } cases[] = {
      {"42", 42},
      {"180abc", 180},
      {"+7", 7},
      {" 9", 9},
      {"0x1f", 31},
      {"0X1Fzz", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0", 0},
      {"-4", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"0x", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argument \"" + c.arg + "\"");
    // The rows share one dispatcher, so its log is emptied to let each row count its own requests.
    dispatcher.clearRequests();
    // The "--" ends flag parsing; without it "-4" would be read as a flag and never reach the
    // number check.
    auto o = runAgent(
        {"opened-pr", "--slot", "varno-slot-2", "--dispatcher-url", dispatcher.url(), "--", c.arg});
    if (c.pr == 0) {
      EXPECT_EQ(o.message(), "pr must be a positive integer, got \"" + c.arg + "\"");
      EXPECT_EQ(dispatcher.requestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(o.status) << o.message();
    EXPECT_EQ(o.out, "slot varno-slot-2 recorded opened PR #" + std::to_string(c.pr) + "\n");
    auto reqs = dispatcher.requests("POST", "/slot/opened-pr");
    ASSERT_EQ(reqs.size(), 1u);
    // The parsed number is sent, not the text: "180abc" goes out as 180, unquoted.
    EXPECT_EQ(reqs[0].body, "{\"pr\":" + std::to_string(c.pr) + ",\"slot\":\"varno-slot-2\"}");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

TEST(AgentWakeup, StartUpFailuresComeBeforeAnythingElse) {
  TempDir tmp;
  FakeServer relay;
  // The first row names nothing to listen for. The second passes that check with --all and fails
  // on the log file, whose parent directory is missing and is not created for it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--slot", "s", "--port", "0", "--url", "http://h/wakeup", "--relay", relay.url()},
       "one of --issue, --branch, or --all is required"},
      {{"--all", "--slot", "s", "--log-file", (tmp.path() / "missing" / "w.log").string(), "--url",
        "http://h/wakeup", "--relay", relay.url()},
       "opening log file " + (tmp.path() / "missing" / "w.log").string() + ": open " +
           (tmp.path() / "missing" / "w.log").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "wakeup");
    auto o = runAgent(args);
    EXPECT_EQ(o.message(), c.message);
  }
  // Registration has to come after these checks, or the relay would hold a callback address for a
  // listener that never started.
  EXPECT_EQ(relay.requestCount(), 0u);
}

TEST(AgentWakeup, ARelayRefusalEndsTheCommand) {
  TempDir tmp;
  // Points the variable into the fresh directory, where the test puts no such file, so a setting
  // in the surrounding environment cannot affect the run.
  varno::testing::EnvGuard env{{"VARNO_CREDENTIALS_PATH", (tmp.path() / "creds.json").string()}};
  FakeServer relay;
  relay.on("POST", "/register", [](const auto&, auto& res) {
    // The refusal is also what lets the test finish: once registered, the command would go on
    // serving and runAgent would not return.
    res.status = 500;
    res.set_content("down", "text/plain");
  });
  auto log = (tmp.path() / "w.log").string();
  auto o = runAgent({"wakeup", "--issue", "3", "--slot", "s", "--port", "0", "--log-file", log,
                     "--url", "http://192.0.2.1:1/wakeup", "--relay", relay.url()});
  EXPECT_EQ(o.message(), "registering with relay: relay returned HTTP 500: down");
  EXPECT_THAT(o.err, HasSubstr("logging to " + log + "\n"));
  // The mode must be exactly 0600, with no access for group or others.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Standard output is this process's own again.
  EXPECT_EQ(TempDir::readFile(log), "");
}

// The listener binds the port the flags give, else the one the worktree's name gives. Each case
// finds that port held by this test, so its start ends at the bind, naming the port, before
// anything reaches the relay; with a port of the kernel's choosing, the callback URL carries
// the port the listener holds (the relay only records the URL: nothing connects to the LAN
// address).
TEST(AgentWakeup, PortComesFromTheWorktreeUnlessBothSlotAndPortAreGiven) {
  // The runs below pass no --url, so the command must build its callback from the LAN address;
  // without one there is nothing to test.
  if (auto ip = slot::lanIP(); !ip) {
    GTEST_SKIP() << "no LAN address on this machine: " << ip.error().message();
  }
  TempDir tmp;
  varno::testing::EnvGuard env{{"VARNO_CREDENTIALS_PATH", (tmp.path() / "creds.json").string()}};
  FakeServer relay;
  // Atomic because the relay's handler sets it while the test's own thread is still inside
  // runAgent.
  std::atomic<bool> callbackListening{false};
  relay.on("POST", "/register", [&](const auto& req, auto& res) {
    std::smatch port;
    // Takes the digits between the colon and the path, so a URL ending in ":41234/wakeup" gives
    // 41234.
    if (std::regex_search(req.body, port, std::regex(R"(:([0-9]+)/wakeup")"))) {
      // This has to be tried while the registration is being answered: after the refusal the
      // command ends and its port is closed.
      callbackListening = connectsOnLoopback(std::stoi(port[1]));
    }
    res.status = 500;
  });
  // Two different held ports, so the port named in the bind error tells which source was used.
  varno::testing::OccupiedPort worktreePort, flagPort;
  // Turns the held port back into the slot number that maps to it. Since slot-info prints 20001
  // for slot 3, the base is 19998, and a held port of 40000, say, needs the directory
  // varno-slot-20002.
  const int64_t slotNumber = worktreePort.port() - slot::kPortBase;
  // A port at or below the base would give zero or a negative number, which cannot stand for a
  // slot.
  ASSERT_GT(slotNumber, 0);
  Cwd in(tmp.path() / ("varno-slot-" + std::to_string(slotNumber)) / "src");
  const std::string log = (tmp.path() / "w.log").string();
  const std::string flag = std::to_string(flagPort.port());
  // The rows cover all four combinations: --port decides whenever it is given, with or without
  // --slot, and --slot alone leaves the directory's port in use.
  struct Case {
    std::vector<std::string> flags;
    int port;
  } cases[] = {
      {{}, worktreePort.port()},
      {{"--slot", "mine"}, worktreePort.port()},
      {{"--port", flag}, flagPort.port()},
      {{"--slot", "mine", "--port", flag}, flagPort.port()},
  };
  auto run = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"wakeup", "--all", "--log-file", log, "--relay", relay.url()};
    args.insert(args.end(), flags.begin(), flags.end());
    return runAgent(args);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    auto o = run(c.flags);
    // Only the end of the message is compared, which leaves the address before the port open.
    EXPECT_THAT(o.message(), ::testing::EndsWith(":" + std::to_string(c.port) +
                                                 ": bind: address already in use"));
  }
  EXPECT_EQ(relay.requestCount(), 0u);

  // With port 0 the kernel picks a free one, so the command must bind first and build the callback
  // URL from the port it got.
  auto o = run({"--port", "0"});
  // The relay's reply has no body, so nothing follows the last colon.
  EXPECT_EQ(o.message(), "registering with relay: relay returned HTTP 500: ");
  // Fatal if wrong, because the failure text of the next check reads the first request.
  ASSERT_EQ(relay.requestCount(), 1u);
  EXPECT_TRUE(callbackListening) << relay.requests()[0].body;
}

// The default log file sits at a predictable path in /tmp and receives dispatch tokens.
TEST(AgentWakeup, TheDefaultLogFileIsAPrivateFileOfOurOwn) {
  namespace fs = std::filesystem;
  TempDir tmp;
  varno::testing::EnvGuard env{{"VARNO_CREDENTIALS_PATH", (tmp.path() / "creds.json").string()}};
  FakeServer relay;
  relay.on("POST", "/register", [](const auto&, auto& res) { res.status = 500; });
  // The process id keeps test runs on one machine apart, as they share /tmp: process 4242 uses
  // /tmp/wakeup-agent-test-4242.log.
  const std::string slotName = "agent-test-" + std::to_string(::getpid());
  const fs::path log = "/tmp/wakeup-" + slotName + ".log";
  // Removes the path however the test ends, including after a failed assertion. fs::remove accepts
  // a missing file and deletes a symbolic link itself, not its target.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove(p); }
  } cleanup{log};
  // No --log-file is passed, so the command has to arrive at the path in `log` from the slot name.
  auto run = [&] {
    return runAgent({"wakeup", "--all", "--slot", slotName, "--port", "0", "--url",
                     "http://192.0.2.1:1/wakeup", "--relay", relay.url()});
  };

  // Someone else's link planted at that path is not followed.
  fs::create_symlink(tmp.path() / "victim", log);
  // This is the text of ELOOP, which open() gives for a final symbolic link under O_NOFOLLOW; the
  // link itself is no loop.
  EXPECT_EQ(run().message(), "opening log file " + log.string() + ": open " + log.string() +
                                 ": too many levels of symbolic links");
  // The link points at a missing file, so opening through it with creation allowed would have made
  // this one.
  EXPECT_FALSE(fs::exists(tmp.path() / "victim"));
  // The link has to go first, or the stream below would write through it into the temporary
  // directory.
  fs::remove(log);

  // A file left readable by others is made private before anything is written to it.
  { std::ofstream(log) << "old line\n"; }
  // Sets 0644 explicitly, so the starting mode does not depend on the umask.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  auto o = run();
  EXPECT_EQ(o.message(), "registering with relay: relay returned HTTP 500: ");
  EXPECT_THAT(o.err, HasSubstr("logging to " + log.string() + "\n"));
  // Creating a file with mode 0600 has no effect on one that already exists, so this shows that
  // the command changes the mode itself.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TempDir::readFile(log), "old line\n");  // appended to, never truncated
}

}  // namespace
}  // namespace varno::agent

namespace varno::agent {
namespace {

// slot-info and pending with --json and --jq: the record of the worktree's slot, and the kept
// events as records with the wire record's keys, absent ones null.
TEST(AgentJson, SlotInfoAndPending) {
  TempDir tmp;
  Cwd in(tmp.path() / "varno-slot-3" / "docs");
  // Serves as the request count for slot-info, which talks to no server, so it stays 0; pending
  // passes its listener's real count instead.
  size_t none = 0;
  // Adapts runAgent's Outcome to the result type that the shared JSON checks take.
  auto run = [](const std::vector<std::string>& a) {
    auto o = runAgent(a);
    return testing::RunResult{o.status, o.out, o.err};
  };
  auto info = testing::expectJsonInterface({.args = {"slot-info"},
                                            .fields = {"slot", "port"},
                                            .two = {"port", "slot"},
                                            .jq = ".port",
                                            .jqOut = "20001\n"},
                                           run, [&none] { return none; });
  // The port is a JSON number here, the same 20001 that the plain output shows for slot 3.
  EXPECT_EQ(info, "{\"slot\":\"varno-slot-3\",\"port\":20001}\n");

  testing::EnvGuard env{{"VARNO_DELIVERY_SECRET", std::nullopt}};
  FakeServer listener;
  listener.on("GET", "/pending", [](const auto&, auto& res) {
    // The two events differ in the keys they carry, and the second has an empty repo, so the
    // --json run must fill gaps of both kinds.
    res.set_content(
        R"([{"event":"issue_comment","repo":"o/r","issue":7,"title":"<x>","user":"ann",)"
        R"("comment":"/claude go"},)"
        R"({"event":"matrix_message","repo":"","matrix_room_id":"!r:x","matrix_source":true,)"
        R"("comment":"hi"}])"
        "\n",
        "application/json");
  });
  const std::string port = std::to_string(listener.port());
  // The jq filter drops the first event, whose matrix_source is not true, and prints the second
  // one's room id as bare text without quotes.
  auto pending = testing::expectJsonInterface(
      {.args = {"pending", "--port", port},
       .fields = {"event", "repo", "issue", "title", "user", "comment", "branch", "status",
                  "matrix_room_id", "matrix_source"},
       .two = {"comment", "event"},
       .jq = ".[] | select(.matrix_source) | .matrix_room_id",
       .jqOut = "!r:x\n"},
      run, [&listener] { return listener.requests().size(); });
  EXPECT_TRUE(pending.starts_with(
      R"([{"event":"issue_comment","repo":"o/r","issue":7,"title":"\u003cx\u003e","user":"ann",)"
      R"("comment":"/claude go","branch":null,"status":null,"matrix_room_id":null,)"
      R"("matrix_source":false},{"event":"matrix_message","repo":null,"issue":null,)"))
      << pending;

  // Without --json the answer is printed as it came.
  auto raw = runAgent({"pending", "--port", port});
  // Here "<x>" stays unescaped and no keys are filled in, which tells the listener's own bytes
  // from the records built for --json.
  EXPECT_TRUE(
      raw.out.starts_with(R"([{"event":"issue_comment","repo":"o/r","issue":7,"title":"<x>")"))
      << raw.out;
}

}  // namespace
}  // namespace varno::agent
