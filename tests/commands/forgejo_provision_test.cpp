// `varno forgejo provision` against a fake forge on loopback over HTTPS: the request sequence,
// authentication, the step-wrapped errors, the output formats and saving to the credentials file.
#include "commands/forgejo_provision.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "commands/registrars.hpp"
#include "credentials/credentials.hpp"
#include "forgejo/admin_client.hpp"
#include "support/fake_server.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace varno::commands {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;

using testing::RunResult;

// The token names carry this time (seconds since 1970).
constexpr int64_t kNow = 1700000000;

// Puts the subcommand words in front of args and fixes the clock at kNow, so that token names are
// predictable. The transport is left alone: requests really travel to the server named by
// `--host`, and tokens and paths come from the environment that SetUp() prepares.
RunResult runProvision(const std::vector<std::string>& args) {
  std::vector<std::string> full{"forgejo", "provision"};
  full.insert(full.end(), args.begin(), args.end());
  return testing::runCommand({registerForgejoProvisionCommands}, full, [](cli::Context& ctx) {
    ctx.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  });
}

// Collects six bits per character and emits a byte whenever eight or more are waiting. "QUI="
// gives 16, 20 and 8: after the second there are 12 bits, so 0x41 goes out and 4 stay; after the
// third there are 10, so 0x42 goes out, and "=" ends the loop with two padding bits unused. The
// input must use the standard alphabet, since other characters have no digit value.
std::string decodeBase64(std::string_view in) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // acc is not cleared between bytes. Old bits fall off the top of the unsigned value, and the
    // mask below picks out just the byte that is due.
    acc = (acc << 6) | static_cast<uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A forge that knows some accounts and answers every provisioning call; a test changes single
// answers with answer().
class ForgejoProvisionTest : public ::testing::Test {
 protected:
  // Also called again by the failure test to get a new server in mid-test. That replaces srv_ and
  // its routes but leaves home_, accounts_ and tokens_ as they are.
  void SetUp() override {
    if (!tls_) GTEST_SKIP() << "openssl is not available";
    // The client must trust the test CA, or the handshake with the fake server fails before any
    // request is seen.
    env_.set("SSL_CERT_FILE", tls_->caFile);
    env_.set("SSL_CERT_DIR", std::nullopt);
    // No token by default: a test has to pass one by flag, file or environment, which lets the
    // argument test reach the "no token found" message.
    env_.set("FORGEJO_TOKEN", std::nullopt);
    env_.set("HOME", home_.str());  // no tea configuration
    // The "creds" directory is not made here, so the file's absence after a run proves that
    // nothing was saved.
    credsPath_ = (home_.path() / "creds" / "credentials.json").string();
    env_.set("VARNO_CREDENTIALS_PATH", credsPath_);
    srv_ = std::make_unique<FakeServer>(*tls_);
    // The admin search answers like Forgejo: every login that contains the search text.
    srv_->on("GET", "/api/v1/admin/users", [this](const httplib::Request& req, auto& res) {
      // accounts_ is read on each request, so a test can change the known logins between runs
      // without registering the route again.
      json::Value list = json::Value::array();
      for (const auto& login : accounts_) {
        // Both sides are lowered, so a search for "claude-jrv-1" also returns "claude-jrv-10" and
        // "Claude-JRV-1". The command has to pick the exact login itself.
        if (text::toLower(login).find(text::toLower(req.get_param_value("search"))) !=
            std::string::npos) {
          list.push_back({{"id", list.size() + 1}, {"login", login}});
        }
      }
      res.set_content(list.dump(), "application/json");
    });
    // Creation succeeds but adds nothing to accounts_, so the same account counts as new again in
    // the next run.
    answer("POST", "/api/v1/admin/users", 201, R"({"id":7})");
  }

  // Registers the per-account routes of user with their normal answers.
  void account(const std::string& user) {
    answer("PATCH", "/api/v1/admin/users/" + user, 200, R"({"id":7})");
    // user is captured by value, because the handler is called long after account() has returned.
    srv_->on("POST", "/api/v1/users/" + user + "/tokens", [this, user](auto&, auto& res) {
      res.status = 201;
      // The final number counts tokens over all accounts. With two slots in one run the second
      // account gets "tok-claude-jrv-2-2", where the last 2 means the second token issued, not the
      // slot.
      res.set_content(
          R"({"id":1,"name":"x","sha1":"tok-)" + user + "-" + std::to_string(++tokens_) + R"("})",
          "application/json");
    });
  }

  void answer(const std::string& method, const std::string& path, int status,
              const std::string& body) {
    // The failure test registers the normal answers first and then its own for the same method and
    // path, so the later registration has to take effect.
    srv_->on(method, path, [status, body](auto&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(srv_->port()); }

  // "METHOD path?query" of every request, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : srv_->requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  // Empty when the certificates could not be made; SetUp() then skips the test before anything
  // dereferences it.
  const std::optional<testing::TlsFiles>& tls_ = testing::sharedTestCertificates();
  testing::TempDir home_;
  testing::EnvGuard env_;
  std::string credsPath_;
  std::unique_ptr<FakeServer> srv_;
  // Logins the admin search can find. While it is empty, each requested account is reported as
  // created.
  std::vector<std::string> accounts_;
  // Tokens issued so far; set it back to 0 before a run whose expected output names a token
  // number.
  int tokens_ = 0;
};

TEST_F(ForgejoProvisionTest, NewAccountIsCreatedGivenAPasswordATokenAndItsGrants) {
  account("claude-jrv-1");
  answer("PUT", "/api/v1/repos/o/r/collaborators/claude-jrv-1", 204, "");
  answer("PUT", "/api/v1/repos/team/tools/collaborators/claude-jrv-1", 204, "");
  // Operator "jrv" and slot "varno-slot-1" together give the login "claude-jrv-1" that the routes
  // above are registered for.
  auto r = runProvision({"--host", host(), "--admin-token", "admintok", "--operator", "jrv",
                         "--slot", "varno-slot-1", "--email-domain", "mail.test", "--repo", "o/r",
                         "--repo", "team/tools"});
  ASSERT_TRUE(r.status) << r.message();
  // The order matters: the token call logs in with the password that the PATCH has just set, so it
  // cannot come earlier, and the grants need the account to exist. The indexes into reqs below
  // follow this list.
  EXPECT_EQ(trail(), (std::vector<std::string>{
                         "GET /api/v1/admin/users?limit=50&search=claude-jrv-1",
                         "POST /api/v1/admin/users",
                         "PATCH /api/v1/admin/users/claude-jrv-1",
                         "POST /api/v1/users/claude-jrv-1/tokens",
                         "PUT /api/v1/repos/o/r/collaborators/claude-jrv-1",
                         "PUT /api/v1/repos/team/tools/collaborators/claude-jrv-1",
                     }));
  auto reqs = srv_->requests();

  // Admin calls carry the admin token; only the token call authenticates as the account, with
  // the password just set. Content-Type and Accept go on every call, the GET included.
  const std::regex password("[a-zA-Z0-9]{32}");
  auto create = json::Value::parse(reqs[1].body);
  auto patch = json::Value::parse(reqs[2].body);
  std::string created = create["password"], reset = patch["password"];
  EXPECT_TRUE(std::regex_match(created, password)) << created;
  EXPECT_TRUE(std::regex_match(reset, password)) << reset;
  // Creation and reset each draw their own password. Being different, they let the check of the
  // token call show which one was used.
  EXPECT_NE(created, reset);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json") << i;
    EXPECT_EQ(reqs[i].header("Accept"), "application/json") << i;
    // Exactly one header, so the token call cannot carry the admin token beside the account's own
    // login.
    EXPECT_EQ(reqs[i].headers.count("Authorization"), 1u) << i;
    if (i == 3) {
      const std::string auth = reqs[i].header("Authorization");
      ASSERT_TRUE(auth.starts_with("Basic ")) << auth;
      // What follows the six characters of "Basic " decodes to login, colon and password; it must
      // be the reset password, not the one from creation.
      EXPECT_EQ(decodeBase64(auth.substr(6)), "claude-jrv-1:" + reset);
    } else {
      EXPECT_EQ(reqs[i].header("Authorization"), "token admintok") << i;
    }
  }
  // The random password is taken from the parsed body and spliced in, so all the rest, key order
  // included, is compared byte for byte.
  EXPECT_EQ(reqs[1].body, R"({"email":"claude-jrv-1@mail.test","login_name":"claude-jrv-1",)"
                          R"("must_change_password":false,"password":")" +
                              created +
                              R"(","send_notify":false,"source_id":0,"username":"claude-jrv-1"})");
  EXPECT_EQ(reqs[2].body,
            R"({"login_name":"claude-jrv-1","password":")" + reset + R"(","source_id":0})");
  // The token name ends in the whole of kNow, 1700000000, after "varno-slot-"; the leading 1
  // belongs to the time and not to the slot number.
  EXPECT_EQ(reqs[3].body,
            R"({"name":"varno-slot-1700000000","scopes":["write:repository","write:issue",)"
            R"("read:user"]})");
  EXPECT_EQ(reqs[4].body, R"({"permission":"write"})");
  EXPECT_EQ(
      r.out,
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
          std::string(90, '-') +
          "\n"
          "varno-slot-1         claude-jrv-1                   yes      tok-claude-jrv-1-1\n");
  EXPECT_EQ(r.err, "");
  // Neither password reaches the output.
  EXPECT_EQ(r.out.find(created), std::string::npos);
  EXPECT_EQ(r.out.find(reset), std::string::npos);
}

TEST_F(ForgejoProvisionTest, OnlyAnExactLoginCountsAsAnExistingAccount) {
  struct Case {
    std::vector<std::string> accounts;
    bool exists;
  };
  // The server returns the near misses too, so a command that took any hit, or the first one,
  // would fail here. Letter case counts: "Claude-JRV-1" is found by the search but is still
  // another account.
  const Case cases[] = {
      {{"claude-jrv-1"}, true},
      {{"claude-jrv-10", "claude-jrv-1", "claude-jrv-11"}, true},
      {{"claude-jrv-10", "claude-jrv-1-old"}, false},  // the search's near misses
      {{"Claude-JRV-1"}, false},
      {{}, false},
  };
  account("claude-jrv-1");
  for (const auto& c : cases) {
    accounts_ = c.accounts;
    // One server handles all the cases, and trail() would otherwise still hold the requests of the
    // earlier ones.
    srv_->clearRequests();
    auto r = runProvision(
        {"--host", host(), "--admin-token", "t", "--operator", "jrv", "--slot", "varno-slot-1"});
    ASSERT_TRUE(r.status) << r.message();
    std::vector<std::string> want{"GET /api/v1/admin/users?limit=50&search=claude-jrv-1"};
    if (!c.exists) want.push_back("POST /api/v1/admin/users");
    want.push_back("PATCH /api/v1/admin/users/claude-jrv-1");  // reset for existing ones too
    want.push_back("POST /api/v1/users/claude-jrv-1/tokens");
    EXPECT_EQ(trail(), want) << ::testing::PrintToString(c.accounts);
    // The spaces tie the match to a cell of the CREATED column rather than to letters inside a
    // name.
    EXPECT_NE(r.out.find(c.exists ? " no  " : " yes "), std::string::npos) << r.out;
  }
}

TEST_F(ForgejoProvisionTest, OutputFormatsByteForByte) {
  // Only the second account exists, so every format has to show one created and one existing
  // account.
  accounts_ = {"claude-jrv-2"};
  account("claude-jrv-1");
  account("claude-jrv-2");
  const std::vector<std::string> base{"--host",     host(),        "--admin-token", "t",
                                      "--operator", "jrv",         "--slot",        "varno-slot-1",
                                      "--slot",     "varno-slot-2"};
  struct Case {
    std::string format;  // empty: the flag is not given
    std::string out;
  };
  const std::string table =
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
      std::string(90, '-') +
      "\n"
      "varno-slot-1         claude-jrv-1                   yes      tok-claude-jrv-1-1\n"
      "varno-slot-2         claude-jrv-2                   no       tok-claude-jrv-2-2\n";
  // An unknown format such as "yaml" falls back to the table without an error. The shell form
  // leaves out the login and the created state, and the JSON form keeps its keys in the order
  // Slot, Username, Token, Created.
  const Case cases[] = {
      {"", table},
      {"table", table},
      {"yaml", table},
      {"shell",
       "--slot-token varno-slot-1=tok-claude-jrv-1-1\n"
       "--slot-token varno-slot-2=tok-claude-jrv-2-2\n"},
      {"json",
       "[\n"
       "  {\n"
       "    \"Slot\": \"varno-slot-1\",\n"
       "    \"Username\": \"claude-jrv-1\",\n"
       "    \"Token\": \"tok-claude-jrv-1-1\",\n"
       "    \"Created\": true\n"
       "  },\n"
       "  {\n"
       "    \"Slot\": \"varno-slot-2\",\n"
       "    \"Username\": \"claude-jrv-2\",\n"
       "    \"Token\": \"tok-claude-jrv-2-2\",\n"
       "    \"Created\": false\n"
       "  }\n"
       "]\n"},
  };
  for (const auto& c : cases) {
    // The expected texts count from 1 in each case; without the reset the second run would print
    // "tok-claude-jrv-1-3".
    tokens_ = 0;
    auto args = base;
    if (!c.format.empty()) args.insert(args.end(), {"--format", c.format});
    auto r = runProvision(args);
    ASSERT_TRUE(r.status) << r.message();
    EXPECT_EQ(r.out, c.out) << c.format;
  }
}

TEST_F(ForgejoProvisionTest, EachFailureCarriesItsStepAndStopsWithoutOutput) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const std::string q = "\"claude-jrv-1\"";
  // Each message starts with the step and repeats the account in the client's own text. The
  // success codes are exact: a 200 fails for both creation and grant, where 201 and 204 are
  // expected. An empty sha1 is treated like a missing one, and a JSON object in place of the user
  // list is a parse error.
  const Case cases[] = {
      {"GET", "/api/v1/admin/users", 500, "boom",
       "checking user " + q + ": GET admin/users returned HTTP 500"},
      {"GET", "/api/v1/admin/users", 200,
       "[{\"login\":", "checking user " + q + ": parse admin users: ..."},
      {"GET", "/api/v1/admin/users", 200, "{\"login\":\"claude-jrv-1\"}",
       "checking user " + q + ": parse admin users: ..."},
      {"POST", "/api/v1/admin/users", 422, " {\"message\":\"bad email\"}\n",
       "creating user " + q + ": create user " + q + ": HTTP 422: {\"message\":\"bad email\"}"},
      {"POST", "/api/v1/admin/users", 200, "{}",
       "creating user " + q + ": create user " + q + ": HTTP 200: {}"},
      {"PATCH", "/api/v1/admin/users/claude-jrv-1", 404, "not found\n",
       "setting password for " + q + ": set password for " + q + ": HTTP 404: not found"},
      {"POST", "/api/v1/users/claude-jrv-1/tokens", 401, "unauthorized",
       "generating token for " + q + ": generate token for " + q + ": HTTP 401: unauthorized"},
      {"POST", "/api/v1/users/claude-jrv-1/tokens", 201, "{\"sha1\":\"\"}",
       "generating token for " + q + ": generate token for " + q + ": response missing sha1 field"},
      {"POST", "/api/v1/users/claude-jrv-1/tokens", 201, "{\"id\":3}",
       "generating token for " + q + ": generate token for " + q + ": response missing sha1 field"},
      {"POST", "/api/v1/users/claude-jrv-1/tokens", 201, "<html>",
       "generating token for " + q + ": parse token response: ..."},
      {"PUT", "/api/v1/repos/o/r/collaborators/claude-jrv-1", 403, " forbidden ",
       "granting " + q + " access to o/r: add collaborator " + q + " to o/r: HTTP 403: forbidden"},
      {"PUT", "/api/v1/repos/o/r/collaborators/claude-jrv-1", 200, "",
       "granting " + q + " access to o/r: add collaborator " + q + " to o/r: HTTP 200: "},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh forge for every case
    account("claude-jrv-1");
    answer("PUT", "/api/v1/repos/o/r/collaborators/claude-jrv-1", 204, "");
    // Must come after the normal answers, since it overrides one of them; the steps before the
    // failing one then still succeed.
    answer(c.method, c.path, c.status, c.body);
    // A repository and `--save` are given in every case, so each step is on the path. Even a
    // failed grant, which comes after the token was issued, must leave no output and no file.
    auto r = runProvision({"--host", host(), "--admin-token", "t", "--operator", "jrv", "--slot",
                           "varno-slot-1", "--repo", "o/r", "--save"});
    ASSERT_FALSE(r.status) << c.message;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << r.message();
      // Something has to follow the fixed prefix, so a parse error that gives no detail fails the
      // test.
      EXPECT_GT(r.message().size(), c.message.size() - 3) << r.message();
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(r.out, "") << c.message;
    // The cases share one credentials path, as SetUp() keeps home_; a file written by one case
    // would make the later ones fail as well.
    EXPECT_FALSE(std::filesystem::exists(credsPath_)) << c.message;
  }
}

TEST_F(ForgejoProvisionTest, GrantAnswered422CountsAsDone) {
  account("claude-jrv-1");
  // The same status is an error when creating an account, as the failure cases show; for a grant
  // the run goes on and prints the token.
  answer("PUT", "/api/v1/repos/o/r/collaborators/claude-jrv-1", 422, "already");
  auto r = runProvision({"--host", host(), "--admin-token", "t", "--operator", "jrv", "--slot",
                         "varno-slot-1", "--repo", "o/r", "--format", "shell"});
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(r.out, "--slot-token varno-slot-1=tok-claude-jrv-1-1\n");
}

TEST_F(ForgejoProvisionTest, ArgumentChecksComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> envToken;
    std::string message;
  };
  // Several cases break more than one rule, so the message also fixes the order of the checks.
  // With both token flags given, the conflict is reported and not the unreadable file.
  const Case cases[] = {
      // No slot: reported before the token lookup, which would fail too.
      {{}, std::nullopt, "at least one --slot is required"},
      {{"--slot", "varno-slot-1"},
       std::nullopt,
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token "
       "or FORGEJO_TOKEN, or configure tea)"},
      {{"--slot", "varno-slot-1", "--admin-token", "t", "--repo", "o/r", "--repo", "noslash"},
       std::nullopt,
       "--repo \"noslash\" must be in owner/repo format"},
      // One value per occurrence, never split at commas: "o/r,x" passes, "x" does not.
      {{"--slot", "varno-slot-1", "--repo", "o/r,x", "--repo", "x"},
       "envtok",
       "--repo \"x\" must be in owner/repo format"},
      // A second slash would move the collaborator request to another path.
      {{"--slot", "varno-slot-1", "--repo", "o/r/x"},
       "envtok",
       "invalid repository \"o/r/x\": want owner/name"},
      {{"--slot", "varno-slot-1", "--admin-token", "t", "--admin-token-file", "/nonexistent/tok"},
       std::nullopt,
       "give --admin-token or --admin-token-file, not both"},
      {{"--slot", "varno-slot-1", "--admin-token-file", "/nonexistent/tok"},
       "envtok",
       "--admin-token-file /nonexistent/tok: cannot read the file"},
  };
  for (const auto& c : cases) {
    // A case without a value removes the variable, so nothing is left over from the case before.
    env_.set("FORGEJO_TOKEN", c.envToken);
    auto args = c.args;
    args.insert(args.end(), {"--host", host()});
    auto r = runProvision(args);
    EXPECT_EQ(r.message(), c.message);
    // The requests are never cleared in this loop, so the count has to stay 0 through all the
    // cases.
    EXPECT_EQ(srv_->requestCount(), 0u) << c.message;
  }
}

TEST_F(ForgejoProvisionTest, TokenFromEnvironmentAndTheBuiltInMailDomain) {
  env_.set("FORGEJO_TOKEN", "envtok");
  // Without `--operator` the login is the slot name with "-bot" added.
  account("varno-slot-3-bot");
  answer("PUT", "/api/v1/repos/o/r/collaborators/varno-slot-3-bot", 204, "");
  auto r = runProvision({"--host", host(), "--slot", "varno-slot-3", "--repo", "o/r"});
  ASSERT_TRUE(r.status) << r.message();
  auto reqs = srv_->requests();
  // Search, creation, password, token and one grant; the grant is therefore at index 4.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token envtok");
  EXPECT_EQ(reqs[4].path, "/api/v1/repos/o/r/collaborators/varno-slot-3-bot");
  // The e-mail address uses the built-in mail domain.
  auto create = json::Value::parse(reqs[1].body);
  EXPECT_TRUE(std::string(create["email"]).starts_with("varno-slot-3-bot@")) << reqs[1].body;
}

// The admin token can come from a file, so that it never shows in the process list; it wins
// over the environment as the flag does.
TEST_F(ForgejoProvisionTest, TokenFromAFile) {
  // A token other than the file's, so the header checked below shows which source was used.
  env_.set("FORGEJO_TOKEN", "envtok");
  account("varno-slot-3-bot");
  // The blanks and the newline around the token must be stripped before it goes into the header.
  auto file = home_.write("admin-token", "  filetok\n");
  auto r = runProvision(
      {"--host", host(), "--slot", "varno-slot-3", "--admin-token-file", file.string()});
  ASSERT_TRUE(r.status) << r.message();
  auto reqs = srv_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "token filetok");
}

TEST_F(ForgejoProvisionTest, SaveMergesIntoTheCredentialsFileKeepingMatrixValues) {
  account("claude-jrv-1");
  account("claude-jrv-2");
  // Written through the same path variable the command reads. The run must replace the first two
  // values, "old" and "old-user", and keep the last two, which belong to Matrix.
  ASSERT_TRUE(credentials::saveSlotCredentials("varno-slot-1", "old", "old-user", "mtok",
                                               "@claude-jrv-1:m.test"));
  // This slot is not named on the command line, so its entry has to survive the save unchanged.
  ASSERT_TRUE(credentials::saveSlotCredentials("varno-dispatcher", "", "", "dtok", "@d:m.test"));
  auto r = runProvision({"--host", host(), "--admin-token", "t", "--operator", "jrv", "--slot",
                         "varno-slot-1", "--slot", "varno-slot-2", "--save"});
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(r.err, "");
  auto all = credentials::loadAllCredentials();
  ASSERT_TRUE(all) << all.error().message();
  // The whole map is compared, so a lost or an extra entry fails too. varno-slot-2 had no entry
  // before and gets empty Matrix values.
  EXPECT_EQ(
      *all,
      (credentials::Map{
          {"varno-dispatcher", {"", "", "dtok", "@d:m.test"}},
          {"varno-slot-1", {"tok-claude-jrv-1-1", "claude-jrv-1", "mtok", "@claude-jrv-1:m.test"}},
          {"varno-slot-2", {"tok-claude-jrv-2-2", "claude-jrv-2", "", ""}},
      }));
}

TEST_F(ForgejoProvisionTest, MalformedCredentialsFileWarnsPerSlotAndStaysUntouched) {
  account("claude-jrv-1");
  account("claude-jrv-2");
  // Nothing has been saved yet in this test, so the directory has to be made before the file can
  // be written.
  std::filesystem::create_directories(std::filesystem::path(credsPath_).parent_path());
  // Valid JSON of the wrong shape: the slot's value is a string where an object is expected, which
  // is enough to make loading fail.
  const std::string garbage = "{\"varno-slot-1\": \"not an object\"}\n";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // command runs.
  std::ofstream(credsPath_) << garbage;
  auto r = runProvision({"--host", host(), "--admin-token", "t", "--operator", "jrv", "--slot",
                         "varno-slot-1", "--slot", "varno-slot-2", "--save", "--format", "shell"});
  // A failed save is only a warning. The run still succeeds and prints the tokens, so they are not
  // lost with the file.
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(r.out,
            "--slot-token varno-slot-1=tok-claude-jrv-1-1\n"
            "--slot-token varno-slot-2=tok-claude-jrv-2-2\n");
  // The group captures the slot name. The reason after the path may be any text, but it has to be
  // there and stay on one line.
  const std::regex warning("warning: could not save credentials for (varno-slot-[12]): parsing " +
                           credsPath_ + ": [^\n]+\n");
  std::vector<std::string> warned;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), warning), end; it != end; ++it) {
    warned.push_back((*it)[1]);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"varno-slot-1", "varno-slot-2"})) << r.err;
  // Had the save started from an empty map instead of giving up, it would have overwritten this
  // content.
  EXPECT_EQ(testing::TempDir::readFile(credsPath_), garbage);
}

TEST(GeneratePassword, LengthAlphabetAndEvenSpread) {
  // 5000 passwords are 160000 characters, about 2581 of each. A draw folded by modulo would give
  // the first eight characters 3125 each; the bounds lie over six standard deviations out.
  constexpr int kDraws = 5000;
  // Counts are kept over all draws together, so the test judges the spread of characters and not
  // their position in a password.
  std::map<char, int> counts;
  std::set<std::string> seen;
  for (int i = 0; i < kDraws; ++i) {
    auto p = forgejo::generatePassword();
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->size(), 32u);
    for (char c : *p) {
      ASSERT_NE(forgejo::kPasswordAlphabet.find(c), std::string_view::npos) << *p;
      ++counts[c];
    }
    seen.insert(*p);
  }
  // A repeated password would make the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  // 26 small letters, 26 capitals and 10 digits: each must turn up at least once, which the loop
  // below could not notice, as it visits only characters that occurred.
  ASSERT_EQ(counts.size(), 62u);
  for (auto [c, n] : counts) {
    // The standard deviation is about 50, so the limits lie some 310 from the mean of 2581.
    // Folding a byte by modulo 62 would give the other 54 characters 2500 each, still inside the
    // limits; it is the upper limit that catches the first eight at 3125.
    EXPECT_GT(n, 2270) << c;
    EXPECT_LT(n, 2890) << c;
  }
}

}  // namespace
}  // namespace varno::commands
