// The `relay` command family: `relay run`, the webhook relay process.
#include "relay/commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/system.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "net/metrics.hpp"
#include "relay/server.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace relay {

namespace {

constexpr int kDefaultPort = 8080;
constexpr std::string_view kRelaySecretEnv = "VARNO_RELAY_SECRET";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

struct RunOptions {
  std::string host;
  int port = kDefaultPort;
  std::string secretFile;
  bool insecureNoSignature = false;
  std::vector<std::string> registerFrom;
  std::string stateFile;
  std::string deliverySecretFile;
  std::vector<std::string> metricsFrom;
  int queueSize = 1024;
  int pipeline = 16;
  int maxConnsPerPeer = static_cast<int>(net::ServerOptions{}.maxConnectionsPerPeer);
  bool debug = false;
};

// $XDG_STATE_HOME/varno or ~/.local/state/varno: a folder of the user's own, never a shared one
// where someone else could plant registrations.
std::string defaultStateFile() {
  if (auto xdg = sys::getenv("XDG_STATE_HOME")) return *xdg + "/varno/relay-registrations.json";
  if (auto home = sys::getenv("HOME"))
    return *home + "/.local/state/varno/relay-registrations.json";
  return "";
}

// Creates the state file's missing folders with mode 0700. A folder that exists keeps its mode:
// it may be shared (a 1777 /tmp) or set up by the operator, and is not ours to change.
Status ensureFolder(const std::string& file) {
  auto folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) return ok();
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs, not ours
      return fail(errorf("creating {}: {}", it->string(), sys::errnoText(errno)));
    }
    // The umask may have narrowed it further; exactly 0700 is what a private folder needs.
    if (::chmod(it->c_str(), 0700) != 0) {
      return fail(errorf("chmod {}: {}", it->string(), sys::errnoText(errno)));
    }
  }
  return ok();
}

Status runRelay(const cli::Context& ctx, const RunOptions& o) {
  // Blocked before any task starts, so that every task inherits the mask; until the relay
  // serves, a signal ends the process at once.
  sys::StopSignals signals;
  if (auto st = signals.begin(); !st) return st;
  auto errMu = std::make_shared<std::mutex>();
  log::Logger logger([errMu, &err = ctx.stderr_()](std::string_view line) {
    std::lock_guard lock(*errMu);
    err << line;
    err.flush();
  });
  logger.printf("relay: starting varno {}", cli::versionText());
  if (auto st = net::allowMetricsFrom(o.metricsFrom); !st) return st;

  auto forgeSecret = webhooks::loadSecret(o.secretFile, kRelaySecretEnv);
  if (!forgeSecret) return fail(wrap("webhook secret", forgeSecret.error()));
  if (forgeSecret->empty() && !o.insecureNoSignature) {
    return fail(
        errorf("no webhook secret: give --secret-file or set {} (or "
               "--insecure-no-signature to accept unsigned webhooks)",
               kRelaySecretEnv));
  }
  auto deliverySecret = webhooks::loadSecret(o.deliverySecretFile, webhooks::kDeliverySecretEnv);
  if (!deliverySecret) return fail(wrap("delivery secret", deliverySecret.error()));

  ServerConfig cfg;
  for (const auto& cidr : o.registerFrom.empty() ? defaultRegisterFrom() : o.registerFrom) {
    auto net = parseNetwork(cidr);
    if (!net) return fail(wrap("--register-from", net.error()));
    cfg.registerFrom.push_back(*net);
  }
  if (o.queueSize <= 0) return fail(errorf("--queue-size must be positive"));
  if (o.pipeline <= 0 || o.pipeline > 256) {
    return fail(errorf("--pipeline must be between 1 and 256"));
  }
  if (o.maxConnsPerPeer <= 0) return fail(errorf("--max-conns-per-peer must be positive"));
  cfg.http.maxConnectionsPerPeer = static_cast<size_t>(o.maxConnsPerPeer);
  cfg.forgeSecret = *forgeSecret;
  cfg.stateFile = o.stateFile;
  cfg.delivery.secret = *deliverySecret;
  cfg.delivery.capacity = static_cast<size_t>(o.queueSize);
  cfg.delivery.window = static_cast<size_t>(o.pipeline);
  cfg.delivery.transport = ctx.transport;
  cfg.logger = logger;
  cfg.debug = o.debug;
  if (!cfg.stateFile.empty()) {
    if (auto st = ensureFolder(cfg.stateFile); !st) return st;
  }

  Server server(std::move(cfg));
  if (auto st = server.load(); !st) return fail(wrap("loading registrations", st.error()));
  if (forgeSecret->empty()) {
    logger.print(
        "relay: warning: --insecure-no-signature: webhooks are accepted without a signature");
  }
  if (deliverySecret->empty()) {
    logger.print(
        "relay: no delivery secret: deliveries are unsigned, so /wakeup endpoints cannot tell "
        "them from anyone else's posts, and /register is open to every caller of the "
        "--register-from networks");
  } else {
    logger.print(
        "relay: deliveries are signed with the delivery secret; /register takes only requests "
        "signed with it, from the --register-from networks");
  }
  auto port = server.start(o.host, o.port);
  if (!port) return fail(port.error());
  logger.printf("relay: {} registration(s) restored from {}", server.registry().list().size(),
                o.stateFile.empty() ? "(no state file)" : o.stateFile);
  logger.printf("relay: listening on {}:{}", o.host.empty() ? "0.0.0.0" : o.host, *port);

  if (auto st = signals.serving(); !st) {
    server.stop(kShutdownGrace);
    return st;
  }
  signals.waitForStop();
  logger.print("relay: shutting down...");
  server.stop(kShutdownGrace);
  return ok();
}

constexpr const char* kRunLong =
    R"(Receive the forge's webhooks on POST /forgejo and deliver them as wakeup events to the
listeners registered for them.

A comment created on an issue or pull request becomes an "issue_comment" event, a closed pull
request a "pull_request_closed" event (status "merged" or "closed"), a finished Actions run an
"action_run" event (branch and status); every other webhook is acknowledged and dropped.

Each webhook must carry a valid X-Forgejo-Signature (HMAC-SHA256 of the body under the hook's
secret, from --secret-file or VARNO_RELAY_SECRET); a wrong or missing signature is answered 401.
Each webhook taken is logged on one line: its event, repository, issue or branch, delivery id
and number of targets.

Listeners register with POST /register and deregister with DELETE /register (body:
{"repo","issue","branch","url"}); a registration expires 36 hours after its last renewal and is
kept in --state-file across restarts. Only callers in the --register-from networks may register.

The same webhook sent again within 24 hours (the forge retrying, a redelivery) is answered 200
and not delivered twice.

Each event is POSTed once to every matching registration's url, in order per target over one
kept-alive connection, retried twice with back-off on transport errors and 5xx answers. Each
target has its own queue of --queue-size deliveries: a target that does not keep up loses its
newest deliveries (logged), never anyone else's. Up to --pipeline deliveries go down a target's
connection before the first answer comes back, answered in order (varno's listeners read
pipelined requests one at a time); a target that closes the connection after its answers gets
them one at a time. Give --pipeline 1 when other servers, which may read ahead and drop what
they read, are registered.

Every delivery carries webhook-id (the same on every retry: the forge's X-Forgejo-Delivery when
it sent one) and webhook-timestamp; with a delivery secret (from --delivery-secret-file or
VARNO_DELIVERY_SECRET) also webhook-signature, in the Standard Webhooks format.)";

constexpr const char* kRunExample =
    R"(  varno relay run --port 8080 --secret-file /etc/varno/webhook-secret \
    --delivery-secret-file /etc/varno/delivery-secret --register-from 10.0.0.0/8)";

}  // namespace

}  // namespace relay

void registerRelayCommands(cli::Command& root) {
  using namespace relay;
  auto& group = root.addCommand(
      {.use = "relay",
       .shortHelp = "Webhook relay: forward forge webhooks to registered listeners"});
  auto o = std::make_shared<RunOptions>();
  auto& cmd = group.addCommand({.use = "run",
                                .shortHelp = "Start the relay: receive webhooks and deliver them "
                                             "to registered listeners",
                                .longHelp = kRunLong,
                                .example = kRunExample});
  auto& f = cmd.flags();
  f.stringVar(&o->host, "host", "0.0.0.0", "Address to listen on");
  f.intVar(&o->port, "port", kDefaultPort, "Port to listen on");
  f.stringVar(&o->secretFile, "secret-file", "",
              "File holding the forge's webhook secret (or set VARNO_RELAY_SECRET)");
  f.boolVar(&o->insecureNoSignature, "insecure-no-signature", false,
            "Accept webhooks without a secret to check their signature against");
  f.stringArrayVar(&o->registerFrom, "register-from", {},
                   "Network (CIDR) allowed to register (repeatable; default: loopback and the "
                   "private ranges)");
  f.stringVar(&o->stateFile, "state-file", defaultStateFile(),
              "Path to keep registrations across restarts (empty string disables)");
  f.stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
              "File holding the secret that signs deliveries (or set VARNO_DELIVERY_SECRET)");
  f.intVar(&o->queueSize, "queue-size", 1024,
           "Deliveries that may wait per target; beyond it that target's new ones are dropped");
  f.intVar(&o->pipeline, "pipeline", 16,
           "Deliveries in flight on a target's connection before its first answer (1: one at a "
           "time)");
  f.intVar(&o->maxConnsPerPeer, "max-conns-per-peer", o->maxConnsPerPeer,
           "Open connections one address may hold; more from it are closed at once");
  f.boolVar(&o->debug, "debug", false, "Log dropped webhooks and every delivery");
  f.stringArrayVar(&o->metricsFrom, "metrics-from", {},
                   "Network (CIDR) allowed to read /metrics (repeatable; default: loopback only)");
  cmd.setRun([o](cli::Command& c, const cli::Args&) { return runRelay(c.ctx(), *o); });
}

}  // namespace varno
