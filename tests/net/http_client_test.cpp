/*
 * Checks the HTTP client and the libcurl binding it loads at run time, mostly by sending real
 * requests to fake servers on the loopback interface. The servers record what reaches them, so a
 * test can compare both the answer the client returns and the request that was sent. Failures come
 * back as values, and their exact wording is part of what is checked: method, URL and a plain
 * reason. Several tests also count requests to prove that something was not sent at all.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/text.hpp"
#include "net/curl_api.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace varno::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RefusingPort;

TEST(CurlApi, LoadFailuresAreErrors) {
  struct Case {
    const char* soname;
    std::string message;
  };
  const Case cases[] = {
      {"libvarno-missing.so.4",
       "loading libcurl: libvarno-missing.so.4: cannot open shared object file: No such file or "
       "directory"},
      // A library without curl's functions: the first missing one is named.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    auto api = detail::loadCurlApi(c.soname);
    ASSERT_FALSE(api.has_value()) << c.soname;
    // Only the two ends of the message are compared. For a missing symbol the dynamic loader puts
    // the path of the library in between, and that differs from system to system.
    EXPECT_TRUE(api.error().message().starts_with("loading libcurl: ")) << api.error().message();
    EXPECT_TRUE(api.error().message().ends_with(c.message)) << api.error().message();
  }
  auto real = detail::curlApi();
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ(detail::curlApi().value(), *real);  // loaded once
}

TEST(HttpClient, SendsRequestAndCollectsResponse) {
  FakeServer srv;
  srv.on("POST", "/items", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content("got " + req.body, "text/plain");
  });
  HttpClient client(5s);
  auto r = client.post(srv.url() + "/items?x=1", "payload", {{"X-Token", "abc"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got payload");
  // The server sent "X-Answer", so the lookup ignores case. A header that is missing gives an
  // empty string and not an error.
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->header("X-Missing"), "");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/items");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].header("X-Token"), "abc");
  // The length of "payload" in bytes.
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  // Neither a 100-continue round trip nor a content type the caller did not choose.
  EXPECT_FALSE(reqs[0].headers.count("Expect"));
  EXPECT_FALSE(reqs[0].headers.count("Content-Type"));
}

TEST(HttpClient, MethodsCarryTheirBodies) {
  FakeServer srv;
  srv.setDefault([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  struct Case {
    std::string method, body, answer;
  };
  // A method in lower case must reach the server in upper case, as "delete" does. HEAD expects an
  // empty body although the handler sets "HEAD:", because an answer to HEAD carries none.
  const Case cases[] = {
      {"GET", "", "GET:"},         {"PUT", "p", "PUT:p"},     {"PATCH", "q", "PATCH:q"},
      {"DELETE", "d", "DELETE:d"}, {"delete", "", "DELETE:"}, {"HEAD", "", ""},
  };
  HttpClient client(5s);
  for (const auto& c : cases) {
    auto r =
        client.request(c.method, srv.url() + "/m", {{"Content-Type", "application/json"}}, c.body);
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.method;
    EXPECT_EQ(r->body, c.answer) << c.method;
  }
  auto reqs = srv.requests();
  // One request per case in the same order, so the indexes below match the table: 1 is PUT and 5
  // is HEAD.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");  // the caller's is kept
  EXPECT_EQ(reqs[5].method, "HEAD");
}

TEST(HttpClient, FollowsRedirectsLikeAStandardClient) {
  FakeServer srv;
  for (int code : {301, 302, 303, 307, 308}) {
    srv.on("POST", "/dir/from" + std::to_string(code), [code](const auto&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "to?code=" + std::to_string(code));  // relative
    });
  }
  // No route is registered for the redirect target, so it ends up here. The answer repeats the
  // method and body of the second request, which is what the cases compare.
  srv.setDefault([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  struct Case {
    int code;
    std::string answer;
  };
  // 301/302/303 turn a POST into a GET without the body; 307/308 repeat it as it was.
  const Case cases[] = {
      {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:b"}, {308, "POST:b"}};
  HttpClient client(5s);
  for (const auto& c : cases) {
    // Each round starts from an empty record, so the count of two means the first request plus its
    // one redirect.
    srv.clearRequests();
    auto r = client.post(srv.url() + "/dir/from" + std::to_string(c.code), "b",
                         {{"Content-Type", "text/plain"}});
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.answer) << c.code;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.code;
    // The relative "to?code=301" is resolved against "/dir/from301": the last segment is replaced
    // and the directory stays.
    EXPECT_EQ(reqs[1].path, "/dir/to") << c.code;
    EXPECT_EQ(reqs[1].query, "code=" + std::to_string(c.code));
    // A Content-Type describes a body, so it has to go when the body goes and stay when the body
    // is repeated.
    EXPECT_EQ(reqs[1].headers.count("Content-Type"), c.answer == "GET:" ? 0u : 1u) << c.code;
  }
  // A client told not to follow gets the 3xx answer itself, and the target is never asked.
  HttpClient staying(5s);
  // The setting belongs to this client object, which is why the test does not reuse the one above.
  staying.noRedirects();
  for (const auto& c : cases) {
    srv.clearRequests();
    auto r = staying.post(srv.url() + "/dir/from" + std::to_string(c.code), "b");
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().message();
    EXPECT_EQ(r->status, c.code);
    EXPECT_EQ(r->header("Location"), "to?code=" + std::to_string(c.code));
    EXPECT_EQ(srv.requests().size(), 1u) << c.code;
  }
}

TEST(BodyExcerpt, ShortEscapedAndNeverCutInASequence) {
  struct Case {
    std::string body, want;
  };
  const std::string many(400, 'a');
  const std::string euro = "\u20ac";                       // three bytes
  // 299 bytes and a three-byte character make 302. A cut at 300 would leave one byte of the
  // character, so the excerpt goes back to 299.
  const std::string euros = std::string(299, 'x') + euro;  // the sequence spans byte 300
  // White space at the ends is trimmed before escaping, so the final "\r\n" vanishes while the
  // newline inside becomes a visible backslash and n. The 400-byte body keeps 300 bytes and gains
  // the dots.
  const Case cases[] = {
      {"  not found \n", "not found"},        {"two\nlines\r\n", "two\\nlines"},
      {"\x1b[31mred", "\\x1b[31mred"},        {many, std::string(300, 'a') + "..."},
      {euros, std::string(299, 'x') + "..."}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyExcerpt(c.body), c.want) << c.body.substr(0, 40);
}

TEST(HttpClient, StopsAfterTenRedirects) {
  FakeServer srv;
  srv.setDefault([](const httplib::Request& req, httplib::Response& res) {
    // The path is the counter: "/12" gives 12 and leads on to "/13". Only numeric paths may reach
    // this handler, as std::stoi throws on others.
    int n = std::stoi(req.path.substr(1));
    // The end at 100 keeps a client without a limit from running forever; it would get an answer
    // and fail the assertion instead.
    if (n < 100) {
      res.status = 302;
      res.set_header("Location", "/" + std::to_string(n + 1));
    }
  });
  HttpClient client(5s);
  // Nine redirects are followed ...
  srv.on("GET", "/9", [](const auto&, httplib::Response& res) { res.set_content("end", "a/b"); });
  // From /0 to /9 are nine redirects and ten requests.
  auto ok = client.get(srv.url() + "/0");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "end");
  // ... the tenth is not.
  srv.clearRequests();
  // The requests are /10 to /19, ten in all. The answer to /19 is the tenth redirect, so the error
  // names /20, which is never asked.
  auto r = client.get(srv.url() + "/10");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GET " + srv.url() + "/20: stopped after 10 redirects");
  EXPECT_EQ(srv.requestCount(), 10u);
}

TEST(HttpClient, CredentialsFollowRedirectsOnlyToTheSameHost) {
  // Declared before srv and so destroyed after it, because a handler of srv refers to this server.
  FakeServer other;  // another port: another host as far as credentials go
  FakeServer srv;
  srv.on("GET", "/same", [](const auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/landed");
  });
  srv.on("GET", "/away", [&](const auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url() + "/landed");
  });
  HttpClient client(5s);
  const Headers creds = {{"Authorization", "token s3cret"}, {"X-Other", "kept"}};
  // No route is set for "/landed" on either server. The test needs only some answer and then looks
  // at the headers that arrived.
  ASSERT_TRUE(client.get(srv.url() + "/same", creds).has_value());
  ASSERT_TRUE(client.get(srv.url() + "/away", creds).has_value());
  auto same = srv.requests("GET", "/landed");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "token s3cret");
  auto away = other.requests("GET", "/landed");
  // The request must have reached the other server; otherwise the missing Authorization header
  // would prove nothing.
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].headers.count("Authorization"));
  EXPECT_EQ(away[0].header("X-Other"), "kept");
}

TEST(HttpClient, TransportErrorsSayWhatFailedInPlainWords) {
  // Lives to the end of the test, since its port has to go on refusing connections.
  RefusingPort refusing;
  const std::string peer = "127.0.0.1:" + std::to_string(refusing.port());
  const std::string base = "http://" + peer;
  HttpClient client(5s);
  struct Case {
    std::string method, url, message;
  };
  // The method is shown in upper case even when it was given as "delete". The ftp address is
  // turned down for its scheme, so that message names no peer.
  const Case cases[] = {
      {"POST", base + "/slot/free",
       "POST " + base + "/slot/free: cannot reach " + peer + ": connection refused"},
      {"delete", base + "/x",
       "DELETE " + base + "/x: cannot reach " + peer + ": connection refused"},
      // A password never shows in an error.
      {"GET", "http://bot:hunter2@" + peer + "/x",
       "GET http://bot:***@" + peer + "/x: cannot reach " + peer + ": connection refused"},
      {"GET", "ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = client.request(c.method, c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HttpClient, HeaderWithAControlCharacterIsRefusedBeforeAnythingIsSent) {
  FakeServer srv;
  srv.on("GET", "/x", [](const auto&, httplib::Response& res) { res.set_content("x", "a/b"); });
  HttpClient client(5s);
  // The value with a NUL needs its length spelled out: built from a plain literal, the string
  // would end after "abc".
  const std::string values[] = {"abc\r\nX-Injected: yes", "abc\nX-Injected: yes", "abc\rx",
                                std::string("abc\0x", 5), "abc\x1b[2J"};
  for (const auto& v : values) {
    auto r = client.get(srv.url() + "/x", {{"Authorization", "token " + v}});
    // Quoted, because the raw value would put its line breaks and escape codes into the test
    // output.
    ASSERT_FALSE(r.has_value()) << text::quote(v);
    EXPECT_EQ(r.error().message(), "GET " + srv.url() +
                                       "/x: header \"Authorization\" holds a control character; "
                                       "nothing sent");
    // The message may name the header but must not show its value, which for Authorization is a
    // secret.
    EXPECT_EQ(r.error().message().find("abc"), std::string::npos);
  }
  EXPECT_EQ(srv.requestCount(), 0u);
  // A tab is part of a header value's white space.
  ASSERT_TRUE(client.get(srv.url() + "/x", {{"X-Note", "a\tb"}}).has_value());
}

TEST(HttpClient, AnswerPastTheBodyCapFails) {
  FakeServer srv;
  srv.on("GET", "/big", [](const auto&, httplib::Response& res) {
    res.set_content(std::string(3u << 20, 'x'), "application/json");
  });
  srv.on("GET", "/small", [](const auto&, httplib::Response& res) {
    res.set_content(std::string(1u << 20, 'y'), "application/json");
  });
  HttpClient client(5s);
  // The cap of 2 MiB lies between the two answers, 3 MiB and 1 MiB.
  client.limitBody(2u << 20);
  auto big = client.get(srv.url() + "/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "GET " + srv.url() + "/big: answer larger than 2 MiB");
  // The same client goes on to a second request, so an aborted transfer must leave it usable.
  auto small = client.get(srv.url() + "/small");
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->body.size(), 1u << 20);
  // Without a cap the answer is taken whole.
  auto whole = HttpClient(5s).get(srv.url() + "/big");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 3u << 20);
}

TEST(HttpClient, LoopbackIsNeverProxied) {
  FakeServer srv;
  srv.on("GET", "/x", [](const auto&, httplib::Response& res) { res.set_content("x", "a/b"); });
  RefusingPort proxy;  // a proxy that cannot be reached: using it would fail the request
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The exception list names an unrelated host, and the variant in capitals is unset, so nothing
  // in the environment exempts 127.0.0.1. The request succeeds only if the client itself leaves
  // loopback alone.
  testing::EnvGuard env{{"http_proxy", proxyURL},
                        {"HTTPS_PROXY", proxyURL},
                        {"no_proxy", "example.invalid"},
                        {"NO_PROXY", std::nullopt}};
  HttpClient client(5s);
  auto r = client.get(srv.url() + "/x");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "x");
}

TEST(HttpClient, TimeOutNamesTheRequest) {
  FakeServer srv;
  srv.on("GET", "/slow", [&](const auto&, httplib::Response& res) {
    // Much longer than the client's 200 ms, so the time-out is sure to come first.
    srv.waitOrStopped(10s);
    res.set_content("late", "text/plain");
  });
  HttpClient client(200ms);
  auto r = client.get(srv.url() + "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GET " + srv.url() + "/slow: no answer from 127.0.0.1:" +
                                     std::to_string(srv.port()) + " within 200 ms");
}

TEST(HttpClient, StopRequestAbortsTransfer) {
  FakeServer srv;
  srv.on("POST", "/hang", [&](const auto&, httplib::Response&) { srv.waitOrStopped(30s); });
  std::stop_source stop;
  // The request below blocks this thread, so the stop must come from another one. It waits until
  // the request has arrived, so that a transfer in progress is what gets aborted.
  std::thread stopper([&] {
    srv.waitForRequests(1);
    stop.request_stop();
  });
  HttpClient client;  // no time-out: only the stop request ends the wait
  auto r = client.request("POST", srv.url() + "/hang", {}, "x", stop.get_token());
  // Joined before the first assertion: a fatal one returns from the test, and destroying a
  // std::thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "POST " + srv.url() + "/hang: canceled");

  // A token stopped beforehand sends nothing.
  srv.clearRequests();
  // A stop source cannot be reset, so its new token counts as stopped from the start.
  auto again = client.request("GET", srv.url() + "/hang", {}, "", stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(srv.requestCount(), 0u);
}

TEST(HttpClient, TrustsTestCAOnlyThroughSSLCertFile) {
  testing::TempDir dir;
  auto tls = testing::makeTestCertificates(dir.path());
  if (!tls) GTEST_SKIP() << "openssl is not available";
  FakeServer srv(*tls);
  srv.on("GET", "/secure",
         [](const auto&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  // One client serves all three blocks below while the environment changes around it. The
  // certificate settings must therefore take effect per request and not when the client is built.
  HttpClient client(5s);
  {
    // Both variables are unset, so settings of the machine that runs the tests cannot let the test
    // CA in.
    testing::EnvGuard env{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
    auto r = client.get(srv.url() + "/secure");
    ASSERT_FALSE(r.has_value()) << "an unknown CA was trusted";
    // Only the beginning is compared, because the reason after it comes from the TLS library and
    // varies with it.
    EXPECT_TRUE(r.error().message().starts_with("GET " + srv.url() + "/secure: "))
        << r.error().message();
  }
  {
    testing::EnvGuard env{{"SSL_CERT_FILE", tls->caFile}, {"SSL_CERT_DIR", std::nullopt}};
    auto r = client.get(srv.url() + "/secure");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "hi");
  }
  {
    // A directory of trusted certificates works the same way once it is hashed.
    testing::TempDir certs;
    std::filesystem::copy_file(tls->caFile, certs.path() / "ca.pem");
    // The directory lookup goes by file names made from a hash of the certificate's subject, which
    // this command creates. Where it fails, this last part is left out and the test still passes.
    if (std::system(("openssl rehash '" + certs.str() + "' >/dev/null 2>&1").c_str()) == 0) {
      // The file variable is unset again, so the directory is the only place the test CA can come
      // from.
      testing::EnvGuard env{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", certs.str()}};
      auto r = client.get(srv.url() + "/secure");
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace varno::net
