// Deliveries written down a target's connection ahead of the answers (HTTP/1.1 pipelining):
// order, resending after a lost connection, one at a time for targets that close after each
// answer, and stopping with a window in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "net/http_server.hpp"
#include "relay/delivery.hpp"
#include "support/log_lines.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay::pipelined {
namespace {

using std::chrono::milliseconds;
using testing::LogLines;
using testing::waitFor;
using Steady = std::chrono::steady_clock;

// A target that reads requests off its connection as they come and answers them in order by
// its script, recording every request (with the connection it came on and the status it got).
// It serves one connection at a time, as the relay keeps one per target.
class PipelineTarget {
 public:
  struct Script {
    size_t hold = 1;         // answers once this many requests wait...
    milliseconds idle{50};   // ...or when none came for this long
    size_t dropAfter = 0;    // closes each connection without a word after this many answers
    bool closeEach = false;  // every answer says "Connection: close" and the connection ends
    size_t answerAtMost = SIZE_MAX;  // answers no more than this many requests in all
    std::function<int(const std::string& id)> status;  // null: 200
  };
  struct Received {
    std::string id;
    std::string body;
    size_t connection = 0;
    int status = 0;  // 0: never answered
  };

  explicit PipelineTarget(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PipelineTarget() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup"; }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The ids answered 200, in the order of the answers.
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const auto& r : received()) {
      if (r.status == 200) out.push_back(r.id);
    }
    return out;
  }
  size_t mostWaiting() const { return mostWaiting_; }
  size_t connections() const { return connections_; }

 private:
  bool readable(int fd, milliseconds wait) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  void run() {
    while (!stop_) {
      if (!readable(listen_, milliseconds(20))) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      // Stop sending, let the peer see the end of the answers, then close.
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      auto until = Steady::now() + milliseconds(500);
      while (!stop_ && Steady::now() < until && readable(fd, milliseconds(20)) &&
             ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string in;
    std::vector<size_t> waiting;  // indexes into received_
    size_t answered = 0;
    auto lastByte = Steady::now();
    while (!stop_) {
      if (readable(fd, milliseconds(5))) {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        in.append(chunk, static_cast<size_t>(n));
        lastByte = Steady::now();
        while (true) {
          size_t end = in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::string head = text::toLower(in.substr(0, end));
          size_t length = 0;
          if (auto at = head.find("content-length: "); at != std::string::npos) {
            length = std::stoul(head.substr(at + 16));
          }
          if (in.size() < end + 4 + length) break;
          Received r{.body = in.substr(end + 4, length), .connection = connections_};
          if (auto at = head.find("webhook-id: "); at != std::string::npos) {
            r.id = head.substr(at + 12, head.find("\r\n", at) - at - 12);
          }
          in.erase(0, end + 4 + length);
          std::lock_guard lock(mu_);
          received_.push_back(std::move(r));
          waiting.push_back(received_.size() - 1);
        }
      }
      if (waiting.empty() || answeredAll_ >= script_.answerAtMost) continue;
      if (waiting.size() < script_.hold && Steady::now() - lastByte < script_.idle) continue;
      mostWaiting_ = std::max<size_t>(mostWaiting_, waiting.size());
      for (size_t i : waiting) {
        if (script_.dropAfter && answered == script_.dropAfter) return;
        if (answeredAll_ >= script_.answerAtMost) break;
        std::string id;
        {
          std::lock_guard lock(mu_);
          id = received_[i].id;
        }
        int status = script_.status ? script_.status(id) : 200;
        std::string answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\n{}\r\nok", status,
                                         script_.closeEach ? "Connection: close\r\n" : "");
        {
          // Recorded before it leaves: the relay may count it delivered at once.
          std::lock_guard lock(mu_);
          received_[i].status = status;
        }
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(answer.size())) {
          std::lock_guard lock(mu_);
          received_[i].status = 0;
          return;
        }
        ++answered;
        ++answeredAll_;
        if (script_.closeEach) return;
      }
      waiting.clear();
    }
  }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<size_t> mostWaiting_{0};
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> answeredAll_{0};
};

// Queues n events for the target; returns their ids in order.
std::vector<std::string> enqueue(Deliverer& d, const PipelineTarget& target, size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    Delivery e{
        .id = webhooks::newDeliveryId(), .body = fmt::format(R"({{"n":{}}})", i), .what = "e"};
    ids.push_back(e.id);
    EXPECT_TRUE(d.enqueue(e, {target.url()}));
  }
  return ids;
}

TEST(Pipelining, AWindowGoesOutAheadOfTheAnswersAndArrivesOnceInOrder) {
  // The target answers only once 8 requests wait: the relay must have written them unanswered.
  PipelineTarget target({.hold = 8, .idle = milliseconds(200)});
  Deliverer d({.firstBackoff = milliseconds(1), .window = 16});
  auto ids = enqueue(d, target, 41);
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 41; }, std::chrono::seconds(10)));
  EXPECT_EQ(target.delivered(), ids);
  EXPECT_EQ(target.received().size(), 41u) << "nothing sent twice";
  EXPECT_GE(target.mostWaiting(), 8u);
  EXPECT_EQ(target.connections(), 1u);
  EXPECT_EQ(d.failed(), 0u);
  EXPECT_TRUE(waitFor([&] { return d.pending() == 0; }));
}

// Targets that end connections in the middle of a window or after each answer: whatever was
// unanswered goes again, in order, with its own id, and nothing is lost or delivered twice.
TEST(Pipelining, LostConnectionsResendTheUnansweredInOrder) {
  struct Case {
    const char* name;
    PipelineTarget::Script script;
    size_t events;
  };
  const Case cases[] = {
      {"closes every connection without a word after 5 answers", {.hold = 8, .dropAfter = 5}, 30},
      {"closes after every answer, saying so", {.closeEach = true}, 20},
      {"closes after every third answer, without a word", {.hold = 3, .dropAfter = 3}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineTarget target(c.script);
    LogLines log;
    Deliverer d({.firstBackoff = milliseconds(1), .logger = log.logger(), .window = 16});
    auto ids = enqueue(d, target, c.events);
    ASSERT_TRUE(waitFor([&] { return d.delivered() == c.events; }, std::chrono::seconds(20)))
        << d.delivered() << " delivered, " << d.failed() << " failed";
    EXPECT_EQ(target.delivered(), ids);
    EXPECT_EQ(d.failed(), 0u);
    // A request resent carries the id it had: every one received is one of the events.
    std::set<std::string> known(ids.begin(), ids.end());
    for (const auto& r : target.received()) EXPECT_TRUE(known.contains(r.id)) << r.body;
    if (c.script.closeEach) {
      // One at a time: nothing was written to a connection that was going to close.
      EXPECT_EQ(target.received().size(), c.events);
      EXPECT_EQ(target.connections(), c.events);
      EXPECT_EQ(target.mostWaiting(), 1u);
    }
  }
}

TEST(Pipelining, AFailedAnswerInTheWindowIsRetriedWithItsIdAndNothingIsDoubled) {
  std::mutex mu;
  std::string failOnce;
  std::set<std::string> failedIds;
  PipelineTarget target({.hold = 8, .status = [&](const std::string& id) {
                           std::lock_guard lock(mu);
                           if (id != failOnce || failedIds.contains(id)) return 200;
                           failedIds.insert(id);
                           return 503;
                         }});
  LogLines log;
  Deliverer d({.firstBackoff = milliseconds(1), .logger = log.logger(), .window = 16});
  std::vector<std::string> ids;
  {
    // The 12th event fails once: it is in the middle of a window.
    std::lock_guard lock(mu);
    ids = enqueue(d, target, 30);
    failOnce = ids[11];
  }
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 30; }, std::chrono::seconds(10)));
  auto got = target.delivered();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(got.size(), 30u) << "each delivered once";
  EXPECT_EQ(log.count("failed (attempt 1): target returned HTTP 503"), 1u);
  EXPECT_EQ(d.failed(), 0u);
}

TEST(Pipelining, StoppingEndsTheWindowInFlightAndItsDeliveriesWaitInTheStore) {
  // The first answer (given once the target has waited a while for more) opens the window;
  // then the target goes silent.
  PipelineTarget target({.hold = 2, .idle = milliseconds(200), .answerAtMost = 1});
  LogLines log;
  Deliverer d({.timeout = std::chrono::seconds(30), .logger = log.logger(), .window = 16});
  enqueue(d, target, 11);
  ASSERT_TRUE(waitFor([&] { return target.received().size() == 11; }));
  EXPECT_EQ(d.delivered(), 1u);
  auto started = Steady::now();
  d.stop();
  EXPECT_LT(Steady::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(d.failed(), 0u);
  EXPECT_EQ(d.pending(), 10u);
  EXPECT_TRUE(log.contains("relay: 10 delivery(ies) wait in the store for the next start"));
}

// varno's own server, which every listener and the dispatcher run, reads a pipelined request
// only once it has answered the one before: a window to it arrives whole and in order, whether
// the route answers on the I/O thread or on a worker.
TEST(Pipelining, VarnosOwnServerTakesAWindowWholeAndInOrder) {
  for (bool inlined : {true, false}) {
    SCOPED_TRACE(inlined ? "answered inline" : "answered by a worker");
    std::mutex mu;
    std::vector<std::string> got;
    std::set<int> ports;
    net::HttpServer server;
    net::Handler record = [&](const net::ServerRequest& req, net::ServerResponse& resp) {
      std::lock_guard lock(mu);
      got.emplace_back(req.header("webhook-id"));
      ports.insert(req.remotePort);
      resp.status = 200;
    };
    if (inlined) {
      server.handleInline("/wakeup", record);
    } else {
      server.handle("/wakeup", record);
    }
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    server.start();
    Deliverer d({.window = 16});
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      Delivery e{.id = webhooks::newDeliveryId(), .body = "{}", .what = "e"};
      ids.push_back(e.id);
      ASSERT_TRUE(d.enqueue(e, {fmt::format("http://127.0.0.1:{}/wakeup", *port)}));
    }
    ASSERT_TRUE(waitFor([&] { return d.delivered() == 100; }, std::chrono::seconds(10)));
    d.stop();
    server.close();
    std::lock_guard lock(mu);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(ports.size(), 1u);
  }
}

}  // namespace
}  // namespace varno::relay::pipelined
