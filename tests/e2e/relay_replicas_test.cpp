// Relays as replicas: several `varno relay run` processes on one PostgreSQL database behind one
// address, as a load balancer sees them. The forge sends each webhook once, so what a replica
// acknowledged must arrive even when that replica is killed with SIGKILL, and the same webhook
// taken by two replicas must arrive once; a restart of the database costs 503s (nothing
// acknowledged) and the relays come back by themselves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/background_varno.hpp"
#include "support/bounded_thread.hpp"
#include "support/ports.hpp"
#include "support/postgres_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::replicas {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundVarno;
using testing::BoundedThread;
using testing::PostgresServer;
using testing::RelayProcess;
using testing::TempDir;
using testing::waitFor;
using Steady = std::chrono::steady_clock;

constexpr const char* kForgeSecret = "replicas-forge-secret";
// Short, so that a dead replica's targets pass to another within the test's patience.
constexpr auto kLease = 2s;

// The comment webhook numbered n, as the forge sends it: its comment text names n.
std::string burstComment(int n) {
  json::Ordered doc;
  doc["action"] = "created";
  doc["issue"] = {{"number", 1 + n % 50}, {"title", "T"}};
  doc["comment"] = {
      {"id", n + 1}, {"body", fmt::format("/claude burst {}", n)}, {"user", {{"login", "alice"}}}};
  doc["repository"] = {{"full_name", "acme/widgets"}};
  return json::encode(doc);
}

// The delivery id the relay gives a webhook: its body's digest.
std::string deliveryIdOf(const std::string& body) {
  return "msg_" + crypto::toHex(crypto::sha256(body)).substr(0, 32);
}

// A target that answers each delivery after `delay`, recording its id, its body, when it came
// and from which port of the sender.
class Receiver {
 public:
  struct Arrival {
    std::string id;
    std::string body;
    int peerPort = 0;
    Steady::time_point at;
  };

  explicit Receiver(std::chrono::milliseconds delay) : delay_(delay) {
    server_.handle("/wakeup", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      {
        std::lock_guard lock(mu_);
        arrivals_.push_back(
            {std::string(req.header("webhook-id")), req.body, req.remotePort, Steady::now()});
      }
      std::this_thread::sleep_for(delay_);
      resp.status = 200;
    });
    auto port = server_.listen("127.0.0.1", 0);
    if (port) {
      port_ = *port;
      server_.start();
    }
  }
  ~Receiver() { server_.close(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/wakeup", port_); }
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  // How many times each id arrived.
  std::map<std::string, int> received() const {
    std::map<std::string, int> out;
    for (const auto& a : arrivals()) ++out[a.id];
    return out;
  }
  bool hasAll(const std::set<std::string>& ids) const {
    auto got = received();
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return got.contains(id); });
  }

 private:
  std::chrono::milliseconds delay_;
  net::HttpServer server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
};

// Whether the process holds the TCP socket on 127.0.0.1 whose own port is `port`: which relay
// a target's connection comes from.
bool holdsPort(pid_t pid, int port) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code linkEc;
    auto target = std::filesystem::read_symlink(fd.path(), linkEc).string();
    unsigned long inode = 0;
    if (!linkEc && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    unsigned localPort = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %lu",
                    &localPort, &inode) == 2 &&
        static_cast<int>(localPort) == port && inodes.contains(inode)) {
      return true;
    }
  }
  return false;
}

// The listener's WAKEUP lines, counted by the burst number their comment names.
std::map<int, int> wakeupsByNumber(const std::string& log) {
  std::map<int, int> out;
  std::istringstream in(log);
  std::string line;
  static const std::regex kBurst(R"(/claude burst (\d+))");
  while (std::getline(in, line)) {
    if (!line.starts_with("WAKEUP ")) continue;
    auto doc = json::parseDocument(line.substr(7));
    std::smatch m;
    std::string comment = doc && doc->is_object() && doc->contains("comment")
                              ? (*doc)["comment"].get<std::string>()
                              : "";
    if (std::regex_search(comment, m, kBurst)) ++out[std::stoi(m[1])];
  }
  return out;
}

// The database a libpq connection string names.
std::string databaseOf(const std::string& connection) {
  std::smatch m;
  std::regex_search(connection, m, std::regex("dbname=([^ ]+)"));
  return m[1];
}

class RelayReplicas : public ::testing::Test {
 protected:
  struct Replica {
    testing::RefusingPort port;  // the relay listens here; refusing once it is gone
    std::string errFile;
    std::unique_ptr<RelayProcess> process;
    std::atomic<bool> alive{false};
  };

  void SetUp() override { dir_.write("secret", kForgeSecret); }

  // Starts n relays at once on the database (the first start makes its schema, so they also
  // race for that); true when each says it listens.
  ::testing::AssertionResult startReplicas(size_t n, const std::string& store) {
    for (size_t i = 0; i < n; ++i) {
      auto r = std::make_unique<Replica>();
      r->errFile = (dir_.path() / fmt::format("relay{}.err", i)).string();
      r->process = std::make_unique<RelayProcess>(
          std::vector<std::string>{
              "--host", "127.0.0.1", "--port", std::to_string(r->port.port()), "--secret-file",
              (dir_.path() / "secret").string(), "--state-file", "", "--store", store, "--lease",
              fmt::format("{}s", kLease.count()), "--register-from", "127.0.0.0/8"},
          r->errFile);
      replicas_.push_back(std::move(r));
    }
    for (auto& r : replicas_) {
      if (!waitFor(
              [&] {
                return TempDir::readFile(r->errFile).find("relay: listening on") !=
                       std::string::npos;
              },
              20s)) {
        return ::testing::AssertionFailure() << logs();
      }
      r->alive = true;
    }
    return ::testing::AssertionSuccess();
  }

  std::string base(size_t i) const { return replicas_[i]->port.url(); }

  // The webhook's status at replica i; 0 when it gave no answer.
  int send(size_t i, const std::string& body) const {
    auto r = client_.request("POST", base(i) + "/forgejo",
                             {{"Content-Type", "application/json"},
                              {"X-Forgejo-Event", "issue_comment"},
                              {"X-Forgejo-Signature", webhooks::hmacHex(kForgeSecret, body)}},
                             body);
    return r ? r->status : 0;
  }
  // As the address in front of the replicas passes it on: to replica i, or to the next one
  // that answers when i does not (it was killed).
  int sendBalanced(size_t i, const std::string& body) const {
    for (size_t k = 0; k < replicas_.size(); ++k) {
      const size_t r = (i + k) % replicas_.size();
      if (!replicas_[r]->alive) continue;
      if (int status = send(r, body); status != 0) return status;
    }
    return 0;
  }

  int registerAt(size_t i, const std::string& url) const {
    auto r =
        client_.request("POST", base(i) + "/register", {{"Content-Type", "application/json"}},
                        events::AgentRegistration{.repo = "acme/widgets", .url = url}.encode());
    return r ? r->status : 0;
  }
  // Every replica matches events for the URL: a registration made at one reaches the others
  // within their next reading of the store (a second).
  bool everyReplicaLists(const std::string& url) const {
    return waitFor(
        [&] {
          for (size_t i = 0; i < replicas_.size(); ++i) {
            auto r = client_.get(base(i) + "/registrations");
            if (!r || r->body.find("\"" + url + "\"") == std::string::npos) return false;
          }
          return true;
        },
        10s);
  }

  void kill(size_t i) {
    replicas_[i]->alive = false;
    replicas_[i]->process->kill(SIGKILL);
  }

  // The replicas' standard error, for failure messages.
  std::string logs() const {
    std::string out;
    for (size_t i = 0; i < replicas_.size(); ++i) {
      std::string err = TempDir::readFile(replicas_[i]->errFile);
      if (err.size() > 6000) err = "…" + err.substr(err.size() - 6000);
      out += fmt::format("--- relay {} ---\n{}", i, err);
    }
    return out;
  }

  // The forge's burst: n webhooks from `senders` threads, webhook i to replica i % replicas;
  // each answered status is kept. With `untilAcknowledged` a webhook is sent again (after a
  // pause) until it is answered 200, as a forge retrying would.
  struct Burst {
    explicit Burst(size_t n) : status(n) {}
    std::vector<std::atomic<int>> status;
    std::atomic<size_t> acked{0};
    std::atomic<size_t> refused{0};  // 503s
    std::set<std::string> ackedIds() const {
      std::set<std::string> out;
      for (size_t i = 0; i < status.size(); ++i) {
        if (status[i] == 200) out.insert(deliveryIdOf(burstComment(static_cast<int>(i))));
      }
      return out;
    }
  };
  std::vector<std::unique_ptr<BoundedThread>> startBurst(Burst& burst, size_t senders,
                                                         bool untilAcknowledged) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    std::vector<std::unique_ptr<BoundedThread>> threads;
    for (size_t s = 0; s < senders; ++s) {
      threads.push_back(std::make_unique<BoundedThread>([this, &burst, next, untilAcknowledged] {
        const auto deadline = Steady::now() + 90s;
        for (size_t i; (i = (*next)++) < burst.status.size();) {
          const std::string body = burstComment(static_cast<int>(i));
          int status = 0;
          while (Steady::now() < deadline) {
            status = sendBalanced(i % replicas_.size(), body);
            if (status == 503) ++burst.refused;
            if (status == 200 || !untilAcknowledged) break;
            std::this_thread::sleep_for(20ms);
          }
          burst.status[i] = status;
          if (status == 200) ++burst.acked;
        }
      }));
    }
    return threads;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  net::HttpClient client_{10s};
};

// Two replicas behind one address take a burst of 1,000 webhooks in turns, for a slow target
// and for a real listener; the replica delivering to the slow target is killed with SIGKILL in
// the middle of it. Every webhook acknowledged arrives at both targets (a repeat only under its
// id, and the listener writes each WAKEUP line once), and the survivor takes the dead one's
// target over once the dead one's lease runs out.
TEST_F(RelayReplicas, AReplicaKilledDuringABurstLosesNothingItAcknowledged) {
  auto pg = PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto db = (*pg)->freshDatabase();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(startReplicas(2, *db));

  Receiver slow(2ms);
  const std::string wakeupLog = (dir_.path() / "wakeup.log").string();
  const std::string listenerErr = (dir_.path() / "listener.err").string();
  BackgroundVarno listener(
      {"agent", "wakeup", "--all", "--repo", "acme/widgets", "--slot", "varno-slot-1", "--port",
       "0", "--listen", "127.0.0.1", "--log-file", wakeupLog},
      listenerErr,
      {"VARNO_RELAY_URL=" + base(0), "HOME=" + dir_.str(),
       "VARNO_CREDENTIALS_PATH=" + (dir_.path() / "credentials").string()});
  int listenerPort = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        std::smatch m;
        auto err = TempDir::readFile(listenerErr);
        if (!std::regex_search(err, m, std::regex("wakeup listener ready on \\S*:([0-9]+)\n")))
          return false;
        listenerPort = std::stoi(m[1]);
        return true;
      },
      20s))
      << TempDir::readFile(listenerErr);
  ASSERT_EQ(registerAt(1, slow.url()), 200);
  ASSERT_TRUE(everyReplicaLists(slow.url())) << logs();
  ASSERT_TRUE(everyReplicaLists(fmt::format("http://127.0.0.1:{}/wakeup", listenerPort))) << logs();

  constexpr size_t kWebhooks = 1000;
  Burst burst(kWebhooks);
  auto senders = startBurst(burst, 4, false);

  // Mid-burst, the replica that is delivering to the slow target: the one holding the
  // connection its latest delivery came on.
  ASSERT_TRUE(waitFor([&] { return burst.acked >= kWebhooks * 2 / 5 && slow.count() >= 20; }, 60s))
      << logs();
  std::optional<size_t> victim;
  int victimPort = 0;
  waitFor(
      [&] {
        victimPort = slow.arrivals().back().peerPort;
        for (size_t i = 0; i < replicas_.size(); ++i) {
          if (holdsPort(replicas_[i]->process->pid(), victimPort)) victim = i;
        }
        return victim.has_value();
      },
      5s);
  ASSERT_TRUE(victim) << "no replica holds the slow target's connection";
  const auto killedAt = Steady::now();
  kill(*victim);
  for (auto& s : senders) s->join(120s, "the burst did not end");

  const auto acked = burst.ackedIds();
  EXPECT_GE(acked.size(), kWebhooks * 9 / 10) << "the survivor took the rest of the burst";
  EXPECT_TRUE(waitFor([&] { return slow.hasAll(acked); }, 90s))
      << slow.received().size() << " of " << acked.size() << " arrived\n"
      << logs();
  std::set<int> ackedNumbers;
  for (size_t i = 0; i < kWebhooks; ++i) {
    if (burst.status[i] == 200) ackedNumbers.insert(static_cast<int>(i));
  }
  EXPECT_TRUE(waitFor(
      [&] {
        auto lines = wakeupsByNumber(TempDir::readFile(wakeupLog));
        return std::all_of(ackedNumbers.begin(), ackedNumbers.end(),
                           [&](int n) { return lines.contains(n); });
      },
      60s))
      << wakeupsByNumber(TempDir::readFile(wakeupLog)).size() << " of " << ackedNumbers.size()
      << " WAKEUP lines\n"
      << TempDir::readFile(listenerErr) << logs();

  // Nothing arrived that was not sent, and a repeat (the dead replica's last deliveries, whose
  // outcomes it had not yet written) carries the id and the body of its first copy.
  std::set<std::string> sent;
  for (size_t i = 0; i < kWebhooks; ++i) sent.insert(deliveryIdOf(burstComment(int(i))));
  std::map<std::string, std::string> bodyOf;
  size_t repeats = 0;
  for (const auto& a : slow.arrivals()) {
    EXPECT_TRUE(sent.contains(a.id)) << a.id;
    auto [it, first] = bodyOf.emplace(a.id, a.body);
    if (!first) {
      ++repeats;
      EXPECT_EQ(it->second, a.body) << a.id;
    }
  }
  EXPECT_LE(repeats, kWebhooks / 10) << "repeats only of what the dead replica had in hand";
  // One replica at a time delivers to a target, so the target hears its webhooks in the
  // order the store numbered them; only repeats come back to an earlier one.
  auto seqs = (*pg)->psql(
      databaseOf(*db),
      "SELECT w.id, d.seq FROM varno_relay.deliveries d JOIN varno_relay.webhooks w ON w.wid = "
      "d.wid WHERE d.target = '" +
          slow.url() + "'");
  ASSERT_TRUE(seqs) << seqs.error().message();
  std::map<std::string, long long> seqOf;
  std::istringstream rows(*seqs);
  for (std::string row; std::getline(rows, row);) {
    auto bar = row.find('|');
    if (bar != std::string::npos) seqOf[row.substr(0, bar)] = std::stoll(row.substr(bar + 1));
  }
  std::set<std::string> seen;
  long long last = 0;
  for (const auto& a : slow.arrivals()) {
    if (!seen.insert(a.id).second) continue;
    ASSERT_TRUE(seqOf.contains(a.id)) << a.id;
    EXPECT_GT(seqOf[a.id], last) << a.id << " came after a later one";
    last = seqOf[a.id];
  }
  // The listener acts on an id once, however often it comes.
  for (const auto& [n, lines] : wakeupsByNumber(TempDir::readFile(wakeupLog))) {
    EXPECT_EQ(lines, 1) << "burst " << n;
  }

  // The survivor took the slow target over once the dead one's lease ran out (it tries again
  // each second), not only when the burst was over.
  std::optional<Steady::time_point> takenOver;
  for (const auto& a : slow.arrivals()) {
    if (a.at > killedAt && a.peerPort != victimPort) {
      takenOver = a.at;
      break;
    }
  }
  ASSERT_TRUE(takenOver);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*takenOver - killedAt);
  std::printf("the survivor delivered to the slow target %lld ms after the kill (lease %lld s)\n",
              static_cast<long long>(gap.count()), static_cast<long long>(kLease.count()));
  EXPECT_LE(gap, kLease + 4s) << logs();
}

// Three replicas each get every webhook of a run of them at the same moment (a forge whose
// answer was lost, sending again to whichever replica the address picks): every copy is
// answered 200, the store queues each webhook once, and the target hears each once.
TEST_F(RelayReplicas, TheSameWebhookSentToEveryReplicaIsDeliveredOnce) {
  auto pg = PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto db = (*pg)->freshDatabase();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(startReplicas(3, *db));
  Receiver target(0ms);
  ASSERT_EQ(registerAt(2, target.url()), 200);
  ASSERT_TRUE(everyReplicaLists(target.url())) << logs();

  constexpr int kWebhooks = 60;
  std::vector<std::vector<int>> status(replicas_.size(), std::vector<int>(kWebhooks));
  {
    std::vector<std::unique_ptr<BoundedThread>> senders;
    for (size_t r = 0; r < replicas_.size(); ++r) {
      senders.push_back(std::make_unique<BoundedThread>([&, r] {
        for (int i = 0; i < kWebhooks; ++i) status[r][i] = send(r, burstComment(i));
      }));
    }
    for (auto& s : senders) s->join(60s, "the senders did not end");
  }
  std::set<std::string> ids;
  for (int i = 0; i < kWebhooks; ++i) {
    ids.insert(deliveryIdOf(burstComment(i)));
    for (size_t r = 0; r < replicas_.size(); ++r) {
      EXPECT_EQ(status[r][i], 200) << "webhook " << i << " at replica " << r;
    }
  }

  // Once nothing waits, nothing more will come: one delivery per webhook, each delivered.
  std::map<std::string, int> rows;
  ASSERT_TRUE(waitFor(
      [&] {
        auto list = client_.get(base(0) + "/deliveries");
        if (!list) return false;
        auto doc = json::parseDocument(list->body);
        if (!doc || !doc->is_array()) return false;
        rows.clear();
        for (const auto& d : *doc) {
          if (d["status"] != "delivered") return false;
          ++rows[d["id"].get<std::string>()];
        }
        return rows.size() == ids.size();
      },
      30s))
      << rows.size() << " of " << ids.size() << " delivered\n"
      << logs();
  for (const auto& [id, n] : rows) {
    EXPECT_TRUE(ids.contains(id)) << id;
    EXPECT_EQ(n, 1) << id;
  }
  auto got = target.received();
  EXPECT_EQ(got.size(), ids.size());
  for (const auto& [id, n] : got) EXPECT_EQ(n, 1) << id;
}

// The database crashes in the middle of a burst to two replicas and comes back: webhooks are
// answered 503 meanwhile (acknowledging nothing), the relays reconnect by themselves and take
// the rest, and everything acknowledged arrives.
TEST_F(RelayReplicas, TheDatabaseRestartedMidBurstLosesNothingAcknowledged) {
  auto pg = PostgresServer::launch();
  ASSERT_TRUE(pg) << pg.error().message();
  auto db = (*pg)->freshDatabase();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(startReplicas(2, *db));
  Receiver target(1ms);
  ASSERT_EQ(registerAt(0, target.url()), 200);
  ASSERT_TRUE(everyReplicaLists(target.url())) << logs();

  constexpr size_t kWebhooks = 600;
  Burst burst(kWebhooks);
  auto senders = startBurst(burst, 2, true);
  ASSERT_TRUE(waitFor([&] { return burst.acked >= kWebhooks / 4; }, 60s)) << logs();
  ASSERT_TRUE((*pg)->crash());
  EXPECT_TRUE(waitFor([&] { return burst.refused >= 10; }, 20s)) << logs();
  const size_t ackedDuringOutage = burst.acked;
  ASSERT_TRUE((*pg)->start());
  for (auto& s : senders) s->join(120s, "the burst did not end");

  // Each webhook was taken in the end: both replicas answer again.
  EXPECT_EQ(burst.acked, kWebhooks) << logs();
  EXPECT_GT(burst.acked, ackedDuringOutage);
  const auto acked = burst.ackedIds();
  EXPECT_TRUE(waitFor([&] { return target.hasAll(acked); }, 90s))
      << target.received().size() << " of " << acked.size() << " arrived\n"
      << logs();
  std::set<std::string> sent;
  for (size_t i = 0; i < kWebhooks; ++i) sent.insert(deliveryIdOf(burstComment(int(i))));
  for (const auto& [id, n] : target.received()) EXPECT_TRUE(sent.contains(id)) << id;
}

}  // namespace
}  // namespace varno::replicas
