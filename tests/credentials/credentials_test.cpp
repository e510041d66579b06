/*
 * Exercises the credentials file and the token lookups on real files below a temporary home.
 * Saving reads the present file, merges one slot's values and writes the result back, so the tests
 * check what is kept, the file modes, links, and many writers at once. The resolvers then try the
 * environment, the current slot's entry and other configuration in a set order. HOME, the working
 * folder and the umask belong to the whole process, so these tests cannot run side by side in
 * threads of one process.
 */
#include "credentials/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace varno::credentials {
namespace {

namespace fs = std::filesystem;
using varno::testing::EnvGuard;
using varno::testing::TempDir;

// The mask keeps the permission and special bits and drops the file type. stat follows links, so
// for a link this is the mode of its target. A failed stat marks the test as failed and yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A temporary home with no token variables set, working in a folder outside any worktree.
class CredentialsTest : public ::testing::Test {
 protected:
  // The umask is fixed at 022 so that the expected modes do not depend on who runs the tests. The
  // old folder is stored before the body moves away from it.
  CredentialsTest()
      : env_({{"HOME", home_.str()},
              {"VARNO_CREDENTIALS_PATH", std::nullopt},
              {"FORGEJO_TOKEN", std::nullopt},
              {"MATRIX_TOKEN", std::nullopt},
              {"MATRIX_BOT_TOKEN", std::nullopt},
              {"SOURCEBOT_TOKEN", std::nullopt}}),
        oldCwd_(fs::current_path()),
        oldUmask_(::umask(022)) {
    fs::current_path(home_.path());
  }
  // Leaves the temporary home before home_ is destroyed, which happens after this body, so the
  // process is not left in a removed folder.
  ~CredentialsTest() override {
    fs::current_path(oldCwd_);
    ::umask(oldUmask_);
  }

  // The default location under HOME, whatever VARNO_CREDENTIALS_PATH says.
  fs::path credFile() const { return home_.path() / ".config/varno/credentials.json"; }
  std::string credText() const { return TempDir::readFile(credFile()); }
  // Enters <home>/varno-slot-N/work, so the current slot is varno-slot-N.
  void enterSlot(int n) {
    auto dir = home_.path() / ("varno-slot-" + std::to_string(n)) / "work";
    fs::create_directories(dir);
    fs::current_path(dir);
  }

  // Must stay before env_, since members are initialised in this order and env_ takes HOME from
  // it.
  TempDir home_;
  EnvGuard env_;
  fs::path oldCwd_;
  mode_t oldUmask_;
};

TEST_F(CredentialsTest, PathFollowsHomeAndOverride) {
  EXPECT_EQ(credentialsPath(), credFile().string());
  // An empty override counts as unset. The last override names a path that need not exist, as only
  // the text is returned.
  env_.set("VARNO_CREDENTIALS_PATH", "");
  EXPECT_EQ(credentialsPath(), credFile().string());
  env_.set("VARNO_CREDENTIALS_PATH", "/somewhere/creds.json");
  EXPECT_EQ(credentialsPath(), "/somewhere/creds.json");
}

TEST_F(CredentialsTest, LoadReadsTheFirstValueLeniently) {
  // A missing file is an empty store, not an error, so a first save needs no preparation.
  auto none = loadAllCredentials();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Member names match in any case, unknown members are skipped whatever their type, and null
  // reads as empty. The "empty" slot stays in the map with blank fields, and reading stops after
  // the first JSON value.
  home_.write(".config/varno/credentials.json",
              R"({"varno-slot-1": {"FORGEJO_TOKEN": "ft", "forgejo_username": "u1",)"
              R"( "other": 5, "matrix_token": null},)"
              R"( "varno-dispatcher": {"matrix_token": "mt", "Matrix_MXID": "@d:x"},)"
              R"( "empty": null} trailing data is not read)");
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (Map{{"varno-slot-1", {"ft", "u1", "", ""}},
                       {"varno-dispatcher", {"", "", "mt", "@d:x"}},
                       {"empty", {}}}));

  home_.write(".config/varno/credentials.json", "null");
  all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_TRUE(all->empty());
}

// A save has to read the old entries before it can merge. If that fails it gives the same error as
// loading and writes nothing, since going on would wipe tokens that may still be recoverable by
// hand.
TEST_F(CredentialsTest, MalformedFileFailsLoadAndIsLeftUntouchedBySave) {
  // An empty file is malformed, unlike a missing one or one that holds null. The last three are
  // valid JSON with a wrong type at the slot or field level.
  const char* bad[] = {
      "",
      "  \n",
      "{",
      "not json",
      "[]",
      R"("x")",
      R"({"varno-slot-1": "token"})",
      R"({"varno-slot-1": [1]})",
      R"({"varno-slot-1": {"forgejo_token": 5}})",
  };
  for (const char* content : bad) {
    home_.write(".config/varno/credentials.json", content);
    ::chmod(credFile().c_str(), 0640);
    auto all = loadAllCredentials();
    ASSERT_FALSE(all.has_value()) << content;
    const std::string prefix = "parsing " + credFile().string() + ": ";
    // rfind with position 0 tests only the beginning, so this is a prefix check.
    EXPECT_EQ(all.error().message().rfind(prefix, 0), 0u) << all.error().message();
    ASSERT_NE(all.error().cause(), nullptr);
    // The outer error adds only the path; the detail is kept as its cause and repeated unchanged.
    EXPECT_EQ(all.error().message(), prefix + all.error().cause()->message());

    auto st = saveSlotCredentials("varno-slot-2", "t", "u", "", "");
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_EQ(st.error().message(), all.error().message());
    EXPECT_EQ(credText(), content);
    // A successful save would have set 0600, so the odd 0640 surviving shows that the file was not
    // even rewritten with equal content.
    EXPECT_EQ(modeOf(credFile()), 0640u);
  }
}

TEST_F(CredentialsTest, SaveMergesSortsAndWritesTheDocumentedForm) {
  // The first two saves fill one entry from two sides: empty arguments mean "leave as it is", so
  // the Matrix save does not erase the Forgejo pair.
  ASSERT_TRUE(saveSlotCredentials("varno-slot-2", "ftok", "claude-jrv-2", "", ""));
  ASSERT_TRUE(saveSlotCredentials("varno-slot-2", "", "", "mtok", "@claude-jrv-2:x"));
  ASSERT_TRUE(saveSlotCredentials("varno-dispatcher", "", "", "dtok", "@d:x"));
  // Slots are sorted by name, but the fields within one keep a fixed order with the token before
  // the MXID. Empty fields are left out, and the text ends with a line break.
  EXPECT_EQ(credText(), R"({
  "varno-dispatcher": {
    "matrix_token": "dtok",
    "matrix_mxid": "@d:x"
  },
  "varno-slot-2": {
    "forgejo_token": "ftok",
    "forgejo_username": "claude-jrv-2",
    "matrix_token": "mtok",
    "matrix_mxid": "@claude-jrv-2:x"
  }
}
)");
  // A new Forgejo pair replaces only the Forgejo fields; all-empty values change nothing and
  // create an empty entry for a new key.
  ASSERT_TRUE(saveSlotCredentials("varno-slot-2", "ftok2", "claude-jrv-2b", "", ""));
  ASSERT_TRUE(saveSlotCredentials("varno-slot-2", "", "", "", ""));
  ASSERT_TRUE(saveSlotCredentials("varno-slot-10", "", "", "", ""));
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (Map{{"varno-dispatcher", {"", "", "dtok", "@d:x"}},
                       {"varno-slot-10", {}},
                       {"varno-slot-2", {"ftok2", "claude-jrv-2b", "mtok", "@claude-jrv-2:x"}}}));
  EXPECT_NE(credText().find("\"varno-slot-10\": {}"), std::string::npos) << credText();
  // The order is by bytes, not by number: "varno-slot-10" precedes "varno-slot-2" because '1' is
  // less than '2'.
  EXPECT_LT(credText().find("varno-slot-10"), credText().find("varno-slot-2"));
}

TEST_F(CredentialsTest, SaveDropsUnknownMembersAndEscapes) {
  home_.write(".config/varno/credentials.json",
              R"({"b": {"forgejo_token": "x", "note": "gone"}, "a<&>": {"matrix_token": "y"}})");
  ASSERT_TRUE(saveSlotCredentials("c", "", "", "", ""));
  EXPECT_EQ(credText(), R"({
  "a\u003c\u0026\u003e": {
    "matrix_token": "y"
  },
  "b": {
    "forgejo_token": "x"
  },
  "c": {}
}
)");
  // A file that holds only null is a valid empty base for a save, not a malformed one.
  home_.write(".config/varno/credentials.json", "null");
  ASSERT_TRUE(saveSlotCredentials("k", "t", "", "", ""));
  EXPECT_EQ(credText(), "{\n  \"k\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

TEST_F(CredentialsTest, ModesOfNewAndExistingFiles) {
  // Three levels of folder are missing. With the umask at 022 plain creation would give 0755 for
  // folders and 0644 for files, so the private modes below have to be asked for explicitly.
  const fs::path file = home_.path() / "a/b/c/credentials.json";
  env_.set("VARNO_CREDENTIALS_PATH", file.string());
  ASSERT_TRUE(saveSlotCredentials("varno-slot-1", "t", "u", "", ""));
  EXPECT_EQ(modeOf(home_.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(home_.path() / "a/b"), 0700u);
  EXPECT_EQ(modeOf(home_.path() / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // The lock is a separate file beside the credentials, so it stays the same file when the
  // credentials are rewritten.
  EXPECT_EQ(modeOf(file.string() + ".lock"), 0600u);

  // An existing folder keeps its mode; the file, which holds tokens, is private again after every
  // save, even when it was made by hand with a wider mode.
  ::chmod(file.c_str(), 0644);
  ::chmod((home_.path() / "a/b/c").c_str(), 0750);
  ASSERT_TRUE(saveSlotCredentials("varno-slot-1", "", "", "m", "@x:y"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(home_.path() / "a/b/c"), 0750u);

  // Nothing but the file and its lock is left in the folder.
  std::vector<std::string> names;
  // Any temporary file used for writing must be gone after the saves, as it would hold tokens too.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

// Renaming a new file over the link would turn it into a plain file and leave the target out of
// date, so the save has to write to the place the link leads to.
TEST_F(CredentialsTest, SaveThroughASymlinkKeepsTheLink) {
  const fs::path real = home_.path() / "store/creds.json";
  fs::create_directories(real.parent_path());
  home_.write("store/creds.json", R"({"a": {"forgejo_token": "x"}})");
  fs::create_directories(credFile().parent_path());
  fs::create_symlink(real, credFile());
  ASSERT_TRUE(saveSlotCredentials("b", "y", "", "", ""));
  EXPECT_TRUE(fs::is_symlink(credFile()));
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // The entry "a" was reachable only through the link, so a count of two shows that both the read
  // and the write followed it.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_NE(TempDir::readFile(real).find("\"b\""), std::string::npos);
}

TEST_F(CredentialsTest, SaveFailsWhenTheFolderCannotBeMade) {
  // A plain file stands where a folder is needed. This fails for every user, whereas a folder
  // without write permission would not stop root.
  home_.write("blocker", "a file, not a folder");
  env_.set("VARNO_CREDENTIALS_PATH", (home_.path() / "blocker/sub/credentials.json").string());
  EXPECT_FALSE(saveSlotCredentials("k", "t", "", "", "").has_value());
  EXPECT_EQ(home_.read("blocker"), "a file, not a folder");
}

// Four threads make 15 saves each, all with different keys. A save reads, merges and rewrites the
// whole file, so two that overlapped without a lock would drop an entry and the count would fall
// below 60.
TEST_F(CredentialsTest, ConcurrentThreadsLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(saveSlotCredentials("t" + std::to_string(t) + "-" + std::to_string(i), "tok",
                                        "", "", ""));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 60u);
}

// The same check across processes, where a lock held only in memory would not help; the two
// children share nothing but the files.
TEST_F(CredentialsTest, ConcurrentProcessesLoseNoEntry) {
  constexpr int kPerChild = 50;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework or run the fixture's destructor, which
    // would remove the folder the parent still uses. It therefore leaves through _exit, and its
    // exit status is the only report the parent sees.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kPerChild; ++i) {
        // The first child writes slots 0 to 49 and the second 100 to 149, so no key is written
        // twice and each must be present at the end.
        std::string key = "varno-slot-" + std::to_string(c * 100 + i);
        if (!saveSlotCredentials(key, "tok-" + key, "user-" + key, "", "")) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    // WNOHANG returns 0 while the child is still running, so this polls for up to 60 seconds. A
    // deadlock then fails the test instead of hanging it.
    bool done = varno::testing::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(60));
    // The child is killed and also reaped before the assertion below leaves the function, so no
    // process stays behind.
    if (!done) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
    ASSERT_TRUE(done) << "child " << pid << " did not finish";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u * kPerChild);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerChild; ++i) {
      std::string key = "varno-slot-" + std::to_string(c * 100 + i);
      auto it = all->find(key);
      ASSERT_NE(it, all->end()) << key;
      // The values are checked as well as the keys, since a mix-up between two writers could keep
      // the count at 100.
      EXPECT_EQ(it->second, (SlotCredentials{"tok-" + key, "user-" + key, "", ""}));
    }
  }
}

// --- tea configuration -------------------------------------------------------------------

constexpr const char* kTeaMain = ".config/tea/config.yml";
// The macOS location, searched after kTeaMain. Both are relative to HOME, and the tests use both
// whatever the platform.
constexpr const char* kTeaMac = "Library/Application Support/tea/config.yml";

TEST_F(CredentialsTest, TeaLookup) {
  // A login is matched by the host name in its URL, ignoring scheme, port and path. The entry with
  // the bad host cannot be parsed and must be skipped without ending the search, as the logins
  // after it are still found.
  home_.write(kTeaMain, R"(
logins:
  - name: bare
    url: forge.example
    token: bare-token
  - url: "http://bad host\x7f/"
    token: nope
  - name: ported
    url: https://forge.example:3000/sub
    token: ported-token
    default: true
  - url: http://[::1]:8080
    token: v6-token
  - url: https://empty.example
    token: ""
preferences:
  editor: vi
)");
  // Repeats empty.example with a usable token, to show that a match in the first file is final
  // even when its token is empty.
  home_.write(kTeaMac, R"(
logins:
  - url: https://empty.example
    token: mac-empty-token
  - url: https://other.example
    token: mac-token
)");
  struct Case {
    const char* host;
    // Empty when no token is expected; the lookup does not tell "no login" from "login with an
    // empty token".
    const char* want;
  };
  const Case cases[] = {
      {"forge.example", "ported-token"},  // the scheme-less login matches nothing
      {"FORGE.EXAMPLE", ""},              // byte for byte
      // A --host with a port finds the login of its host name, whatever port the login names.
      {"forge.example:3000", "ported-token"},
      {"forge.example:443", "ported-token"},
      {"::1", "v6-token"},
      {"[::1]:8080", "v6-token"},
      {"[::1]", "v6-token"},
      {"empty.example", ""},  // the first match ends the search, token and all
      {"other.example", "mac-token"},
      {"missing.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFromTeaConfig(c.host), c.want) << c.host;

  // An empty token from the tea configuration counts as none, so the resolver reports the ordinary
  // "no token found" error.
  auto r = resolveToken("empty.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CredentialsTest, TeaSkipsUnreadableFiles) {
  home_.write(kTeaMac, "logins:\n  - url: https://forge.example\n    token: mac\n");
  // Each of these makes the first file useless in another way. None may surface as an error: the
  // search moves on to the second file, as it does below when the first is missing.
  const char* firstFiles[] = {
      "logins: [unclosed",                                          // not YAML
      "- just\n- a list\n",                                         // not a mapping
      "logins: {url: x}\n",                                         // logins not a list
      "logins:\n  - url: [https://forge.example]\n    token: t\n",  // url not text
  };
  for (const char* first : firstFiles) {
    home_.write(kTeaMain, first);
    EXPECT_EQ(tokenFromTeaConfig("forge.example"), "mac") << first;
  }
  fs::remove(home_.path() / kTeaMain);
  EXPECT_EQ(tokenFromTeaConfig("forge.example"), "mac");
}

// --- resolvers ---------------------------------------------------------------------------

TEST_F(CredentialsTest, ResolveTokenOrder) {
  // The tea login is present throughout, so the first check shows that the environment wins over
  // it and not merely that it works.
  home_.write(kTeaMain, "logins:\n  - url: https://forge.example\n    token: tea\n");
  env_.set("FORGEJO_TOKEN", "env");
  // value_or turns a failure into "?", which equals no expected token, so a broken lookup shows as
  // an ordinary mismatch.
  EXPECT_EQ(resolveToken("forge.example").value_or("?"), "env");
  env_.set("FORGEJO_TOKEN", "");  // empty counts as unset
  EXPECT_EQ(resolveToken("forge.example").value_or("?"), "tea");
  auto r = resolveToken("elsewhere.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

// The order is FORGEJO_TOKEN, then the entry of the slot the working folder lies in, then tea.
// Each source is added or removed in turn to show which one takes over.
TEST_F(CredentialsTest, ResolveForgejoTokenOrder) {
  const std::string none =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'varno forgejo provision --save', or "
      "configure tea";
  auto r = resolveForgejoToken("forge.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);

  home_.write(kTeaMain, "logins:\n  - url: https://forge.example\n    token: tea\n");
  ASSERT_TRUE(saveSlotCredentials("varno-slot-3", "slot3", "u3", "", ""));
  // This entry has Matrix values only. It must not count as a Forgejo source when slot 4 is
  // entered below.
  ASSERT_TRUE(saveSlotCredentials("varno-slot-4", "", "", "m4", "@u4:x"));
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "tea");  // outside a worktree
  enterSlot(3);
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "slot3");
  env_.set("FORGEJO_TOKEN", "env");
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "env");
  env_.set("FORGEJO_TOKEN", std::nullopt);
  enterSlot(4);  // entry without a Forgejo token
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "tea");
  enterSlot(5);  // no entry
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "tea");

  // A malformed credentials file is passed over without a word.
  enterSlot(3);
  home_.write(".config/varno/credentials.json", "{broken");
  EXPECT_EQ(resolveForgejoToken("forge.example").value_or("?"), "tea");
  // With tea gone as well, the error is the general one; the broken credentials file is not
  // mentioned.
  fs::remove(home_.path() / kTeaMain);
  r = resolveForgejoToken("forge.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);
}

// The saved slot token stands between the two variables: MATRIX_TOKEN overrides it, while
// MATRIX_BOT_TOKEN is only the last resort.
TEST_F(CredentialsTest, ResolveMatrixTokenOrder) {
  const std::string none =
      "no Matrix token found; set MATRIX_TOKEN, run 'varno matrix provision --save', or set "
      "MATRIX_BOT_TOKEN";
  auto r = resolveMatrixToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);

  env_.set("MATRIX_BOT_TOKEN", "bot");
  EXPECT_EQ(resolveMatrixToken().value_or("?"), "bot");
  ASSERT_TRUE(saveSlotCredentials("varno-slot-2", "f", "u", "slot2", "@u:x"));
  EXPECT_EQ(resolveMatrixToken().value_or("?"), "bot");  // outside a worktree
  enterSlot(2);
  EXPECT_EQ(resolveMatrixToken().value_or("?"), "slot2");
  env_.set("MATRIX_TOKEN", "env");
  EXPECT_EQ(resolveMatrixToken().value_or("?"), "env");
  // Both variables are now empty, which counts as unset, so the slot token is found again.
  env_.set("MATRIX_TOKEN", "");
  env_.set("MATRIX_BOT_TOKEN", "");
  EXPECT_EQ(resolveMatrixToken().value_or("?"), "slot2");
  // Slot 7 has no entry and the fallback variable is still empty, so every source is exhausted.
  enterSlot(7);
  r = resolveMatrixToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);
}

// There are two sources, the variable and a token file of its own; the slot and the credentials
// file play no part here.
TEST_F(CredentialsTest, ResolveSourcebotTokenOrder) {
  const std::string none =
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/varno/sourcebot-token";
  auto r = resolveSourcebotToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);

  home_.write(".config/varno/sourcebot-token", " \n\t \n");  // only white space: absent
  r = resolveSourcebotToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), none);

  // White space around the token is trimmed, so a file written with an editor or echo works.
  home_.write(".config/varno/sourcebot-token", "\n  sb-token \n");
  // The credentials path does not move the token file.
  env_.set("VARNO_CREDENTIALS_PATH", (home_.path() / "elsewhere/credentials.json").string());
  EXPECT_EQ(resolveSourcebotToken().value_or("?"), "sb-token");
  env_.set("SOURCEBOT_TOKEN", "env");
  EXPECT_EQ(resolveSourcebotToken().value_or("?"), "env");
}

TEST_F(CredentialsTest, TokensWithControlCharactersFailNamingTheirSourceNotTheirValue) {
  // (An environment variable cannot hold a NUL byte; checkToken refuses it below.)
  const std::string hostile[] = {"abc\r\nX-Injected: yes", "abc\nX", "abc\rX", "abc\tX", "abc\x7f"};
  // Checks the whole message, which names the source, and the "bad_token" code. An ASSERT in here
  // leaves only the lambda, so the calling test goes on to its next check.
  auto expectBad = [](const Result<std::string>& r, const std::string& source) {
    ASSERT_FALSE(r.has_value()) << "accepted";
    EXPECT_EQ(r.error().message(),
              "the token from " + source + " holds a control character; check its value");
    EXPECT_TRUE(r.error().is("bad_token"));
  };
  for (const auto& v : hostile) {
    // Quoted, so that the control characters can be read in a failure report.
    SCOPED_TRACE(text::quote(v));
    // Each variable is cleared again before the next check. MATRIX_TOKEN, for one, would otherwise
    // be tried first and hide MATRIX_BOT_TOKEN.
    env_.set("FORGEJO_TOKEN", v);
    expectBad(resolveToken("forge.example"), "FORGEJO_TOKEN");
    expectBad(resolveForgejoToken("forge.example"), "FORGEJO_TOKEN");
    env_.set("FORGEJO_TOKEN", std::nullopt);
    env_.set("MATRIX_TOKEN", v);
    expectBad(resolveMatrixToken(), "MATRIX_TOKEN");
    env_.set("MATRIX_TOKEN", std::nullopt);
    env_.set("MATRIX_BOT_TOKEN", v);
    expectBad(resolveMatrixToken(), "MATRIX_BOT_TOKEN");
    env_.set("MATRIX_BOT_TOKEN", std::nullopt);
    env_.set("SOURCEBOT_TOKEN", v);
    expectBad(resolveSourcebotToken(), "SOURCEBOT_TOKEN");
    env_.set("SOURCEBOT_TOKEN", std::nullopt);
    // Every value in the list begins with "abc", so its absence from the message proves that no
    // part of the token's start is printed.
    EXPECT_TRUE(checkToken(v, "x").error().message().find("abc") == std::string::npos);
  }
  // A bad token is an error, not a reason to try the next source.
  home_.write(kTeaMain, "logins:\n  - url: https://forge.example\n    token: \"a\\r\\nb\"\n");
  expectBad(resolveToken("forge.example"), "the tea configuration");
  enterSlot(3);
  // Saving accepts such values; the check comes when a token is resolved, so files edited by hand
  // are covered too.
  ASSERT_TRUE(saveSlotCredentials("varno-slot-3", "slot\ntoken", "u", "m\rx", "@m:x"));
  // The tea login is bad as well at this point, so naming the credentials file shows that the
  // lookup stopped at the slot entry.
  expectBad(resolveForgejoToken("forge.example"), "the credentials file " + credentialsPath());
  expectBad(resolveMatrixToken(), "the credentials file " + credentialsPath());
  // The escape byte lies inside the text, where trimming does not reach it.
  home_.write(".config/varno/sourcebot-token", "  sb\x1b[2Jtoken\n");
  expectBad(resolveSourcebotToken(), "~/.config/varno/sourcebot-token");
  // Blanks and the line break at the end of a token file are not part of the token.
  home_.write(".config/varno/sourcebot-token", "\n sb-token \n");
  EXPECT_EQ(resolveSourcebotToken().value_or("?"), "sb-token");
  EXPECT_TRUE(checkToken("plain-token_123", "x"));
  // The length is given because a plain C string would end at the NUL and pass as "abc".
  EXPECT_FALSE(checkToken(std::string("abc\0x", 5), "x"));
}

}  // namespace
}  // namespace varno::credentials
