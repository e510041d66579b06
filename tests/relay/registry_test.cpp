/*
 * Tests the relay's table of registrations and the rules on what may enter it. Records go in
 * through add, are read through list and matchingURLs, and leave through remove, through expiry 36
 * hours after the last renewal, or through load when a stored URL fails the checks. A clock moved
 * by hand stands in for waiting, and state files live in a temporary folder. The later tests take
 * the free functions alone: matching, caller networks, URL validation and the escaping of a
 * request target.
 */
#include "relay/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"

namespace varno::relay {
namespace {

using events::AgentRegistration;
using std::chrono::hours;
using std::chrono::minutes;
using testing::TempDir;

// The lambda from fn holds this and reads now at each call, so a change to now takes effect at
// once. The clock must outlive the Registry that uses it, which is why the tests declare it first.
struct FakeClock {
  // This is 2027-01-15T08:00:00Z. The state files written by hand below say 07:00:00Z of that day,
  // so their records are one hour old and not expired; change both together.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  webhooks::Clock fn() {
    return [this] { return now; };
  }
};

const AgentRegistration kWild{.repo = "acme/widgets", .url = "http://10.0.0.5:18081/wakeup"};
const AgentRegistration kIssue{
    .repo = "acme/widgets", .issue = 42, .url = "http://10.0.0.5:19999/wakeup"};
const AgentRegistration kBranch{
    .repo = "acme/widgets", .branch = "parser-speed", .url = "http://10.0.0.5:20000/wakeup"};

std::vector<std::string> urls(const std::vector<Registration>& regs) {
  std::vector<std::string> out;
  for (const auto& r : regs) out.push_back(r.reg.url);
  return out;
}

// Both records are added at hour 0 and kIssue is renewed at hour 30. At 35 h 59 min both are
// listed. At exactly 36 h kWild is gone, so an age equal to the lifetime already counts as
// expired, while kIssue is then 6 hours old.
TEST(Registry, AddRenewDeleteAndExpire) {
  FakeClock clock;
  Registry reg("", clock.fn());
  ASSERT_TRUE(reg.add(kWild));
  ASSERT_TRUE(reg.add(kIssue));
  ASSERT_EQ(reg.list().size(), 2u);

  // Renewing the same record does not add a second one and moves its expiry.
  clock.now += hours(30);
  ASSERT_TRUE(reg.add(kIssue));
  ASSERT_EQ(reg.list().size(), 2u);

  // 36 hours after its last renewal a registration is gone; the renewed one lives on.
  clock.now += hours(6) - minutes(1);
  EXPECT_EQ(reg.list().size(), 2u);
  clock.now += minutes(1);
  EXPECT_EQ(urls(reg.list()), std::vector<std::string>{kIssue.url});

  // The outer result says whether the call worked, the bool inside whether a record was there.
  // Removing the same record twice is therefore a success that holds false.
  auto removed = reg.remove(kIssue);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = reg.remove(kIssue);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(reg.list().empty());
}

// Repository and URL are equal and just the issue differs, 43 against 42. Comparing by URL alone
// would delete a record the caller did not name.
TEST(Registry, DeleteNeedsTheSameRecord) {
  Registry reg("");
  ASSERT_TRUE(reg.add(kIssue));
  auto other = kIssue;
  other.issue = 43;
  auto removed = reg.remove(other);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(reg.list().size(), 1u);
}

TEST(Registry, SurvivesARestartInAnOwnerOnlyFile) {
  TempDir dir;
  auto file = (dir.path() / "registrations.json").string();
  FakeClock clock;
  {
    // This registry ends with the inner scope, so what the next one lists has to come from the
    // file. kBranch is added and removed again to show that a removal is saved too.
    Registry reg(file, clock.fn());
    ASSERT_TRUE(reg.add(kWild));
    clock.now += hours(20);
    ASSERT_TRUE(reg.add(kIssue));
    ASSERT_TRUE(reg.add(kBranch));
    ASSERT_TRUE(reg.remove(kBranch));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Registry restarted(file, clock.fn());
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(urls(restarted.list()), (std::vector<std::string>{kWild.url, kIssue.url}));
  // The renewal times came back too: the older registration expires first.
  clock.now += hours(16);
  // At hour 36 kWild, renewed at hour 0, is out and kIssue, renewed at hour 20, is 16 hours old.
  // Had load stamped both with the time of the restart, both would still be listed.
  EXPECT_EQ(urls(restarted.list()), std::vector<std::string>{kIssue.url});
}

// A state file of an older version may hold targets the relay no longer takes.
TEST(Registry, LoadDropsTargetsNoLongerTaken) {
  TempDir dir;
  FakeClock clock;
  auto file =
      dir.write("registrations.json", R"({"registrations":[)"
                                      R"({"repo":"acme/widgets","url":"http://169.254.169.254/x",)"
                                      R"("renewed_at":"2027-01-15T07:00:00Z"},)"
                                      R"({"repo":"acme/widgets","url":"http://10.0.0.5/wakeup",)"
                                      R"("renewed_at":"2027-01-15T07:00:00Z"}]})");
  ::chmod(file.c_str(), 0600);
  Registry reg(file.string(), clock.fn());
  ASSERT_TRUE(reg.load());
  EXPECT_EQ(urls(reg.list()), std::vector<std::string>{"http://10.0.0.5/wakeup"});
}

// A URL that an older version took and that would now break the request line is dropped at
// start, and the caller is told which and why.
TEST(Registry, LoadDropsURLsThatWouldBreakTheRequestLine) {
  TempDir dir;
  FakeClock clock;
  auto file = dir.write("registrations.json",
                        R"({"registrations":[)"
                        R"({"repo":"acme/widgets","url":"http://10.0.0.5/a%0d%0aX:1",)"
                        R"("renewed_at":"2027-01-15T07:00:00Z"},)"
                        R"({"repo":"acme/widgets","url":"http://10.0.0.5/wakeup",)"
                        R"("renewed_at":"2027-01-15T07:00:00Z"}]})");
  ::chmod(file.c_str(), 0600);
  Registry reg(file.string(), clock.fn());
  std::vector<std::string> dropped;
  ASSERT_TRUE(reg.load([&](const AgentRegistration& r, const Error& why) {
    dropped.push_back(r.url + ": " + why.message());
  }));
  EXPECT_EQ(urls(reg.list()), std::vector<std::string>{"http://10.0.0.5/wakeup"});
  // The URL appears twice, from r.url and from the message's own quote. Both keep %0d as three
  // plain characters, so the text holds no real line break.
  EXPECT_EQ(dropped, std::vector<std::string>{
                         "http://10.0.0.5/a%0d%0aX:1: url path (decoded) must not hold the byte "
                         "0x0D, got \"http://10.0.0.5/a%0d%0aX:1\""});
}

TEST(Registry, LoadToleratesAMissingFileAndRefusesAGarbledOne) {
  TempDir dir;
  Registry missing((dir.path() / "none.json").string());
  EXPECT_TRUE(missing.load());
  // Valid JSON, but with a number where repo needs a string: the failure comes from the record's
  // types, not from the JSON syntax.
  auto bad = dir.write("bad.json", "{\"registrations\":[{\"repo\":1}]}");
  Registry garbled(bad.string());
  EXPECT_FALSE(garbled.load());
}

// What an attacker could plant at the state file's path is refused at start, with a clear error.
TEST(Registry, RefusesAStateFileThatIsNotItsOwnRegularFile) {
  TempDir dir;
  const std::string real = (dir.path() / "real.json").string();
  // Writes a good state file. The link points at it and the file given away is a copy of it, so in
  // those cases the content is fine and the refusal must rest on the file's kind or owner.
  ASSERT_TRUE(Registry(real).add(kWild));
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> plant;
  } cases[] = {
      {"symbolic link",
       [&](const std::string& p) { return ::symlink(real.c_str(), p.c_str()) == 0; }},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
      {"another user's file",
       [&](const std::string& p) {
         if (::geteuid() != 0) return false;  // only root can give a file away
         return std::filesystem::copy_file(real, p) && ::chown(p.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / (c.name + ".json")).string();
    if (!c.plant(path)) {
      ADD_FAILURE() << c.name << ": cannot plant (not root?)";
      continue;
    }
    // In the FIFO case nobody opens the writing end, and an ordinary blocking open for reading
    // would wait for a writer forever.
    Registry r(path);
    auto st = r.load();  // bounded: a FIFO must not hang the start
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find("refusing state file"), std::string::npos)
        << c.name << ": " << st.error().message();
    EXPECT_TRUE(r.list().empty()) << c.name;
  }
}

TEST(Registry, AnOpenStateFileBecomesOwnerOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "regs.json").string();
  ASSERT_TRUE(Registry(path).add(kWild));
  // Too wide a mode is put right, not refused as a foreign owner is. The mode is checked after
  // both load and add, so the test leaves open which of them tightens it.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  Registry r(path);
  ASSERT_TRUE(r.load());
  ASSERT_TRUE(r.add(kIssue));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.list().size(), 2u);
}

// Issue and branch act as filters: one left out takes any event of the repository, one given must
// equal the event's. kIssue fails on run, which has no issue; the last case agrees on issue 42 and
// still fails, as comment has no branch.
TEST(Matches, RepoIssueAndBranch) {
  events::WakeupEvent comment{.event = "issue_comment", .repo = "acme/widgets", .issue = 42};
  events::WakeupEvent run{.event = "action_run", .repo = "acme/widgets", .branch = "parser-speed"};
  events::WakeupEvent elsewhere{.event = "issue_comment", .repo = "acme/gadgets", .issue = 42};
  struct Case {
    AgentRegistration reg;
    // A reference, so the events must be declared before the table and outlive it.
    const events::WakeupEvent& evt;
    bool want;
  } cases[] = {
      {kWild, comment, true},
      {kWild, run, true},
      {kWild, elsewhere, false},
      {kIssue, comment, true},
      {kIssue, run, false},
      {kIssue, elsewhere, false},
      {kBranch, run, true},
      {kBranch, comment, false},
      // Repository names are compared as the forge does, without regard to case.
      {{.repo = "ACME/Widgets", .url = "u"}, comment, true},
      // Both given: both must hold.
      {{.repo = "acme/widgets", .issue = 42, .branch = "parser-speed", .url = "u"}, comment, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.reg, c.evt), c.want) << c.reg.encode() << " / " << c.evt.encode();
  }
}

// At hour 24 the comment is wanted by kWild and kIssue but not by kBranch, as it names no branch,
// hence 2. At hour 36 kWild is exactly at its limit and kIssue is 12 hours old, hence 1.
TEST(Registry, MatchingListsOnlyLiveWantedRegistrations) {
  FakeClock clock;
  Registry reg("", clock.fn());
  ASSERT_TRUE(reg.add(kWild));
  clock.now += hours(24);
  ASSERT_TRUE(reg.add(kIssue));
  ASSERT_TRUE(reg.add(kBranch));
  events::WakeupEvent comment{.event = "issue_comment", .repo = "acme/widgets", .issue = 42};
  EXPECT_EQ(reg.matchingURLs(comment).size(), 2u);
  clock.now += hours(12);  // the wildcard has expired
  auto got = reg.matchingURLs(comment);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kIssue.url);
}

TEST(Networks, DefaultsAdmitLoopbackAndPrivateRangesOnly) {
  std::vector<Network> nets;
  for (const auto& c : defaultRegisterFrom()) {
    auto n = parseNetwork(c);
    ASSERT_TRUE(n) << c;
    nets.push_back(*n);
  }
  struct Case {
    std::string peer;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},       {"10.20.30.40", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.9", true},
      {"192.169.1.9", false},    {"203.0.113.7", false},
      {"8.8.8.8", false},        {"::1", true},
      {"fd12:3456::1", true},    {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"not-an-ip", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedCaller(nets, c.peer), c.want) << c.peer;
}

TEST(Networks, ParsesHostsAndRefusesNonsense) {
  auto host = parseNetwork("198.51.100.4");
  ASSERT_TRUE(host);
  EXPECT_TRUE(allowedCaller({*host}, "198.51.100.4"));
  EXPECT_FALSE(allowedCaller({*host}, "198.51.100.5"));
  // Prefix lengths 33 and 129 are one more than the bits of an IPv4 and an IPv6 address. A host
  // name or an address with a part left out is refused as well.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/x", "::/129", "example.com/8", "10.0.0/8"}) {
    EXPECT_FALSE(parseNetwork(bad)) << bad;
  }
}

TEST(ValidateRegistration, NeedsRepoAndHttpURL) {
  EXPECT_TRUE(validateRegistration(kIssue));
  EXPECT_FALSE(validateRegistration({.repo = "widgets", .url = "http://x/wakeup"}));
  EXPECT_FALSE(validateRegistration({.repo = "acme/widgets", .url = ""}));
  EXPECT_FALSE(validateRegistration({.repo = "acme/widgets", .url = "file:///etc/passwd"}));
  EXPECT_FALSE(validateRegistration({.repo = "acme/widgets", .issue = -1, .url = "http://x"}));
}

TEST(ValidateRegistration, NoLinkLocalOrUnspecifiedTargets) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://169.254.0.1:8080/wakeup", false},
      {"http://2852039166/", false},  // 169.254.169.254 as one number
      {"http://0xa9.0xfe.0xa9.0xfe/", false},
      {"http://0.0.0.0:18081/broadcast", false},
      {"http://0:18081/", false},
      {"http://[::]:18081/", false},
      {"http://[fe80::1]:20000/wakeup", false},
      {"http://[febf::1]/", false},
      {"http://[::ffff:169.254.169.254]/", false},
      {"http://[::ffff:0.0.0.0]/", false},
      {"http://[fe80::1%25eth0]:20000/wakeup", false},
      {"http://[::169.254.169.254]/", false},
      {"https://169.254.1.1/", false},
      // Everything else stays as it was.
      {"http://127.0.0.1:19999/wakeup", true},
      {"http://10.0.0.5:19999/wakeup", true},
      {"http://169.255.0.1/wakeup", true},
      {"http://[::1]:19999/wakeup", true},
      {"http://[fec0::1]/wakeup", true},
      {"http://slot.example/wakeup", true},
  };
  for (const auto& [url, good] : cases) {
    auto st = validateRegistration({.repo = "acme/widgets", .url = url});
    EXPECT_EQ(st.has_value(), good) << url;
    if (!good && !st) {
      EXPECT_EQ(st.error().message(),
                "url must not name a link-local or unspecified address, got \"" + url + "\"");
    }
  }
}

// A registered URL goes into the request line of every delivery: a blank or control byte in its
// host, or in its path or query once decoded, is refused with the reason.
TEST(ValidateRegistration, NoBlankOrControlByteInHostPathOrQuery) {
  // Each URL is paired with the start of its error. An escaped and a raw blank in the path give
  // the same message, since the decoded text is checked. In %%0d the first percent sign begins no
  // valid escape, yet the %0d after it still counts as 0x0D.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.5/a%0d%0aX-Evil:%201", "url path (decoded) must not hold the byte 0x0D"},
      {"http://10.0.0.5/a%0D%0A", "url path (decoded) must not hold the byte 0x0D"},
      {"http://10.0.0.5/wake%00up", "url path (decoded) must not hold the byte 0x00"},
      {"http://10.0.0.5/a%20b", "url path (decoded) must not hold the byte 0x20"},
      {"http://10.0.0.5/a b", "url path (decoded) must not hold the byte 0x20"},
      {"http://10.0.0.5/a%7f", "url path (decoded) must not hold the byte 0x7F"},
      {"http://10.0.0.5/a%09", "url path (decoded) must not hold the byte 0x09"},
      {"http://10.0.0.5/w?x=%0a", "url query (decoded) must not hold the byte 0x0A"},
      {"http://10.0.0.5/w?x=%%0d", "url query (decoded) must not hold the byte 0x0D"},
      {"http://10.0.0.5/w?x= y", "url query (decoded) must not hold the byte 0x20"},
      {"http://a%0d%0ab:18081/w", "url host must not hold the byte 0x0D"},
      {"http://a%20b/w", "url host must not hold the byte 0x20"},
      {"http://a%00b/w", "url host must not hold the byte 0x00"},
      {"http://10.0.0.5/a\r\nb", "invalid url: "},
      {"http://10.0.0.5/%zz", "invalid url: "},
      {"http:///wakeup", "url must name a host"},
  };
  for (const auto& [url, why] : cases) {
    auto st = validateRegistration({.repo = "acme/widgets", .url = url});
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message().substr(0, why.size()), why) << st.error().message();
  }
  // These must stay allowed: raw bytes above 0x7F, an escaped slash, no path at all. %zz passes in
  // a query although a path with it is refused above.
  for (const std::string url :
       {"http://10.0.0.5/caf\xc3\xa9?q=\xff", "http://10.0.0.5/a%2Fb?x=%41", "http://10.0.0.5",
        "https://slot.example:8443/w?a=b&c=%25", "http://10.0.0.5/w?x=%zz"}) {
    EXPECT_TRUE(validateRegistration({.repo = "acme/widgets", .url = url})) << url;
  }
}

TEST(EscapedTarget, KeepsEscapesAndEncodesWhatALineMayNotCarry) {
  // Existing escapes stay as they are, so %0d does not become %250d, while bytes that may not
  // stand raw are encoded, as C3 A9 to %C3%A9. A missing path becomes a slash and an empty query
  // loses its question mark. Nothing is refused here: turning away %0d is the work of
  // validateRegistration.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/wakeup", "/wakeup"},
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"http://h/w?", "/w"},
      {"http://h/a%2Fb%0d%0a?x=%41+y", "/a%2Fb%0d%0a?x=%41+y"},
      {"http://h/caf\xc3\xa9?q=\xff", "/caf%C3%A9?q=%FF"},
      {"http://h/a b?c d", "/a%20b?c%20d"},
      {"http://h/a\"<>\\^`{|}[]", "/a%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"http://h/p?q=a/b?c:@!$&'()*,;=", "/p?q=a/b?c:@!$&'()*,;="},
      {"http://h/p#frag", "/p"},
      {"http://user:pw@h:81/p?q", "/p?q"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(escapedTarget(url), target) << url;
  // escapedURL leaves raw bytes in the host alone, whereas escapedHost encodes them. It also adds
  // no slash to a URL without a path, where escapedTarget returns one.
  EXPECT_EQ(escapedURL("https://h\xc3\xa9:8443/caf\xc3\xa9?q=\xff#x"),
            "https://h\xc3\xa9:8443/caf%C3%A9?q=%FF");
  EXPECT_EQ(escapedURL("http://h"), "http://h");
  EXPECT_EQ(escapedHost("h\xc3\xa9.example"), "h%C3%A9.example");
}

}  // namespace
}  // namespace varno::relay
