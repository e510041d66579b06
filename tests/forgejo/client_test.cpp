// The Forgejo request conventions on the wire (a fake forge over HTTPS on loopback) and
// repository inference from real git remotes.
#include "forgejo/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/fake_server.hpp"
#include "support/git_repo.hpp"
#include "support/ports.hpp"
#include "support/stub_transport.hpp"
#include "support/temp_dir.hpp"

namespace varno::forgejo {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeServer;
using testing::TempDir;

// One throwaway CA for the whole program; each test starts its own server with it.
class ForgeWire : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so srv_ is still null only in tests that never
  // use it.
  void SetUp() override {
    if (!tls_) GTEST_SKIP() << "openssl is not available";
    // The client has to accept the throwaway CA that signed the server's certificate. SSL_CERT_DIR
    // is cleared so that a directory set in the outer environment cannot change which CAs are
    // trusted.
    env_.set("SSL_CERT_FILE", tls_->caFile);
    env_.set("SSL_CERT_DIR", std::nullopt);
    srv_ = std::make_unique<FakeServer>(*tls_);
  }

  // Registers a fixed answer for one method and path. The handler runs later, when a request
  // arrives, so it captures status and body by value rather than by reference.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    srv_->on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // Empty when no certificates could be made; SetUp tests this before it dereferences the value.
  const std::optional<testing::TlsFiles>& tls_ = testing::sharedTestCertificates();
  EnvGuard env_;
  // Declared after env_, so it is destroyed first and the server is gone before the environment
  // guard is.
  std::unique_ptr<FakeServer> srv_;
};

// All trailing slashes of the base are dropped, but at most one leading slash of the path:
// "//repos/o/n" keeps one and gives "/api/v1//repos/o/n". A query string passes through untouched,
// and an empty path still ends in a slash.
TEST(ApiURL, JoinsBaseAndPathWithOneSlash) {
  struct Case {
    std::string base, path, url;
  } cases[] = {
      {"https://f", "repos/o/n", "https://f/api/v1/repos/o/n"},
      {"https://f//", "/repos/o/n", "https://f/api/v1/repos/o/n"},
      {"https://f/", "//repos/o/n", "https://f/api/v1//repos/o/n"},
      {"https://f:3000", "repos/o/n/pulls?state=all&limit=20",
       "https://f:3000/api/v1/repos/o/n/pulls?state=all&limit=20"},
      {"https://f", "", "https://f/api/v1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiURL(c.base, c.path), c.url) << c.base << " " << c.path;
  EXPECT_EQ(baseURL("forge.example:3000"), "https://forge.example:3000");
}

TEST_F(ForgeWire, GetSendsOneRequestWithTokenAndAcceptOnly) {
  answer("GET", "/api/v1/repos/o/n", 200, R"({"ok":true})");
  // A different body on the double-slash route shows which of the two paths the client really
  // asked for.
  answer("GET", "/api/v1//repos/o/n", 200, "double");
  auto body = forgejoGet(nullptr, srv_->url() + "//", "/repos/o/n", "tok");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, R"({"ok":true})");
  // A path with two leading slashes keeps one of them.
  auto doubled = forgejoGet(nullptr, srv_->url(), "//repos/o/n", "tok");
  ASSERT_TRUE(doubled.has_value()) << doubled.error().message();
  EXPECT_EQ(*doubled, "double");

  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n");
  EXPECT_EQ(reqs[1].path, "/api/v1//repos/o/n");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET has no body, so it must not announce a content type.
  EXPECT_FALSE(reqs[0].headers.count("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
}

// The statuses 299 and 300 sit on either side of the limit: the first returns its body, the second
// is an error although it is not a 4xx or 5xx.
TEST_F(ForgeWire, GetCountsBelow300AsSuccessAndTrimsTheErrorBody) {
  answer("GET", "/api/v1/s299", 299, "fine");
  answer("GET", "/api/v1/s300", 300, "  multiple\n");
  answer("GET", "/api/v1/s404", 404, " not found\n");
  answer("GET", "/api/v1/s500", 500, "line one\n  line two  \n");

  auto ok299 = forgejoGet(nullptr, srv_->url(), "s299", "t");
  ASSERT_TRUE(ok299.has_value()) << ok299.error().message();
  EXPECT_EQ(*ok299, "fine");
  struct Case {
    std::string path, message;
  } cases[] = {
      {"s300", "Forgejo returned HTTP 300: multiple"},
      {"s404", "Forgejo returned HTTP 404: not found"},
      // The whole body, only its ends trimmed.
      {"s500", "Forgejo returned HTTP 500: line one\n  line two"},
  };
  for (const auto& c : cases) {
    auto r = forgejoGet(nullptr, srv_->url(), c.path, "t");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ForgeWire, PostLeavesTheStatusToTheCaller) {
  answer("POST", "/api/v1/repos/o/n/pulls", 422,
         R"({"message":"bad"})"
         "\n");
  // A 422 answer is still a value here, because the request itself worked. Callers must look at
  // status themselves, unlike with forgejoGet, which turns such a status into an error.
  auto r = forgejoPost(nullptr, srv_->url() + "/", "repos/o/n/pulls", "tok", R"({"title":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 422);
  // The body keeps its final newline; trimming applies only where an error text is built from it.
  EXPECT_EQ(r->body, "{\"message\":\"bad\"}\n");

  auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/pulls");
  EXPECT_EQ(reqs[0].body, R"({"title":"x"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // The body {"title":"x"} is 13 bytes long.
  EXPECT_EQ(reqs[0].header("Content-Length"), "13");
}

TEST_F(ForgeWire, TransportFailuresComeBackUnchanged) {
  testing::RefusingPort refusing;
  std::string url = refusing.url();
  auto get = forgejoGet(nullptr, url, "x", "t");
  ASSERT_FALSE(get.has_value());
  // Only the start is compared, with the method, the full URL and the kind of failure; the wording
  // after it is left open.
  EXPECT_TRUE(get.error().message().starts_with("GET " + url + "/api/v1/x: cannot reach "))
      << get.error().message();
  auto post = forgejoPost(nullptr, url, "x", "t", "{}");
  ASSERT_FALSE(post.has_value());
  EXPECT_TRUE(post.error().message().starts_with("POST " + url + "/api/v1/x: cannot reach "))
      << post.error().message();
}

TEST_F(ForgeWire, UntrustedCertificateIsATransportFailure) {
  // Replaces the CA file from SetUp with an empty one, so the server's certificate has no known
  // issuer. The server itself is running and would answer.
  env_.set("SSL_CERT_FILE", "/dev/null");
  answer("GET", "/api/v1/x", 200, "{}");
  auto r = forgejoGet(nullptr, srv_->url(), "x", "t");
  ASSERT_FALSE(r.has_value());
  // The handshake fails before any HTTP is sent, so neither the request nor its token reaches the
  // server.
  EXPECT_EQ(srv_->requestCount(), 0u);
}

TEST(NewPostRequest, CarriesExactlyTheThreeHeadersAndNoDeadline) {
  auto req = newPostRequest("https://f/api/v1/x", "secret", R"({"a":1})");
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "https://f/api/v1/x");
  EXPECT_EQ(req->body, R"({"a":1})");
  // A zero timeout stands for no deadline, so a request built this way differs from one sent by
  // forgejoPost, which gets 15 seconds.
  EXPECT_EQ(req->timeout, 0ms);
  net::Headers want{{"Authorization", "token secret"},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"}};
  EXPECT_EQ(req->headers, want);

  // A raw newline in the URL is refused while the request is built, before anything is sent, and
  // the message shows it escaped as \n.
  auto bad = newPostRequest("https://f/a\nb", "t", "{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "parse \"https://f/a\\nb\": net/url: invalid control character in URL");
}

TEST(CallFamilies, EachKeepsItsTimeOutSuccessRangeAndErrorText) {
  // Each row gives a family's deadline, the highest status it counts as success and its exact text
  // for a 404. For kCI the highest success is 399, so a 302 would pass there but fail in the other
  // rows.
  struct Case {
    const CallFamily* family;
    std::chrono::milliseconds timeout;
    int lastSuccess;
    std::string errorFor404;
  } cases[] = {
      {&kApi, 15s, 299, "Forgejo returned HTTP 404: gone"},
      {&kIssues, 0ms, 299, "Forgejo returned HTTP 404: gone"},
      // The CI client keeps the body exactly as received.
      {&kCI, 0ms, 399, "HTTP 404:  gone\n"},
      {&kMigration, 30s, 299, "Forgejo returned HTTP 404: gone"},
      {&kProvisioning, 15s, 299, "Forgejo returned HTTP 404: gone"},
  };
  for (const auto& c : cases) {
    auto stub = std::make_shared<testing::StubTransport>();
    stub->on("GET", "https://f/ok", c.lastSuccess, "body");
    // One above the last success must fail, which pins the limit from both sides: 299 and 300 for
    // most rows, 399 and 400 for kCI.
    stub->on("GET", "https://f/first-failure", c.lastSuccess + 1, "no");
    // The spaces and the newline around the word show whether a family trims the body: kCI keeps
    // them, the others drop them.
    stub->on("GET", "https://f/gone", 404, " gone\n");
    auto ok = call(stub, *c.family, {.method = "GET", .url = "https://f/ok"});
    ASSERT_TRUE(ok.has_value()) << c.errorFor404;
    EXPECT_EQ(*ok, "body");
    EXPECT_FALSE(call(stub, *c.family, {.method = "GET", .url = "https://f/first-failure"}));
    auto gone = call(stub, *c.family, {.method = "GET", .url = "https://f/gone"});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), c.errorFor404);
    // The stub records what it was asked, so the deadline is checked on the successful call and on
    // both failing ones.
    for (const auto& r : stub->requests()) EXPECT_EQ(r.timeout, c.timeout) << c.errorFor404;
  }
}

TEST(ForgejoGetAndPost, UseFifteenSecondDeadlines) {
  // Passing a stub in place of nullptr keeps these calls off the network and lets the test read
  // the timeout each request carried.
  auto stub = std::make_shared<testing::StubTransport>();
  stub->on("GET", "https://f/api/v1/a", 200, "[]");
  stub->on("POST", "https://f/api/v1/b", 201, "{}");
  ASSERT_TRUE(forgejoGet(stub, "https://f", "a", "t"));
  ASSERT_TRUE(forgejoPost(stub, "https://f", "b", "t", "{}"));
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].timeout, 15s);
  EXPECT_EQ(reqs[1].timeout, 15s);
}

TEST(Checks, RepositoryIsOwnerSlashNameOfNameCharacters) {
  // Dots are fine inside a name or at its start, as in "a.b/.c"; only a part that is exactly "."
  // or ".." is refused below.
  for (const char* good : {"o/n", "quennelwyn/varno", "O-1/n_2.x", "a.b/.c", "o/n.git"}) {
    EXPECT_TRUE(checkRepo(good)) << good;
  }
  // These would change the URL path if let through: extra or missing parts, dot segments, query
  // and fragment marks, percent escapes, white space. The last one shows that letters outside
  // ASCII are refused too.
  for (const char* bad : {"", "o", "/n", "o/", "o/n/x", "./n", "o/..", "../n", "o/n?x", "o/n#f",
                          "o/n%2e", "o n/x", "o/n\n", "o\\n/x", "o/n:1", "ö/n"}) {
    auto st = checkRepo(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid repository " + text::quote(bad) + ": want owner/name");
  }
}

TEST(Checks, HostIsAHostNameOrAddressWithAnOptionalPort) {
  // An IPv6 address needs brackets, since its own colons could not be told from the one before a
  // port; the bare "::1" is refused below.
  for (const char* good : {"forge.example", "forge.example:3000", "127.0.0.1:8443", "[::1]",
                           "[::1]:443", "my_host", "localhost:1"}) {
    EXPECT_TRUE(checkHost(good)) << good;
  }
  // Ports run from 1 to 65535, so "h:0" and "h:65536" fail on either side, and a colon with
  // nothing after it fails as well.
  for (const char* bad : {"", "h/x", "h?x", "h#x", "u@h", "h:", "h:0", "h:65536", "h:x", "::1",
                          "[::1", "[::1]x", "[g::1]", "h x", "h\r\nX: y"}) {
    auto st = checkHost(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid --host " + text::quote(bad) + ": want a host name, optionally with :port");
  }
  // A URL gets its own message, because the general one would not tell the user that the scheme
  // has to go.
  EXPECT_EQ(checkHost("http://x").error().message(),
            "invalid --host \"http://x\": --host takes a host name (host or host:port), not a URL");
}

TEST(Checks, PathSegmentIsOneFileName) {
  // The first argument is only the wording for the error message, which reads "invalid workflow
  // file ...".
  for (const char* good : {"ci.yml", "build-and-test.yaml", ".hidden.yml"}) {
    EXPECT_TRUE(checkPathSegment("workflow file", good)) << good;
  }
  // The escaped slash in "a%2Fb" is refused along with the plain one, as a server may decode it
  // into a second path segment.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "a?b", "a#b", "a%2Fb", "a b", "a\tb"}) {
    auto st = checkPathSegment("workflow file", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid workflow file " + text::quote(bad) + ": want a single file name");
  }
}

TEST(CallFamilies, AnEndlessAnswerStopsAtTheCap) {
  auto stub = std::make_shared<testing::StubTransport>();
  // One byte over the cap must fail and exactly the cap must pass, so the limit is inclusive. The
  // cap is 32 MiB, as the error text says.
  stub->on("GET", "https://f/api/v1/big", 200, std::string(kMaxAnswerBytes + 1, ' '));
  stub->on("GET", "https://f/api/v1/fits", 200, std::string(kMaxAnswerBytes, ' '));
  auto big = forgejoGet(stub, "https://f", "big", "t");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "GET https://f/api/v1/big: answer larger than 32 MiB");
  auto fits = forgejoGet(stub, "https://f", "fits", "t");
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), kMaxAnswerBytes);
}

// The long-running dispatcher's family: its error texts go to a log, so a peer's answer shows as
// a short excerpt with its control characters escaped, and an answer stops at 1 MiB.
TEST(CallFamilies, PeerAnswersAreCappedAndExcerpted) {
  auto stub = std::make_shared<testing::StubTransport>();
  // The newline is followed by text shaped like a log entry of its own. If it were copied raw into
  // the error, the log would show a second, false line.
  stub->on("GET", "https://f/forged", 500,
           " oops\n2026/01/01 dispatcher: forged " + std::string(400, 'x') + "\n");
  // The shift gives 1048576 bytes, so this body is one byte above 1 MiB and the next is exactly 1
  // MiB.
  stub->on("GET", "https://f/big", 200, std::string((size_t{1} << 20) + 1, ' '));
  stub->on("GET", "https://f/fits", 200, std::string(size_t{1} << 20, ' '));
  auto forged = call(stub, kPeer, {.method = "GET", .url = "https://f/forged"});
  ASSERT_FALSE(forged.has_value());
  const auto& text = forged.error().message();
  // In this raw string \n is a backslash and an n, the escaped form. The leading space of the body
  // is trimmed first.
  EXPECT_TRUE(
      text.starts_with(R"(Forgejo returned HTTP 500: oops\n2026/01/01 dispatcher: forged x)"))
      << text;
  EXPECT_TRUE(text.ends_with("...")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The body alone has more than 400 characters, so a shorter message proves that the excerpt was
  // cut, as its final dots show.
  EXPECT_LT(text.size(), 400u);
  auto big = call(stub, kPeer, {.method = "GET", .url = "https://f/big"});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "GET https://f/big: answer larger than 1 MiB");
  EXPECT_TRUE(call(stub, kPeer, {.method = "GET", .url = "https://f/fits"}).has_value());
  for (const auto& r : stub->requests()) EXPECT_EQ(r.timeout, 10s);
}

// One remote URL and what it must give: the owner/name pair, or the quoted text at the end of the
// error. Two tests use the same table, one on plain strings and one through git.
struct RemoteCase {
  std::string output;
  std::optional<std::string> repo;  // nullopt: the error quoting quoted
  std::string quoted;
};
// The last two parts of the path form the result, so "group/sub/name.git" gives "sub/name" and a
// local path gives its parent directory as owner. "host:name" has a single part after the colon
// and fails. For ".git" the suffix is removed before the error quotes what is left.
const RemoteCase kRemotes[] = {
    {"https://host/owner/name.git", "owner/name", ""},
    {"https://host/owner/name", "owner/name", ""},
    {"git@host:owner/name.git", "owner/name", ""},
    {"ssh://git@host:2222/owner/name.git", "owner/name", ""},
    {"git@host:group/sub/name.git", "sub/name", ""},
    {"/srv/git/name.git", "git/name", ""},
    {"host:name", std::nullopt, "\"host:name\""},
    {".git", std::nullopt, "\"\""},
};

TEST(RepoFromRemoteURL, ParsesTheRemoteForms) {
  for (const auto& c : kRemotes) {
    // The URL must parse the same bare, with the newline git prints after it, and with spaces and
    // a carriage return around it.
    for (const auto& text : {c.output, c.output + "\n", "  " + c.output + " \r\n"}) {
      auto r = repoFromRemoteURL(text);
      if (c.repo) {
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
        EXPECT_EQ(*r, *c.repo) << text;
      } else {
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "cannot parse repo from remote URL " + c.quoted);
      }
    }
  }
  // Control characters are escaped inside the quotes.
  auto ctl = repoFromRemoteURL("a\tb");
  // The tab is inside the text, so trimming does not remove it, and with no slash or colon there
  // is no owner to find.
  ASSERT_FALSE(ctl.has_value());
  EXPECT_EQ(ctl.error().message(), "cannot parse repo from remote URL \"a\\tb\"");
}

class GitRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in this process's own environment, so they are in place before the helpers or the tested
    // code start git.
    for (const auto& [k, v] : testing::gitTestEnv()) env_.set(k, v);
  }
  EnvGuard env_;
  TempDir dir_;
};

TEST_F(GitRemote, InfersTheRepositoryFromARealOrigin) {
  // This first URL only creates the origin; each case replaces it before the repository is read.
  testing::makeGitRepo(dir_.path() / "repo", "https://host/owner/first.git");
  for (const auto& c : kRemotes) {
    testing::git(dir_.path() / "repo", {"remote", "set-url", "origin", c.output});
    // The second argument names the directory to ask about. Further down it is left out, and the
    // runner's own directory decides instead.
    auto r = repoFromGitRemote(process::systemRunner(), (dir_.path() / "repo").string());
    if (c.repo) {
      ASSERT_TRUE(r.has_value()) << c.output << ": " << r.error().message();
      EXPECT_EQ(*r, *c.repo);
    } else {
      ASSERT_FALSE(r.has_value()) << c.output;
      EXPECT_EQ(r.error().message(), "cannot parse repo from remote URL " + c.quoted);
    }
  }
  // From a subdirectory of the work tree, through a runner that starts there.
  std::filesystem::create_directories(dir_.path() / "repo" / "src" / "deep");
  testing::git(dir_.path() / "repo", {"remote", "set-url", "origin", "git@h:team/tool.git"});
  // The remote belongs to the whole work tree, so git finds it from two directories further down.
  testing::DirRunner runner(dir_.path() / "repo" / "src" / "deep");
  auto r = repoFromGitRemote(runner);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "team/tool");
}

TEST_F(GitRemote, FailuresOfGitAreWrappedWithTheirExitStatus) {
  // Outside any work tree git exits with 128; a work tree without origin exits with 2.
  auto outside = repoFromGitRemote(process::systemRunner(), dir_.str());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "git remote get-url origin: exit status 128");

  // No URL is given, so the repository has no origin remote.
  testing::makeGitRepo(dir_.path() / "no-origin");
  auto noOrigin = repoFromGitRemote(process::systemRunner(), (dir_.path() / "no-origin").string());
  ASSERT_FALSE(noOrigin.has_value());
  EXPECT_EQ(noOrigin.error().message(), "git remote get-url origin: exit status 2");

  // The temporary directory holds no git program. This has to come last, because makeGitRepo above
  // still needs git.
  env_.set("PATH", dir_.str());
  auto missing = repoFromGitRemote(process::systemRunner(), dir_.str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "git remote get-url origin: exec: \"git\": executable file not found in $PATH");
}

TEST_F(GitRemote, RepoOrGitRemoteTakesAGivenRepositoryWithoutRunningGit) {
  env_.set("PATH", dir_.str());  // no git to run
  auto given = repoOrGitRemote(process::systemRunner(), "o/n");
  // With PATH pointing at a directory without git, success shows that a given repository is
  // returned without asking git.
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, "o/n");
  testing::DirRunner outside(dir_.path());
  // An empty repository name asks for the lookup, which fails here; the error then names the
  // option to set before it gives git's own failure.
  auto inferred = repoOrGitRemote(outside, "");
  ASSERT_FALSE(inferred.has_value());
  EXPECT_TRUE(inferred.error().message().starts_with(
      "--repo not set and could not infer from git remote: git remote get-url origin: "))
      << inferred.error().message();
}

}  // namespace
}  // namespace varno::forgejo
