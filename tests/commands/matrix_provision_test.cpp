// `varno matrix provision` with a fake kubectl first on PATH: the mas-cli command lines, reuse of
// existing users, the token picked out of the tool's output, the nested errors and saving.
#include "commands/matrix_provision.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "support/fake_kubectl.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using Argv = std::vector<std::string>;

using testing::RunResult;

// Prepends the two command words, so callers pass flags only. The line goes through the command's
// real registrar, so flag parsing and the required-flag rules are exercised along with the
// provisioning itself.
RunResult runMatrixProvision(const std::vector<std::string>& args) {
  std::vector<std::string> full{"matrix", "provision"};
  full.insert(full.end(), args.begin(), args.end());
  return testing::runCommand({registerMatrixProvisionCommands}, full);
}

// Builds the full argument list expected for one recorded kubectl call. The deployment and
// container command are fixed, so only the namespace and the mas-cli subcommand with its arguments
// vary between calls.
Argv mas(const std::string& ns, const Argv& rest) {
  Argv a{"exec", "-n",      ns,      "deployment/matrix-matrix-authentication-service",
         "--",   "mas-cli", "manage"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Points VARNO_CREDENTIALS_PATH into the temporary home, so --save cannot reach the user's own
// file. The fixture does not create the cfg folder; saving has to do that. home_ is declared first
// and so outlives the members after it.
class MatrixProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credsPath_ = (home_.path() / "cfg" / "credentials.json").string();
    env_.set("VARNO_CREDENTIALS_PATH", credsPath_);
  }
  testing::TempDir home_;
  testing::EnvGuard env_;
  std::string credsPath_;
  testing::FakeKubectl kubectl_;
};

// Each account takes two calls in a fixed order, register then issue, and the slots are finished
// before the dispatcher starts. The scripts are therefore numbered 1 and 2 for the slot, 3 and 4
// for the dispatcher.
TEST_F(MatrixProvisionTest, SlotsThenDispatcherWithTheirCommandLines) {
  kubectl_.script(1, "Registered\n");
  kubectl_.script(2, "mct_slot1token_A\n");
  kubectl_.script(3, "Registered\n");
  kubectl_.script(4, "mct_disp\n");
  auto r = runMatrixProvision({"--namespace", "mx", "--homeserver", "https://m.example",
                               "--operator", "jrv", "--slot", "varno-slot-1", "--dispatcher"});
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(kubectl_.calls(),
            (std::vector<Argv>{
                mas("mx", {"register-user", "--yes", "--no-admin", "--display-name", "Claude JRV-1",
                           "claude-jrv-1"}),
                mas("mx", {"issue-compatibility-token", "claude-jrv-1"}),
                mas("mx", {"register-user", "--yes", "--no-admin", "--display-name",
                           "Claude JRV Dispatcher", "claude-jrv-dispatcher"}),
                mas("mx", {"issue-compatibility-token", "claude-jrv-dispatcher"}),
            }));
  // The child gets /dev/null as its input, so kubectl exec can neither wait for nor swallow what
  // is typed to the command.
  EXPECT_EQ(kubectl_.stdinOf(1), "/dev/null");
  // The username column is 20 wide plus a blank. "claude-jrv-dispatcher" has 21 characters, so it
  // is printed whole and the rest of that row moves right by one. The scheme of --homeserver is
  // gone from the MXID.
  EXPECT_EQ(r.out,
            "SLOT                 USERNAME             CREATED  MXID                          "
            "                TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "varno-slot-1         claude-jrv-1         yes      @claude-jrv-1:m.example       "
                "                mct_slot1token_A\n"
                // A name longer than its column pushes the rest of the line along.
                "varno-dispatcher     claude-jrv-dispatcher yes      "
                "@claude-jrv-dispatcher:m.example              mct_disp\n");
  EXPECT_EQ(r.err, "");
}

// A failed registration counts as success when the output says the user already exists: the
// command goes on to issue a token and reports created as false.
TEST_F(MatrixProvisionTest, ExistingUserIsReusedAndTokenTakenFromNoisyOutput) {
  // mas-cli says so on standard error; the command reads both streams together.
  kubectl_.script(1, "starting\n", "Error: User already exists\n", 1);
  // The first run of token characters after "mct_" wins. It stops at the hyphen, so
  // "mct_Ab9_x-rest" yields mct_Ab9_x, and the later mct_second is ignored.
  kubectl_.script(2, "INFO issuing token for user\n  token: mct_Ab9_x-rest mct_second\n",
                  "warn: noise\n");
  auto r =
      runMatrixProvision({"--homeserver", "m.example", "--slot", "builder", "--format", "json"});
  ASSERT_TRUE(r.status) << r.message();
  // Without --namespace the call goes to "matrix". A slot not named varno-slot-N gets "-bot" added
  // for its username and a display name in brackets, and it needs no --operator.
  EXPECT_EQ(kubectl_.calls()[0],
            mas("matrix", {"register-user", "--yes", "--no-admin", "--display-name",
                           "Claude (builder)", "builder-bot"}));
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"slot\": \"builder\",\n"
            "    \"username\": \"builder-bot\",\n"
            "    \"mxid\": \"@builder-bot:m.example\",\n"
            "    \"token\": \"mct_Ab9_x\",\n"
            "    \"created\": false\n"
            "  }\n"
            "]\n");
}

TEST_F(MatrixProvisionTest, FlagRulesComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An operator alone selects no account, hence the second row. In the last row a valid slot does
  // not excuse the dispatcher from needing an operator.
  const Case cases[] = {
      {{}, "at least one --slot or --dispatcher is required"},
      {{"--operator", "jrv"}, "at least one --slot or --dispatcher is required"},
      {{"--dispatcher"}, "--dispatcher requires --operator"},
      {{"--dispatcher", "--slot", "varno-slot-1"}, "--dispatcher requires --operator"},
  };
  for (const auto& c : cases) {
    auto r = runMatrixProvision(c.args);
    EXPECT_EQ(r.message(), c.message);
  }
  // A flag error must leave the server untouched, so no account may be registered before all the
  // flag rules have passed.
  EXPECT_TRUE(kubectl_.calls().empty());
}

TEST_F(MatrixProvisionTest, DispatcherAloneIsListedUnderItsKey) {
  // Only the token call is scripted. The registration is left to the fake's default answer, which
  // has to count as success for the rest of the test to hold.
  kubectl_.script(2, "mct_d\n");
  auto r = runMatrixProvision({"--dispatcher", "--operator", "jrv", "--homeserver", "m.test",
                               "--format", "json", "--save"});
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(kubectl_.calls().size(), 2u);
  EXPECT_NE(
      r.out.find("\"slot\": \"varno-dispatcher\",\n    \"username\": "
                 "\"claude-jrv-dispatcher\",\n    \"mxid\": \"@claude-jrv-dispatcher:m.test\""),
      std::string::npos)
      << r.out;
  auto all = credentials::loadAllCredentials();
  ASSERT_TRUE(all) << all.error().message();
  // The entry is stored under "varno-dispatcher", not under the username, and the two Forgejo
  // fields stay empty because this command has no values for them.
  EXPECT_EQ(all->at("varno-dispatcher"),
            (credentials::SlotCredentials{"", "", "mct_d", "@claude-jrv-dispatcher:m.test"}));
}

TEST_F(MatrixProvisionTest, ErrorsNestFromTheAccountInwards) {
  struct Case {
    std::vector<std::string> args;
    int failingCall;
    std::string out;
    int code;
    std::string message;
  };
  // The tool's output is trimmed and put on a line after the error, so "  boom\n" ends as "boom"
  // and empty output leaves a bare line break. In the third row the tool exits with 0, but a token
  // without the "mct_" prefix still fails the step.
  const Case cases[] = {
      {{"--operator", "jrv", "--slot", "varno-slot-1"},
       1,
       "  boom\n",
       2,
       "slot varno-slot-1: register \"claude-jrv-1\": register-user \"claude-jrv-1\": exit status "
       "2\nboom"},
      {{"--operator", "jrv", "--slot", "varno-slot-1"},
       2,
       "denied\n",
       1,
       "slot varno-slot-1: issue token for \"claude-jrv-1\": issue-compatibility-token "
       "\"claude-jrv-1\": exit status 1\ndenied"},
      {{"--operator", "jrv", "--slot", "varno-slot-1"},
       2,
       "done, token: syt_notours\n",
       0,
       "slot varno-slot-1: issue token for \"claude-jrv-1\": issue-compatibility-token "
       "\"claude-jrv-1\": no token with prefix \"mct_\" in output\ndone, token: syt_notours"},
      {{"--operator", "jrv", "--dispatcher"},
       2,
       "",
       5,
       "dispatcher: issue token for \"claude-jrv-dispatcher\": issue-compatibility-token "
       "\"claude-jrv-dispatcher\": exit status 5\n"},
  };
  for (const auto& c : cases) {
    // A new fake for each row starts the call numbers at 1 again and hides the fixture's own.
    testing::FakeKubectl kubectl;
    kubectl.script(1, "ok\n");
    kubectl.script(2, "mct_x\n");
    // Replaces the good answer given above for the same call number, so every call before the
    // failing one succeeds.
    kubectl.script(c.failingCall, c.out, "", c.code);
    auto r = runMatrixProvision(c.args);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, "");
    // The count proves that the command stops at the failure: with failingCall 1, no token is
    // requested for an account that could not be registered.
    EXPECT_EQ(kubectl.calls().size(), static_cast<size_t>(c.failingCall)) << c.message;
  }
}

TEST_F(MatrixProvisionTest, MissingKubectlSurfacesAtTheFirstRegistration) {
  // PATH holds only the temporary home, which has no kubectl in it, so the fixture's fake is out
  // of reach until this guard ends.
  testing::EnvGuard path{{"PATH", home_.str()}};
  auto r = runMatrixProvision({"--operator", "jrv", "--slot", "varno-slot-2"});
  EXPECT_EQ(r.message(),
            "slot varno-slot-2: register \"claude-jrv-2\": register-user \"claude-jrv-2\": exec: "
            "\"kubectl\": executable file not found in $PATH\n");
}

TEST_F(MatrixProvisionTest, SaveKeepsForgejoValuesAndWarnsOnAMalformedFile) {
  kubectl_.script(2, "mct_one\n");
  // Stores a Forgejo pair first, so the save that follows has something to lose if it replaced the
  // entry instead of merging into it.
  ASSERT_TRUE(credentials::saveSlotCredentials("varno-slot-1", "ftok", "claude-jrv-1", "", ""));
  auto r = runMatrixProvision(
      {"--operator", "jrv", "--slot", "varno-slot-1", "--homeserver", "http://m.test", "--save"});
  ASSERT_TRUE(r.status) << r.message();
  auto all = credentials::loadAllCredentials();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(
      all->at("varno-slot-1"),
      (credentials::SlotCredentials{"ftok", "claude-jrv-1", "mct_one", "@claude-jrv-1:m.test"}));

  // Valid JSON of the wrong shape: a list where the store needs an object.
  const std::string garbage = "[1, 2]";
  std::ofstream(credsPath_, std::ios::trunc) << garbage;
  // A second fake, so that call 2 is again the token request; the fixture's fake has already
  // counted two calls.
  testing::FakeKubectl kubectl;
  kubectl.script(2, "mct_two\n");
  r = runMatrixProvision({"--operator", "jrv", "--slot", "varno-slot-1", "--save"});
  ASSERT_TRUE(r.status) << r.message();
  // A failed save is only a warning. The token has already been issued by then, so the command
  // still succeeds and prints it, and the malformed file keeps its content.
  EXPECT_TRUE(r.err.starts_with("warning: could not save credentials for varno-slot-1: parsing " +
                                credsPath_ + ": "))
      << r.err;
  EXPECT_NE(r.out.find("mct_two"), std::string::npos);
  EXPECT_EQ(testing::TempDir::readFile(credsPath_), garbage);
}

TEST(MatrixProvisionNames, DisplayNamesAndDomains) {
  struct NameCase {
    std::string operatorName, slot, display;
  };
  // The short form needs both an operator and a varno-slot-N name; otherwise the slot is shown in
  // brackets. The number is kept as text, so "07" does not become "7".
  const NameCase names[] = {
      {"jrv", "varno-slot-1", "Claude JRV-1"},
      {"jrv", "varno-slot-07", "Claude JRV-07"},
      {"jrv", "builder", "Claude (builder)"},
      {"", "varno-slot-1", "Claude (varno-slot-1)"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(matrixDisplayName(c.operatorName, c.slot), c.display) << c.slot;
  }
  struct DomainCase {
    std::string homeserver, domain;
  };
  const DomainCase domains[] = {
      {"m.example", "m.example"},
      {"https://m.example", "m.example"},
      {"http://m.example", "m.example"},
      {"https://http://m.example", "m.example"},  // one of each, in that order
      {"http://https://m.example", "https://m.example"},
  };
  for (const auto& c : domains) EXPECT_EQ(matrixDomain(c.homeserver), c.domain) << c.homeserver;
}

}  // namespace
}  // namespace varno::commands
