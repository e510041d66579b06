#include "relay/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "relay/relay.hpp"
#include "relay/sqlite_store.hpp"
#include "support/fake_server.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {
namespace {

using testing::FakeServer;
using testing::TempDir;
using testing::waitFor;

constexpr std::string_view kSecret = "forge-hook-secret";
const net::HttpClient kWebhookClient(std::chrono::seconds(10));

// Builds an issue comment webhook as the forge would send it. The issue number is what tells one
// event from the next, so tests that need distinct events vary it.
std::string comment(int issue, std::string_view body = "/claude go") {
  json::Ordered doc;
  doc["action"] = "created";
  doc["issue"] = {{"number", issue}, {"title", "T"}};
  doc["comment"] = {{"body", body}, {"user", {{"login", "alice"}}}};
  doc["repository"] = {{"full_name", "acme/widgets"}};
  return json::encode(doc);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Network> networks(std::initializer_list<const char*> cidrs) {
  std::vector<Network> out;
  // The result is dereferenced unchecked, so the callers must pass literals that parse, either a
  // CIDR range or a single address such as "::1".
  for (auto c : cidrs) out.push_back(*parseNetwork(c));
  return out;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void startRelay(ServerConfig cfg) {
    if (cfg.registerFrom.empty()) cfg.registerFrom = networks({"127.0.0.0/8", "::1"});
    deliverySecret = cfg.delivery.secret;
    server = std::make_unique<Server>(std::move(cfg));
    auto port = server->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
  Result<net::Response> webhook(const std::string& body, std::string_view type = "issue_comment",
                                std::string_view secret = kSecret) {
    net::Headers h{{"Content-Type", "application/json"}, {"X-Forgejo-Event", std::string(type)}};
    if (!secret.empty()) h.emplace_back("X-Forgejo-Signature", webhooks::hmacHex(secret, body));
    return kWebhookClient.request("POST", base + "/forgejo", h, body);
  }
  // Signed, as the program's callers sign, when the relay has a delivery secret.
  Result<net::Response> registration(std::string method, const events::AgentRegistration& r) {
    const net::HttpClient client =
        deliverySecret.empty()
            ? kWebhookClient
            : net::HttpClient(std::chrono::seconds(10),
                              webhooks::signingTransport(nullptr, deliverySecret));
    return client.request(std::move(method), base + "/register",
                          {{"Content-Type", "application/json"}}, r.encode());
  }

  // Registers the listener's /wakeup for every event of acme/widgets; the answer's status.
  int registerEverything(const FakeServer& listener) {
    auto resp = registration("POST", {.repo = "acme/widgets", .url = listener.url() + "/wakeup"});
    // -1 is no HTTP status, so a transport failure shows up as a failed comparison in the caller
    // instead of a dereferenced error.
    return resp ? resp->status : -1;
  }

  // Set by startRelay; registration() reads it to decide whether to sign.
  std::string deliverySecret;
  std::unique_ptr<Server> server;
  std::string base;
};

TEST_F(RelayServerTest, ForgeSignatureAcceptedOrRefused) {
  startRelay({.forgeSecret = std::string(kSecret)});
  const std::string body = comment(1);
  std::string changed = body;
  changed[changed.size() - 2] ^= 1;  // one byte of the body differs from what was signed

  // A hook that sends no signature is told so; one whose signature is wrong, that it is wrong.
  const std::string missing = "missing X-Forgejo-Signature header\n";
  const std::string invalid = "invalid signature\n";
  struct Case {
    std::string name;
    net::Headers headers;
    std::string body;
    int want;
    std::string answer = "";
  } cases[] = {
      {"right", {{"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)}}, body, 200},
      {"upper-case hex",
       {{"X-Forgejo-Signature", upper(webhooks::hmacHex(kSecret, body))}},
       body,
       200},
      {"gitea header", {{"X-Gitea-Signature", webhooks::hmacHex(kSecret, body)}}, body, 200},
      {"wrong secret",
       {{"X-Forgejo-Signature", webhooks::hmacHex("other", body)}},
       body,
       401,
       invalid},
      {"missing", {}, body, 401, missing},
      {"body changed",
       {{"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)}},
       changed,
       401,
       invalid},
      {"empty", {{"X-Forgejo-Signature", ""}}, body, 401, missing},
      {"blank gitea header", {{"X-Gitea-Signature", " "}}, body, 401, missing},
      {"a digit short",
       {{"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body).substr(1)}},
       body,
       401,
       invalid},
      {"not hex",
       {{"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body).substr(1) + "g"}},
       body,
       401,
       invalid},
  };
  for (auto& c : cases) {
    c.headers.emplace_back("X-Forgejo-Event", "issue_comment");
    auto resp = kWebhookClient.request("POST", base + "/forgejo", c.headers, c.body);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.want) << c.name << ": " << resp->body;
    if (c.want == 401) {
      EXPECT_EQ(resp->body, c.answer) << c.name;
    }
  }
}

TEST_F(RelayServerTest, EachAcceptedWebhookIsOneLogLineWithItsTextQuoted) {
  testing::LogLines log;
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret), .logger = log.logger()});
  ASSERT_EQ(registerEverything(listener), 200);
  auto delivered = webhook(comment(7));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status, 200);
  // A repository nobody registered, with a name that would drive a terminal.
  std::string hostile = comment(8);
  const std::string repo = R"("full_name":"acme/widgets")";
  hostile.replace(hostile.find(repo), repo.size(), R"("full_name":"acme/x\u001b[2J\ny")");
  auto unwanted = webhook(hostile);
  ASSERT_TRUE(unwanted);
  EXPECT_EQ(unwanted->status, 200) << unwanted->body;
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_EQ(log.count("relay: accepted issue_comment repo=\"acme/widgets\" issue=7 as delivery "),
            1u);
  EXPECT_EQ(log.count(" for 1 target(s)\n"), 1u);
  EXPECT_EQ(log.count("relay: accepted issue_comment repo=\"acme/x\\x1b[2J\\ny\" issue=8: no "
                      "registration wants it\n"),
            1u);
  // Stopped before the listener and the log it writes to go away: its kept-alive connection
  // to the listener would hold up the listener's end, and a late line would reach a dead log.
  server->stop();
  std::lock_guard lock(log.mu);
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(RelayServerTest, WithoutASecretEveryWebhookIsTakenAndDelivered) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({});
  ASSERT_EQ(registerEverything(listener), 200);
  auto resp = webhook(comment(1), "issue_comment", "");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_NE(listener.requests()[0].body.find(R"("issue":1)"), std::string::npos);
}

TEST_F(RelayServerTest, TheSameWebhookSentAgainIsDeliveredOnce) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret)});
  ASSERT_EQ(registerEverything(listener), 200);
  const std::string body = comment(3);
  net::Headers h{{"X-Forgejo-Event", "issue_comment"},
                 {"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)},
                 {"X-Forgejo-Delivery", "7f3c1a52-0d4e-4b7a-9c1e-2b8f5a6d9e01"}};
  for (int i = 0; i < 3; ++i) {
    auto resp = kWebhookClient.request("POST", base + "/forgejo", h, body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
  }
  auto other = webhook(comment(4));  // another event still goes through
  ASSERT_TRUE(other && other->status == 200);
  ASSERT_TRUE(listener.waitForRequests(2));
  EXPECT_TRUE(waitFor([&] { return server->deliverer().pending() == 0; }));
  auto reqs = listener.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The delivery id comes from the body, not from the forge's unsigned header: the same webhook
  // always has the same id, and nobody can pick one.
  EXPECT_EQ(reqs[0].header("webhook-id"),
            "msg_" + crypto::toHex(crypto::sha256(body)).substr(0, 32));
  EXPECT_TRUE(text::hasPrefix(reqs[1].header("webhook-id"), "msg_"));
  EXPECT_NE(reqs[1].header("webhook-id"), reqs[0].header("webhook-id"));
}

// The forge's delivery header is not covered by its signature: an id of a control request's form
// is not signed by the relay (a receiver's control endpoint would take it), a fresh one is.
TEST_F(RelayServerTest, AForgeIdOfAControlRequestsFormIsReplaced) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret)});
  ASSERT_EQ(registerEverything(listener), 200);
  const std::string body = comment(5);
  const std::string controlId = webhooks::newControlId("/slot/free");
  auto resp = kWebhookClient.request("POST", base + "/forgejo",
                                     {{"X-Forgejo-Event", "issue_comment"},
                                      {"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)},
                                      {"X-Forgejo-Delivery", controlId}},
                                     body);
  ASSERT_TRUE(resp && resp->status == 200);
  ASSERT_TRUE(listener.waitForRequests(1));
  auto id = listener.requests()[0].header("webhook-id");
  EXPECT_NE(id, controlId);
  EXPECT_TRUE(text::hasPrefix(id, "msg_")) << id;
}

TEST_F(RelayServerTest, AListenerRegisteredTwiceHearsEachEventOnce) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret)});
  const std::string url = listener.url() + "/wakeup";
  // Both records match issue 5, one by naming the issue and the other by covering the whole repo.
  // They share a URL, so one event must make one delivery.
  ASSERT_EQ(registration("POST", {.repo = "acme/widgets", .issue = 5, .url = url})->status, 200);
  ASSERT_EQ(registration("POST", {.repo = "acme/widgets", .url = url})->status, 200);
  ASSERT_TRUE(webhook(comment(5))->status == 200);
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_TRUE(waitFor([&] { return server->deliverer().pending() == 0; }));
  EXPECT_EQ(listener.requestCount(), 1u);
}

TEST_F(RelayServerTest, AMebibyteWebhookArrives) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret)});
  ASSERT_EQ(registerEverything(listener), 200);
  // A "/claude" comment on an issue whose long description the forge sends along.
  json::Ordered doc = json::Ordered::parse(comment(9));
  // 1 << 20 is 1,048,576 bytes, a quarter of the four-mebibyte limit, so the document with its
  // other fields stays well within it.
  doc["issue"]["body"] = std::string(size_t{1} << 20, 'x');
  auto resp = webhook(json::encode(doc));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_NE(listener.requests()[0].body.find(R"("comment":"/claude go")"), std::string::npos);
}

// Heads that claim the largest webhook and send nothing of it hold nothing of the webhooks'
// budget: the forge's webhook is still taken while four of them wait.
TEST_F(RelayServerTest, AWebhookIsTakenWhileIdleHeadsClaimFourMebibytesEach) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret)});
  ASSERT_EQ(registerEverything(listener), 200);
  std::vector<int> claims;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string head = "POST /forgejo HTTP/1.1\r\nHost: relay\r\nContent-Length: 4194304\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    claims.push_back(fd);
  }
  auto resp = webhook(comment(9));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_TRUE(listener.waitForRequests(1));
  for (int fd : claims) ::close(fd);
}

// A page of another site cannot make the operator's browser feed the relay a webhook or
// register a URL with it (the forge and the roles send neither field).
TEST_F(RelayServerTest, RequestsFromOtherSitesAreRefused) {
  startRelay({});
  const std::string body = comment(9);
  auto fed = kWebhookClient.request("POST", base + "/forgejo",
                                    {{"X-Forgejo-Event", "issue_comment"},
                                     {"Content-Type", "text/plain"},
                                     {"Origin", "https://evil.example"}},
                                    body);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->status, 403);
  events::AgentRegistration reg{.repo = "acme/widgets", .url = "http://127.0.0.1:9/wakeup"};
  auto registered = kWebhookClient.request("POST", base + "/register",
                                           {{"Sec-Fetch-Site", "cross-site"}}, reg.encode());
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 403);
  EXPECT_TRUE(server->registry().list().empty());
  // The same without the browser's fields is taken.
  auto plain = registration("POST", reg);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
}

TEST_F(RelayServerTest, WebhooksAboveFourMebibytesAreRefusedUnread) {
  startRelay({.forgeSecret = std::string(kSecret)});
  // One byte over: 4,194,304 + 1. The body is rightly signed but isn't JSON, so 413 instead of 400
  // shows that the size decided the answer.
  auto resp = webhook(std::string((size_t{4} << 20) + 1, ' '));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
}

TEST_F(RelayServerTest, DeliversSignedEventsToMatchingRegistrationsOnly) {
  FakeServer wanted, other;
  for (auto* s : {&wanted, &other}) {
    s->on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  }
  startRelay({.forgeSecret = std::string(kSecret), .delivery = {.secret = "delivery"}});
  auto r1 =
      registration("POST", {.repo = "acme/widgets", .issue = 7, .url = wanted.url() + "/wakeup"});
  auto r2 =
      registration("POST", {.repo = "acme/widgets", .issue = 8, .url = other.url() + "/wakeup"});
  ASSERT_TRUE(r1 && r2);
  ASSERT_EQ(r1->status, 200) << r1->body;
  ASSERT_EQ(r2->status, 200) << r2->body;

  auto resp = webhook(comment(7, "/claude <fix> & test"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(wanted.waitForRequests(1));
  auto got = wanted.requests()[0];
  EXPECT_EQ(
      got.body,
      R"({"event":"issue_comment","repo":"acme/widgets","issue":7,"title":"T","user":"alice",)"
      R"("comment":"/claude \u003cfix\u003e \u0026 test"})");
  net::ServerRequest received{.method = "POST", .body = got.body};
  for (const auto& [k, v] : got.headers) received.headers.emplace_back(k, v);
  auto verified = webhooks::verifyRequest("delivery", received, std::chrono::system_clock::now());
  EXPECT_TRUE(verified) << verified.error().message();
  EXPECT_TRUE(waitFor([&] { return server->deliverer().pending() == 0; }));
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(RelayServerTest, DroppedAndMalformedWebhooks) {
  startRelay({.forgeSecret = std::string(kSecret)});
  auto push = webhook(R"({"ref":"refs/heads/main"})", "push");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->status, 200);
  auto garbled = webhook("{not json", "issue_comment");
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 400);
  auto untyped = kWebhookClient.request(
      "POST", base + "/forgejo", {{"X-Forgejo-Signature", webhooks::hmacHex(kSecret, "{}")}}, "{}");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 400);
  auto get = kWebhookClient.get(base + "/forgejo");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

// A number beyond 2^63-1 is no issue: the webhook is acknowledged and dropped with a log line,
// and nothing is delivered (it once went out as issue -1).
TEST_F(RelayServerTest, AnIssueNumberBeyondInt64IsDroppedNotWrapped) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  testing::LogLines log;
  startRelay({.forgeSecret = std::string(kSecret), .logger = log.logger()});
  ASSERT_EQ(registerEverything(listener), 200);
  std::string body = comment(1);
  body.replace(body.find(R"("number":1)"), 10, R"("number":18446744073709551615)");
  auto resp = webhook(body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(log.contains(R"(relay: dropped "issue_comment" webhook: issue.number )"
                           R"(18446744073709551615 is not an issue number)"));
  // A good webhook after it is delivered alone.
  ASSERT_EQ(webhook(comment(2))->status, 200);
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_TRUE(waitFor([&] { return server->deliverer().pending() == 0; }));
  auto reqs = listener.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("issue":2)"), std::string::npos) << reqs[0].body;
  // Stopped while the log it writes to is still there (the fixture's relay outlives it).
  server->stop();
}

TEST_F(RelayServerTest, AHungTargetDoesNotDelayAHealthyOne) {
  FakeServer hung, healthy;
  hung.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response&) {
    hung.waitOrStopped(std::chrono::seconds(10));
  });
  healthy.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  startRelay({.forgeSecret = std::string(kSecret),
              .delivery = {.timeout = std::chrono::seconds(20), .limits = {.maxWaiting = 4}}});
  for (auto* s : {&hung, &healthy}) {
    ASSERT_EQ(registration("POST", {.repo = "acme/widgets", .url = s->url() + "/wakeup"})->status,
              200);
  }
  // Far more events than the hung target's queue may hold: every webhook is still taken, the
  // healthy target hears all of them while the hung one holds its first, and the hung one's
  // oldest become dead letters.
  for (int i = 1; i <= 30; ++i) {
    auto resp = webhook(comment(i));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200) << i;
    ASSERT_TRUE(healthy.waitForRequests(static_cast<size_t>(i))) << i;
  }
  EXPECT_EQ(server->deliverer().dead().at(hung.url() + "/wakeup"), 30u - 4);
}

TEST_F(RelayServerTest, WithADeliverySecretRegistrationsMustBeSigned) {
  startRelay({.delivery = {.secret = "delivery"}});
  const events::AgentRegistration reg{.repo = "acme/widgets",
                                      .url = "http://10.0.0.5:19999/wakeup"};
  const std::string body = reg.encode();
  const int64_t now = webhooks::unixSeconds(std::chrono::system_clock::now());
  auto send = [&](const std::string& method, net::Headers h) {
    auto resp = kWebhookClient.request(method, base + "/register", h, body);
    EXPECT_TRUE(resp);
    return resp ? *resp : net::Response{};
  };
  const net::Headers good = webhooks::signRequest("delivery", "msg_reg1", now, body);
  struct Case {
    std::string name;
    std::string method;
    net::Headers headers;
    int want;
    std::string answer;
  } cases[] = {
      {"unsigned", "POST", {}, 401, "missing webhook-id header"},
      {"unsigned removal", "DELETE", {}, 401, "missing webhook-id header"},
      {"wrong secret", "POST", webhooks::signRequest("other", "msg_reg0", now, body), 401,
       "invalid signature"},
      {"stale", "POST", webhooks::signRequest("delivery", "msg_reg2", now - 600, body), 401,
       "webhook-timestamp too old"},
      {"signed", "POST", good, 200, ""},
      {"the same request again", "POST", good, 401, "repeated webhook-id"},
      {"signed removal", "DELETE", webhooks::signRequest("delivery", "msg_reg3", now, body), 200,
       ""},
  };
  for (const auto& c : cases) {
    auto resp = send(c.method, c.headers);
    EXPECT_EQ(resp.status, c.want) << c.name << ": " << resp.body;
    if (c.want == 401) {
      EXPECT_EQ(resp.body, c.answer + "\n") << c.name;
    }
  }
  // The program's own callers sign through the signing transport.
  net::HttpClient signing(std::chrono::seconds(10),
                          webhooks::signingTransport(nullptr, "delivery"));
  EXPECT_TRUE(relayCall(signing, kMethodRegister, base, reg));
  EXPECT_EQ(server->registry().list().size(), 1u);
  // A caller without the secret is told what the relay wants and how to give it; one with the
  // wrong secret is not sent looking for a flag it already gave.
  auto unsignedCall = relayCall(kWebhookClient, kMethodRegister, base, reg);
  ASSERT_FALSE(unsignedCall);
  EXPECT_EQ(unsignedCall.error().message(),
            "relay returned HTTP 401: missing webhook-id header: this relay requires signed "
            "requests; give --delivery-secret-file or set VARNO_DELIVERY_SECRET");
  net::HttpClient wrong(std::chrono::seconds(10), webhooks::signingTransport(nullptr, "other"));
  auto wrongCall = relayCall(wrong, kMethodRegister, base, reg);
  ASSERT_FALSE(wrongCall);
  EXPECT_EQ(wrongCall.error().message(), "relay returned HTTP 401: invalid signature");
}

TEST_F(RelayServerTest, AnOversizedRegistrationIs413AndAFullTable503) {
  startRelay({});
  // The path alone is as long as the limit, so the JSON around it takes the body over.
  events::AgentRegistration big{.repo = "acme/widgets",
                                .url = "http://10.0.0.5/" + std::string(kMaxRegisterBody, 'a')};
  auto tooBig = registration("POST", big);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);
  // Filled through the registry, which spares thousands of HTTP calls or however many the limit
  // asks for. The issue numbers differ so that no entry renews another, and start at 1 because 0
  // stands for no issue.
  for (size_t i = 0; i < kMaxRegistrations; ++i) {
    ASSERT_TRUE(server->registry().add({.repo = "acme/widgets",
                                        .issue = static_cast<int64_t>(i + 1),
                                        .url = "http://10.0.0.5/w"}));
  }
  // A new record, not a renewal of one in the table, so it needs a free place.
  auto full = registration("POST", {.repo = "acme/widgets", .url = "http://10.0.0.6/w"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->body, "registration table full\n");
}

TEST_F(RelayServerTest, RegisterListAndDeregister) {
  startRelay({});
  const events::AgentRegistration reg{
      .repo = "acme/widgets", .branch = "feature", .url = "http://127.0.0.1:1/wakeup"};
  ASSERT_EQ(registration("POST", reg)->status, 200);
  ASSERT_EQ(registration("POST", reg)->status, 200);  // a renewal

  auto list = kWebhookClient.get(base + "/registrations");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  EXPECT_EQ(list->header("Content-Type"), "application/json");
  auto doc = json::parseDocument(list->body);
  ASSERT_TRUE(doc);
  // The second POST renewed the first entry and added none.
  ASSERT_EQ((*doc)["registrations"].size(), 1u);
  EXPECT_EQ((*doc)["registrations"][0]["branch"], "feature");
  EXPECT_TRUE((*doc)["registrations"][0].contains("expires_at"));

  ASSERT_EQ(registration("DELETE", reg)->status, 200);
  // The entry went with the first DELETE, so a second one finds nothing.
  EXPECT_EQ(registration("DELETE", reg)->status, 404);
  EXPECT_EQ(kWebhookClient.get(base + "/registrations")->body, "{\"registrations\":[]}\n");
}

TEST_F(RelayServerTest, RefusesBadRegistrationBodies) {
  startRelay({});
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"not json", "invalid registration: "},
      {R"({"repo":"acme/widgets","issue":"7","url":"http://x/wakeup"})", "invalid registration: "},
      {R"({"repo":"widgets","url":"http://x/wakeup"})", "repo must be owner/name"},
      {R"({"repo":"acme/widgets"})", "url must be an http or https URL"},
      {R"({"repo":"acme/widgets","url":"http://169.254.169.254/"})",
       "invalid registration: url must not name a link-local or unspecified address, got "
       "\"http://169.254.169.254/\""},
      {R"({"repo":"acme/widgets","url":"http://127.0.0.1:1/w%0d%0aX-Evil:%201"})",
       "invalid registration: url path (decoded) must not hold the byte 0x0D, got "
       "\"http://127.0.0.1:1/w%0d%0aX-Evil:%201\""},
  };
  for (const auto& c : cases) {
    auto resp = kWebhookClient.request("POST", base + "/register", {}, c.body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400) << c.body;
    EXPECT_NE(resp->body.find(c.message), std::string::npos) << resp->body;
    EXPECT_EQ(resp->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(kWebhookClient.get(base + "/register")->status, 405);
}

TEST_F(RelayServerTest, RefusesRegistrationsFromOutsideTheAllowedNetworks) {
  // Only 10/8 may register: this test's loopback caller may not.
  startRelay({.registerFrom = networks({"10.0.0.0/8"})});
  auto resp = registration("POST", {.repo = "acme/widgets", .url = "http://127.0.0.1:1/wakeup"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 403);
  // Listing is held to the same networks as registering.
  EXPECT_EQ(kWebhookClient.get(base + "/registrations")->status, 403);
  EXPECT_TRUE(server->registry().list().empty());

  // The same check through the handler, for a peer address that is not loopback.
  net::ServerRequest req{.method = "POST",
                         .path = "/register",
                         .body = R"({"repo":"acme/widgets","url":"http://10.0.0.9:1/wakeup"})",
                         .remoteAddr = "10.0.0.9"};
  net::ServerResponse res;
  server->handleRegister(req, res);
  EXPECT_EQ(res.status, 200);
  req.remoteAddr = "203.0.113.9";
  // A fresh response, so that the status from the accepted call can't be mistaken for this one's.
  net::ServerResponse refused;
  server->handleRegister(req, refused);
  EXPECT_EQ(refused.status, 403);
}

TEST_F(RelayServerTest, RegistrationsSurviveARestart) {
  TempDir dir;
  auto file = (dir.path() / "regs.json").string();
  const events::AgentRegistration reg{
      .repo = "acme/widgets", .issue = 3, .url = "http://127.0.0.1:1/wakeup"};
  startRelay({.stateFile = file});
  ASSERT_EQ(registration("POST", reg)->status, 200);
  // Stopped before the second server is started on the same state file.
  server->stop();

  startRelay({.stateFile = file});
  // startRelay constructs and starts a server but doesn't call load, so the test has to.
  ASSERT_TRUE(server->load());
  auto regs = server->registry().list();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].reg, reg);
}

// A registration kept by an older version that would break the request line is dropped at
// start, with a log line that names it.
TEST_F(RelayServerTest, AStoredRegistrationThatWouldBreakTheRequestLineIsDroppedAtStart) {
  TempDir dir;
  auto file = dir.write("regs.json", R"({"registrations":[)"
                                     R"({"repo":"acme/widgets","url":"http://127.0.0.1:1/a%0d%0a",)"
                                     R"("renewed_at":"2099-01-15T07:00:00Z"}]})");
  ::chmod(file.c_str(), 0600);
  testing::LogLines log;
  startRelay({.stateFile = file.string(), .logger = log.logger()});
  ASSERT_TRUE(server->load());
  EXPECT_TRUE(server->registry().list().empty());
  EXPECT_TRUE(log.contains(
      R"(relay: dropped the stored registration repo="acme/widgets" url="http://127.0.0.1:1/a%0d%0a": )"
      R"(url path (decoded) must not hold the byte 0x0D)"));
  // Stopped while the log it writes to is still there (the fixture's relay outlives it).
  server->stop();
}

// A row of the store that fails the same rule (written by an older relay) is dropped with the
// same line and removed from the store, so that the next start does not meet it again.
TEST_F(RelayServerTest, AStoredRegistrationThatWouldBreakTheRequestLineIsRemovedFromTheStore) {
  auto opened = SqliteStore::open("");
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Store> store = std::move(*opened);
  const auto now = std::chrono::system_clock::now();
  const events::AgentRegistration bad{.repo = "acme/widgets", .url = "http://127.0.0.1:1/a%0d%0a"};
  const events::AgentRegistration good{.repo = "acme/widgets", .url = "http://127.0.0.1:1/wakeup"};
  ASSERT_TRUE(store->putRegistration({.reg = bad, .renewedAt = now}));
  ASSERT_TRUE(store->putRegistration({.reg = good, .renewedAt = now}));
  testing::LogLines log;
  startRelay({.store = store, .logger = log.logger()});
  ASSERT_TRUE(server->load());
  EXPECT_TRUE(log.contains(
      R"(relay: dropped the stored registration repo="acme/widgets" url="http://127.0.0.1:1/a%0d%0a": )"
      R"(url path (decoded) must not hold the byte 0x0D)"));
  auto left = store->registrations();
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].reg.url, good.url);
  EXPECT_EQ(server->registry().list().size(), 1u);
  // Stopped while the log it writes to is still there (the fixture's relay outlives it).
  server->stop();
}

// The memory of accepted bodies: a repeat is refused while remembered, a released body is taken
// again, and old or surplus entries go oldest first.
TEST(AcceptedBodies, RemembersBodiesForTheirWindowAndUpToTheCap) {
  using namespace std::chrono_literals;
  // A made-up start time; the claims take their time as an argument, so no test here has to sleep.
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  auto key = [](std::string_view body) { return AcceptedBodies::keyOf(crypto::sha256(body)); };
  AcceptedBodies seen(std::chrono::seconds(60), 3);
  EXPECT_TRUE(seen.claim(key("a"), t0));
  EXPECT_FALSE(seen.claim(key("a"), t0 + 59s)) << "a repeat within the window";
  EXPECT_TRUE(seen.claim(key("b"), t0 + 1s));
  seen.release(key("b"));
  EXPECT_TRUE(seen.claim(key("b"), t0 + 2s)) << "released: taken again";
  // Exactly 60 s after the first claim the entry has expired, so the window's end is exclusive. It
  // also shows that the refused claim at 59 s didn't extend the window, or this one would be
  // refused too.
  EXPECT_TRUE(seen.claim(key("a"), t0 + 60s)) << "the window has passed";

  AcceptedBodies capped(std::chrono::hours(1), 2);
  // The three claims carry the same time, so which is oldest follows from the order of claiming: z
  // pushes out x and leaves y and z.
  for (auto body : {"x", "y", "z"}) EXPECT_TRUE(capped.claim(key(body), t0)) << body;
  EXPECT_EQ(capped.size(), 2u);
  EXPECT_TRUE(capped.claim(key("x"), t0 + 1s)) << "the oldest went first";
  EXPECT_FALSE(capped.claim(key("x"), t0 + 2s));
}

// Many keys through a small table, with releases, expiry and the cap, against a plain model:
// the table moves keys around when one leaves its run, and no key may get lost or found twice.
TEST(AcceptedBodies, AgreesWithAModelUnderChurn) {
  using namespace std::chrono_literals;
  constexpr size_t kCap = 40;
  const auto window = 50s;
  // The model maps a key to the time of its claim, and order lists claims oldest first. Releasing
  // a key removes it from the model alone, so order can hold entries that no longer count.
  AcceptedBodies table(window, kCap);
  std::map<AcceptedBodies::Key, std::chrono::system_clock::time_point> model;
  std::deque<std::pair<std::chrono::system_clock::time_point, AcceptedBodies::Key>> order;
  auto now = std::chrono::system_clock::time_point{} + 1000h;
  // A fixed seed gives the same sequence on each run, so a failing step number can be reproduced.
  std::mt19937 rng(7);
  auto prune = [&] {
    while (!order.empty() && (order.front().first + window <= now || model.size() > kCap)) {
      auto it = model.find(order.front().second);
      // Comparing the times guards a later claim. If a key is claimed at 10 s, released and
      // claimed again at 12 s, the entry for 10 s is popped without touching the model, and the
      // one for 12 s removes it.
      if (it != model.end() && it->second == order.front().first) model.erase(it);
      order.pop_front();
    }
  };
  for (int step = 0; step < 20000; ++step) {
    // Few distinct keys, so that repeats, releases and full runs are common.
    auto key = AcceptedBodies::keyOf(crypto::sha256(std::to_string(rng() % 120)));
    now += std::chrono::milliseconds(rng() % 900);
    if (rng() % 5 == 0) {
      // The key may not be in the table at all; such a release must change nothing, just as erase
      // does on the model.
      table.release(key);
      model.erase(key);
      continue;
    }
    // Expired claims have to go before the insert, or a key whose window has passed would still
    // count as a repeat.
    prune();
    // emplace leaves an existing entry and its time alone, so a repeat is refused and doesn't
    // renew the window.
    bool want = model.emplace(key, now).second;
    if (want) order.emplace_back(now, key);
    // The insert may have made 41 entries; this second pass drops the oldest live one to get back
    // to the cap of 40.
    prune();
    ASSERT_EQ(table.claim(key, now), want) << "step " << step;
    // The size catches what the claim's result can't: a key lost or stored twice that this step
    // didn't ask for.
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
  }
}

}  // namespace
}  // namespace varno::relay
