// The `dispatcher` command family: `dispatcher run`, the long-running dispatcher process, and
// `dispatcher broadcast`, a small client of its /broadcast endpoint.
#include "dispatcher/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "credentials/credentials.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status.hpp"
#include "events/events.hpp"
#include "matrix/sync.hpp"
#include "net/http_client.hpp"
#include "net/metrics.hpp"
#include "net/url.hpp"
#include "relay/relay.hpp"
#include "relay/subscription.hpp"
#include "slot/slot.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace dispatcher {

namespace {

// Shared default of run's --port and broadcast's --dispatcher-port, so that the two commands meet
// without either flag; a dispatcher run on another port needs that same port given to broadcast.
constexpr int kDefaultPort = 18081;
constexpr std::string_view kDefaultRepo = "quennelwyn/varno";
constexpr std::string_view kDefaultStateFile = "/tmp/varno-dispatcher-state.json";
constexpr auto kMatrixTimeout = std::chrono::seconds(30);
// How often `dispatcher run` renews its relay registration unless the registrar is told otherwise.
constexpr auto kRelayRefresh = std::chrono::hours(12);

struct RunOptions {
  std::chrono::milliseconds relayRefresh{kRelayRefresh};  // from the registrar, not a flag
  std::string repo;
  std::string relay;
  int port = kDefaultPort;
  std::string listen;  // empty: every interface
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  std::vector<std::string> allowSenders;
  std::string url;
  std::string deliverySecretFile;
  std::vector<std::string> metricsFrom;
  std::vector<std::string> allowHosts;
  int maxConnsPerPeer = static_cast<int>(net::ServerOptions{}.maxConnectionsPerPeer);
  // The token flags' file twins: the tokens then never show in the process list.
  std::vector<std::string> slotTokenFiles;  // name=PATH
  std::string forgejoTokenFile;
  std::string matrixBotTokenFile;
  std::string matrixSyncTokenFile;
  std::vector<std::string> ignoreUsers;
  bool lifecycleComments = false;
  std::string busyWarn;
  std::string busyLimit;
  int ciFollowUps = 2;
  std::string reconcileEvery;
};

// Flag values of one broadcast. The port is all that can be chosen about the target, as the host
// is fixed to loopback in runBroadcast.
struct BroadcastOptions {
  int dispatcherPort = kDefaultPort;
  std::string message;
  std::string event;
  std::string deliverySecretFile;
};

// The token part of a --slot-token value never reaches an error message (which may end up in a
// service log): only the slot name is shown.
std::string redactedSlotToken(std::string_view value) {
  // The text up to and including the first "=" is kept and the rest masked: "a=xyz" gives "a=***"
  // and "a=" stays "a=", so the user can see that the token is empty. Without "=" the whole value
  // might be a token, so "xyz" gives just "***".
  auto eq = value.find('=');
  if (eq == std::string_view::npos) return value.empty() ? "" : "***";
  std::string out(value.substr(0, eq + 1));
  if (eq + 1 < value.size()) out += "***";
  return out;
}

// What a slot's URL must be, checked at start rather than at the first dispatch: http or https,
// with a host and without user information (which would go to the listener in every request).
// The message shows the value with any password masked.
Status checkSlotURL(const std::string& value, std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return fail(errorf("invalid --slot {}: {}", text::quote(net::redactedURL(value)), why));
  };
  auto u = net::parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !url.contains("://")) {
    return invalid("the URL must start with http:// or https://");
  }
  if (u->host.empty()) return invalid("the URL names no host");
  std::string_view rest = url.substr(url.find("://") + 3);
  if (rest.substr(0, rest.find_first_of("/?#")).contains('@')) {
    return invalid("the URL must not hold a user name or password");
  }
  return ok();
}

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const auto& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return fail(errorf("invalid --slot {}: expected name=URL", text::quote(v)));
    }
    std::string name = v.substr(0, eq);
    if (auto st = checkSlotURL(v, std::string_view(v).substr(eq + 1)); !st) return fail(st.error());
    // One name is one slot: a second flag of that name is a mistake, not an override.
    if (std::any_of(slots.begin(), slots.end(), [&](const auto& s) { return s.name == name; })) {
      return fail(errorf("invalid --slot {}: a --slot named {} was given before",
                         text::quote(net::redactedURL(v)), text::quote(name)));
    }
    slots.push_back(SlotConfig{.name = std::move(name), .url = v.substr(eq + 1)});
  }
  return slots;
}

// Writes each token into the slot of that name, in place. On an error the tokens handled before it
// are already set, so a caller has to drop the slots then, as slotConfigs does. A slot with no
// value here keeps its empty token.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  std::map<std::string, SlotConfig*> byName;
  // The map points into the vector's elements, so nothing may be added to or removed from slots
  // while byName is in use.
  for (auto& s : slots) byName[s.name] = &s;  // the last slot of a repeated name
  for (const auto& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return fail(errorf("invalid --slot-token {}: expected name=token",
                         text::quote(redactedSlotToken(v))));
    }
    std::string name = v.substr(0, eq);
    auto it = byName.find(name);
    // A token for an unknown slot ends the start instead of being ignored, so a misspelt name does
    // not go unnoticed.
    if (it == byName.end()) {
      return fail(errorf("--slot-token {}: no --slot named {}", text::quote(redactedSlotToken(v)),
                         text::quote(name)));
    }
    // Later values overwrite earlier ones for the same name. As withTokenFiles appends the file
    // tokens to the list, a --slot-token-file wins over a --slot-token for the same slot.
    it->second->token = v.substr(eq + 1);
  }
  return ok();
}

std::string stripScheme(std::string_view url) {
  if (text::hasPrefix(url, "https://")) url.remove_prefix(8);
  if (text::hasPrefix(url, "http://")) url.remove_prefix(7);
  return std::string(url);
}

// The order is the flag (into which withTokenFiles has already put its file twin), then
// MATRIX_BOT_TOKEN, then matrix-bot-token under $HOME/.config/varno. With none of them, or with a
// file that cannot be read, the result is an empty string and not an error, so the dispatcher
// starts without this token.
std::string matrixBotToken(const cli::Context& ctx, const RunOptions& o) {
  if (!o.matrixBotToken.empty()) return o.matrixBotToken;
  if (auto env = ctx.getenv("MATRIX_BOT_TOKEN")) return *env;
  auto home = ctx.getenv("HOME");
  if (!home) return "";
  auto bytes = sys::readFile(*home + "/.config/varno/matrix-bot-token");
  return bytes ? std::string(text::trimSpace(*bytes)) : "";
}

// The order is the flag or its file, then MATRIX_SYNC_TOKEN, then the dispatcher's entry in the
// credentials file. An empty result means that startMatrixLoop starts nothing.
std::string matrixSyncToken(const cli::Context& ctx, const RunOptions& o, log::Logger& logger) {
  if (!o.matrixSyncToken.empty()) return o.matrixSyncToken;
  if (auto env = ctx.getenv("MATRIX_SYNC_TOKEN")) return *env;
  auto creds = credentials::loadAllCredentials();
  // A credentials file that fails to load counts as holding no token: the Matrix loop is optional,
  // so this does not stop the dispatcher.
  if (!creds) return "";
  auto it = creds->find(std::string(credentials::kDispatcherKey));
  if (it == creds->end() || it->second.matrixToken.empty()) return "";
  // Logged for this source alone, since here the loop gets switched on without a flag or variable
  // that asked for it. The line names the source and not the token.
  logger.print(
      "dispatcher: matrix sync token auto-discovered from credentials.json (varno-dispatcher)");
  return it->second.matrixToken;
}

// A token flag and its file twin: at most one of them, the file read when given.
Status tokenOrFile(std::string& token, const std::string& file, std::string_view flag) {
  // Without a file the token stays as the flag left it, possibly empty, and the later lookups
  // decide.
  if (file.empty()) return ok();
  // Giving both is an error, not a silent choice of one. For "forgejo-token" the text names
  // --forgejo-token and --forgejo-token-file.
  if (!token.empty()) return fail(errorf("give --{0} or --{0}-file, not both", flag));
  auto t = credentials::tokenFromFile(file, std::string(flag) + "-file");
  if (!t) return fail(t.error());
  token = std::move(*t);
  return ok();
}

// The options with every token read from its file; the files' contents never reach a message.
Result<RunOptions> withTokenFiles(RunOptions o) {
  // The options come in by value, so the file contents go into this copy and the object bound to
  // the flags stays as parsed.
  if (auto st = tokenOrFile(o.forgejoToken, o.forgejoTokenFile, "forgejo-token"); !st) {
    return fail(st.error());
  }
  if (auto st = tokenOrFile(o.matrixBotToken, o.matrixBotTokenFile, "matrix-bot-token"); !st) {
    return fail(st.error());
  }
  if (auto st = tokenOrFile(o.matrixSyncToken, o.matrixSyncTokenFile, "matrix-sync-token"); !st) {
    return fail(st.error());
  }
  // Each file entry becomes an ordinary name=token value, so applySlotTokens handles both kinds
  // and also reports unknown slot names for both.
  for (const auto& v : o.slotTokenFiles) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      // The value can be quoted in full here, unlike that of --slot-token, because it is meant to
      // hold a path and not a token.
      return fail(errorf("invalid --slot-token-file {}: expected name=PATH", text::quote(v)));
    }
    auto t = credentials::tokenFromFile(v.substr(eq + 1), "slot-token-file");
    if (!t) return fail(t.error());
    // The prefix keeps its "=": "a=/run/t" with a file holding "xyz" appends "a=xyz".
    // tokenFromFile fails on an empty file, so the appended value has a non-empty token part.
    o.slotTokens.push_back(v.substr(0, eq + 1) + *t);
  }
  return o;
}

// Lines come from request, drain, refresh and Matrix tasks: one whole line at a time.
log::Logger roleLogger(const cli::Context& ctx) {
  // The mutex is held through a shared pointer so that copies of the callback lock the same one.
  // The stream is held by reference, so it must outlive every copy of the logger.
  auto errMu = std::make_shared<std::mutex>();
  return log::Logger([errMu, &err = ctx.stderr_()](std::string_view line) {
    std::lock_guard lock(*errMu);
    err << line;
    err.flush();
  });
}

// The --slot flags with their tokens applied; at least one slot.
Result<std::vector<SlotConfig>> slotConfigs(const RunOptions& o) {
  auto slots = parseSlotFlags(o.slots);
  if (!slots) return fail(slots.error());
  // parseSlotFlags returns an empty list for no flags, so the requirement is enforced here, before
  // any token is applied.
  if (slots->empty()) return fail(errorf("at least one --slot is required"));
  if (auto st = applySlotTokens(*slots, o.slotTokens); !st) return fail(st.error());
  return slots;
}

// The dispatcher's own Forgejo token: the flag (or its file), else the token store.
Result<std::string> forgejoToken(const RunOptions& o) {
  if (!o.forgejoToken.empty()) return o.forgejoToken;
  // resolveToken looks at FORGEJO_TOKEN and then tea. Unlike resolveForgejoToken it leaves out the
  // current slot's token, so the dispatcher does not act under a slot's account.
  auto t = credentials::resolveToken(stripScheme(o.forgejoURL));
  if (!t) {
    return fail(Error(fmt::format("no Forgejo token: {} (set --forgejo-token-file, "
                                  "--forgejo-token or FORGEJO_TOKEN, or configure tea)",
                                  t.error().message()),
                      t.error()));
  }
  return *t;
}

// The URL the relay and the slots reach the dispatcher at, given either as the base URL or as
// the /wakeup URL the relay posts to.
std::string selfURLOf(const RunOptions& o, const std::string& lanIP, int port) {
  // The detected address and bound port are used only without --url; a given URL is kept whole,
  // with its own port, which may differ from the one listened on.
  std::string selfURL = o.url.empty() ? fmt::format("http://{}:{}", lanIP, port) : o.url;
  while (text::hasSuffix(selfURL, "/")) selfURL.pop_back();
  if (text::hasSuffix(selfURL, "/wakeup")) selfURL.resize(selfURL.size() - 7);
  return selfURL;
}

// One record for registering, refreshing and deregistering, never changed after this.
relay::Subscription::Config registrationOf(const cli::Context& ctx, const RunOptions& o,
                                           const std::string& selfURL,
                                           const std::string& deliverySecret, log::Logger logger) {
  // The report callback keeps its own copies of the logger and both URLs, since it runs after this
  // function has returned and its arguments may be gone.
  return {
      .relayURL = o.relay,
      .record = {.repo = o.repo, .url = selfURL + "/wakeup"},
      .refreshInterval = o.relayRefresh,
      .transport = ctx.http(relay::kTimeout).transport(),
      .deliverySecret = deliverySecret,
      .report =
          [logger, relayURL = o.relay, url = selfURL + "/wakeup"](relay::Subscription::Step step,
                                                                  const Status& st) mutable {
            // A refresh is logged whether it works or fails, so the log shows that the
            // registration is still being renewed. Any other step is logged only on failure.
            if (step == relay::Subscription::Step::kRefreshed) {
              if (st) {
                logger.printf("dispatcher: relay registration refreshed relay={} url={}", relayURL,
                              url);
              } else {
                logger.printf("dispatcher: relay re-register failed: {}",
                              esc(st.error().message()));
              }
            } else if (!st) {
              logger.printf("dispatcher: deregister failed: {}", esc(st.error().message()));
            }
          },
  };
}

// The embedded Matrix loop, when there is a sync token; it must end before the dispatcher goes.
struct MatrixLoop {
  // Members are destroyed in reverse order, so the thread is stopped and joined before the syncer
  // it runs is freed. Swapping the two would leave the thread using a destroyed object.
  std::unique_ptr<matrix::Syncer> syncer;
  std::jthread thread;
};

// Starts the loop on its own thread, or returns an empty MatrixLoop when there is no sync token.
// The callback holds a plain pointer to disp, so the dispatcher must outlive the returned value.
MatrixLoop startMatrixLoop(const cli::Context& ctx, const RunOptions& o, log::Logger logger,
                           Dispatcher& disp) {
  MatrixLoop loop;
  auto token = matrixSyncToken(ctx, o, logger);
  if (token.empty()) return loop;
  std::string homeserver = o.matrixHomeserver;
  while (text::hasSuffix(homeserver, "/")) homeserver.pop_back();
  matrix::SyncClient client{homeserver, token,
                            ctx.http(kMatrixTimeout).limitBody(matrix::kMaxAnswerBytes)};
  loop.syncer = matrix::newMatrixSyncer(
      std::move(client), "", /*watchAll=*/true, o.allowSenders,
      [d = &disp](const std::string& room, const std::string& sender, const std::string& body) {
        d->matrixCallback(room, sender, body);
      });
  // Its lines carry room names, senders and server answers.
  loop.syncer->logf = [logger](std::string_view line) mutable { logger.print(esc(line)); };
  // Started last, once logf and the callback are in place, because the thread uses the syncer at
  // once. The raw pointer stays valid when the loop is returned: moving the unique_ptr does not
  // move the syncer it owns.
  loop.thread = std::jthread([s = loop.syncer.get(), logger](std::stop_token stop) mutable {
    // A loop that ends with an error is logged and not restarted; the dispatcher keeps serving
    // relay events without Matrix.
    if (auto st = s->run(std::move(stop)); !st) {
      logger.printf("dispatcher: matrix sync exited: {}", esc(st.error().message()));
    }
  });
  // Says that the thread was created, not that the homeserver accepted the token; a failure shows
  // up later as "matrix sync exited".
  logger.printf("dispatcher: matrix sync started homeserver={}", o.matrixHomeserver);
  return loop;
}

// Whose commands are ignored: --ignore-user, the slots' accounts in the credentials file and,
// asked of the forge once serving starts, the accounts of the slots' tokens.
Result<TeamOptions> teamOptions(const RunOptions& o, const std::vector<SlotConfig>& slots) {
  TeamOptions team{.ignoreUsers = o.ignoreUsers,
                   .lifecycleComments = o.lifecycleComments,
                   .ciFollowUps = o.ciFollowUps};
  if (o.ciFollowUps < 0)
    return fail(errorf("--ci-followups {}: must not be negative", o.ciFollowUps));
  auto warn = parseDuration(o.busyWarn);
  if (!warn) return fail(wrap("--busy-warn", warn.error()));
  team.busyWarn = *warn;
  if (!o.busyLimit.empty()) {
    auto limit = parseDuration(o.busyLimit);
    if (!limit) return fail(wrap("--busy-limit", limit.error()));
    team.busyLimit = *limit;
  }
  // A missing or unreadable credentials file names nobody.
  if (auto creds = credentials::loadAllCredentials()) {
    for (const auto& s : slots) {
      auto it = creds->find(s.name);
      if (it != creds->end() && !it->second.forgejoUsername.empty()) {
        team.slotAccounts.push_back(it->second.forgejoUsername);
      }
    }
  }
  for (const auto& s : slots) team.lookUpSlotLogins = team.lookUpSlotLogins || !s.token.empty();
  return team;
}

Status runDispatcher(const cli::Context& ctx, const RunOptions& given) {
  auto resolved = withTokenFiles(given);
  if (!resolved) return fail(resolved.error());
  const RunOptions& o = *resolved;
  sys::StopSignals signals;
  if (auto st = signals.begin(); !st) return st;

  log::Logger logger = roleLogger(ctx);
  logger.printf("dispatcher: starting varno {}", cli::versionText());
  if (auto st = net::allowMetricsFrom(o.metricsFrom); !st) return st;
  auto slots = slotConfigs(o);
  if (!slots) return fail(slots.error());
  auto team = teamOptions(o, *slots);
  if (!team) return fail(team.error());
  auto token = forgejoToken(o);
  if (!token) return fail(token.error());
  auto deliverySecret = webhooks::loadSecret(o.deliverySecretFile, webhooks::kDeliverySecretEnv);
  if (!deliverySecret) return fail(wrap("delivery secret", deliverySecret.error()));
  auto reconcileEvery = parseDuration(o.reconcileEvery);
  if (!reconcileEvery) return fail(wrap("--reconcile-every", reconcileEvery.error()));

  // Without --url the host is known now (the LAN address, or the one --listen names), the port
  // only once it is bound.
  const std::string listenAddress = slot::listenAddress(o.listen);
  std::string lanIP;
  if (o.url.empty()) {
    auto ip = slot::selfHost(listenAddress, [] { return slot::lanIP(); });
    if (!ip) return fail(wrap("detecting LAN IP", ip.error()));
    lanIP = *ip;
  }

  Config cfg{.repo = o.repo,
             .selfURL = o.url,
             .relayURL = o.relay,
             .matrixBotToken = matrixBotToken(ctx, o),
             .slots = *slots,
             .forgejoURL = o.forgejoURL,
             .forgejoToken = *token,
             .stateFile = o.stateFile};
  logger.print(endpointsLine(!deliverySecret->empty()));
  // The operator's browser may be on this machine: only the names of the dispatcher's own are
  // answered (DNS rebinding), and no other site's page is.
  // A name given to --listen is one the role is reached by, and names it in its URL.
  std::vector<std::string> ownURLs = {o.url};
  if (listenAddress.find(':') == std::string::npos) ownURLs.push_back("http://" + listenAddress);
  auto site = net::hostRules(ownURLs, o.allowHosts);
  if (!site) return fail(site.error());
  if (o.maxConnsPerPeer <= 0) return fail(errorf("--max-conns-per-peer must be positive"));
  net::ServerOptions http{.maxConnectionsPerPeer = static_cast<size_t>(o.maxConnsPerPeer),
                          .site = std::move(*site)};
  auto disp = newDispatcherFromConfig(cfg, Deps{.logger = logger,
                                                .slotTransport = ctx.transport,
                                                .deliverySecret = *deliverySecret,
                                                .team = std::move(*team),
                                                .http = std::move(http)});
  if (auto st = disp->load(); !st) return st;

  // The port first: a start that cannot bind it (in use, out of range) ends here, before the
  // relay learns of a URL that nobody would answer.
  auto port = disp->listen(listenAddress, o.port);
  if (!port) return fail(port.error());
  std::string selfURL = selfURLOf(o, lanIP, *port);
  disp->setSelfURL(selfURL);
  disp->serve();
  disp->startDrain();

  relay::Subscription registration(registrationOf(ctx, o, selfURL, *deliverySecret, logger));
  if (auto st = registration.open(); !st) {
    disp->stop();
    return fail(wrap("registering with relay", st.error()));
  }
  logger.printf("dispatcher: registered wildcard with relay relay={} repo={} url={}", o.relay,
                o.repo, registration.record().url);

  MatrixLoop matrixLoop = startMatrixLoop(ctx, o, logger, *disp);
  // Registered: what the relay delivers from now on is not missed, and the first pass finds
  // what it did not.
  disp->startReconcile(*reconcileEvery);
  logger.printf("dispatcher: listening on {}:{}", slot::shownListenAddress(listenAddress), *port);

  if (auto st = signals.serving(); !st) {
    disp->stop();
    registration.close();
    return st;
  }
  signals.waitForStop();
  logger.print("dispatcher: shutting down...");
  // Serving ends first: a relay slow to answer the deregistration must not keep a stopping
  // dispatcher taking work.
  disp->stop();
  registration.close();
  // The Matrix loop ends before the dispatcher it uses goes away.
  matrixLoop.thread = {};
  return ok();
}

Status runBroadcast(const cli::Context& ctx, const BroadcastOptions& o) {
  json::Ordered body;
  body["event"] = o.event;
  body["message"] = o.message;
  auto secret = webhooks::loadSecret(o.deliverySecretFile, webhooks::kDeliverySecretEnv);
  if (!secret) return fail(wrap("delivery secret", secret.error()));
  // No time-out: the dispatcher answers after every slot did. With a delivery secret the request
  // is signed, as the dispatcher then takes no other.
  constexpr std::chrono::milliseconds kNoTimeout{0};
  const net::HttpClient client(
      kNoTimeout, webhooks::controlSigningTransport(ctx.http(kNoTimeout).transport(), *secret));
  auto resp = client.post(fmt::format("http://127.0.0.1:{}/broadcast", o.dispatcherPort),
                          json::encode(body), {{"Content-Type", "application/json"}});
  if (!resp) return fail(wrap("posting to dispatcher", resp.error()));
  if (resp->status >= 300) {
    return fail(errorf("dispatcher returned HTTP {}: {}{}", resp->status,
                       text::trimSpace(resp->body),
                       webhooks::unsignedRefusalHint(resp->status, resp->body, "dispatcher")));
  }
  ctx.stdout_() << text::trimSpace(resp->body) << "\n";
  return ok();
}

// Raw strings reach the help output exactly as typed, line breaks and indentation included, so
// reflowing one of them changes what users see.
constexpr const char* kRunLong =
    R"(Register a wildcard listener with the webhook relay for the given repository and route
incoming events to the configured Claude agent slots.

When a Forgejo comment contains "/claude <intent>", the dispatcher finds a free slot whose wakeup
listener is reachable, POSTs a dispatch message to that slot's /wakeup endpoint, and posts an
acknowledgement comment on the issue or pull request. "/claude stop" signals the working slot and
marks it free.

Slots are given as --slot name=http://127.0.0.1:PORT pairs.)";

// The backslashes and $HOME are literal text in a raw string; they are meant for the shell of
// whoever copies the example.
constexpr const char* kRunExample =
    R"(  # Tokens and the delivery secret come from files (or FORGEJO_TOKEN and
  # VARNO_DELIVERY_SECRET in the environment), never from the command line, where any local
  # user could read them in the process list.
  varno dispatcher run --repo quennelwyn/varno \
    --slot varno-slot-1=http://127.0.0.1:19999 \
    --slot varno-slot-2=http://127.0.0.1:20000 \
    --slot-token-file varno-slot-1=$HOME/.config/varno/slot-1-token \
    --forgejo-token-file $HOME/.config/varno/forgejo-token \
    --delivery-secret-file $HOME/.config/varno/delivery-secret)";

constexpr const char* kBroadcastLong =
    R"(POST a JSON message to POST /broadcast on the local dispatcher, which fans it out to every
configured slot's /wakeup endpoint. Each slot prints a WAKEUP line, so any armed Monitor in that
session sees it immediately.)";

constexpr const char* kBroadcastExample =
    R"(  varno dispatcher broadcast --message "varno was upgraded: restart your wakeup listener")";

// --slot's value as the shell completes it: before anything is typed, the form ("name="); a
// name gets its "=", and a varno-slot-N name the URL its listener has by convention.
std::vector<std::string> completeSlotPair(std::string_view typed) {
  if (typed.empty()) return {"name="};
  const std::string_view name = typed.substr(0, typed.find('='));
  if (auto n = slot::numberSuffix(name)) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), number);
    if (ec == std::errc() && number > 0 && number < 65535 - slot::kPortBase) {
      return {fmt::format("{}=http://127.0.0.1:{}", name, number + slot::kPortBase)};
    }
  }
  if (name.size() == typed.size()) return {std::string(typed) + "="};
  return {};
}

}  // namespace

}  // namespace dispatcher

void registerDispatcherCommands(cli::Command& root, std::chrono::milliseconds relayRefresh) {
  using namespace dispatcher;
  const auto& settings = settings::get();
  auto& group = root.addCommand(
      {.use = "dispatcher",
       .shortHelp = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"});

  {
    auto o = std::make_shared<RunOptions>();
    o->relayRefresh = relayRefresh;
    auto& cmd = group.addCommand(
        {.use = "run",
         .shortHelp = "Start the dispatcher: register with the relay and route events to slots",
         .longHelp = kRunLong,
         .example = kRunExample});
    auto& f = cmd.flags();
    f.stringVar(&o->repo, "repo", std::string(kDefaultRepo), "Forgejo repo in owner/name form");
    f.stringVar(&o->relay, "relay", settings.relayURL, "Relay base URL");
    f.intVar(&o->port, "port", kDefaultPort, "Local port for the dispatcher HTTP server");
    f.stringVar(&o->listen, "listen", "",
                "Address to listen on (default: all interfaces); without --url the relay and "
                "the slots are given this address");
    f.stringArrayVar(&o->slots, "slot", {}, "Slot in name=URL form (repeatable)")
        .completeWith(completeSlotPair);
    f.stringArrayVar(&o->slotTokens, "slot-token", {},
                     "Per-slot Forgejo token in name=token form (repeatable); overrides "
                     "--forgejo-token for that slot's ack comments");
    f.stringVar(&o->forgejoURL, "forgejo-url", settings.forgejoURL(), "Forgejo base URL");
    f.stringArrayVar(&o->slotTokenFiles, "slot-token-file", {},
                     "Per-slot Forgejo token read from a file, in name=PATH form (repeatable)");
    f.stringVar(&o->forgejoToken, "forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)");
    f.stringVar(&o->forgejoTokenFile, "forgejo-token-file", "",
                "File holding the Forgejo API token");
    f.stringVar(&o->matrixBotTokenFile, "matrix-bot-token-file", "",
                "File holding the Matrix bot access token");
    f.stringVar(&o->matrixSyncTokenFile, "matrix-sync-token-file", "",
                "File holding the Matrix access token of the embedded sync loop");
    f.stringVar(&o->matrixBotToken, "matrix-bot-token", "",
                "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
                "MATRIX_BOT_TOKEN)");
    f.stringVar(&o->matrixSyncToken, "matrix-sync-token", "",
                "Matrix access token for the dispatcher's embedded sync loop (or set "
                "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot");
    f.stringVar(&o->matrixHomeserver, "matrix-homeserver", settings.matrixHomeserver,
                "Matrix homeserver URL for the embedded sync loop");
    f.stringVar(&o->stateFile, "state-file", std::string(kDefaultStateFile),
                "Path to persist slot/queue state across restarts (empty string disables)");
    f.stringArrayVar(&o->allowSenders, "allow-sender", {},
                     "Matrix MXID allowed to trigger agents (repeatable; default: users of the "
                     "dispatcher's own homeserver)");
    f.stringVar(&o->url, "url", "",
                "URL the relay and the slots reach this dispatcher at (default: auto-detected "
                "LAN IP and --port)");
    f.stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
                "File holding the secret that signs /wakeup posts and control requests (or set "
                "VARNO_DELIVERY_SECRET)");
    f.stringVar(&o->reconcileEvery, "reconcile-every", "10m",
                "How often to look for /claude comments and closed pull requests the relay did "
                "not deliver (a duration such as 10m or 30s; 0 turns it off)");
    f.stringArrayVar(&o->metricsFrom, "metrics-from", {},
                     "Network (CIDR) allowed to read /metrics, / and /events (repeatable; default: "
                     "loopback only)");
    f.stringArrayVar(&o->ignoreUsers, "ignore-user", {},
                     "Forgejo login whose /claude commands are ignored, such as a bot that echoes "
                     "comments (repeatable; the slots' own accounts always are)");
    f.stringArrayVar(&o->allowHosts, "allow-host", {},
                     "Host name this dispatcher is also reached by, besides IP addresses, "
                     "localhost, this machine's name and the hosts of --url and --listen "
                     "(repeatable); other names are answered 421");
    f.intVar(&o->maxConnsPerPeer, "max-conns-per-peer", o->maxConnsPerPeer,
             "Open connections one address may hold; more from it are closed at once");
    f.boolVar(&o->lifecycleComments, "lifecycle-comments", false,
              "Comment on the issue when a slot finishes, is released by a closed pull request "
              "or is stopped by --busy-limit");
    f.stringVar(&o->busyWarn, "busy-warn", "4h",
                "Mark slots busy longer than this on the status page (a duration such as 4h, 90m "
                "or 30s)");
    f.stringVar(&o->busyLimit, "busy-limit", "",
                "Stop slots busy longer than this, such as 6h or 30s (default: never)");
    f.intVar(&o->ciFollowUps, "ci-followups", 2,
             "Failed CI runs on the branch of a busy slot's pull request handed back to it per "
             "request (0 turns it off)");
    cmd.setRun([o](cli::Command& c, const cli::Args&) { return runDispatcher(c.ctx(), *o); });
  }

  {
    auto o = std::make_shared<BroadcastOptions>();
    auto& cmd = group.addCommand(
        {.use = "broadcast",
         .shortHelp = "Send a message to all slot wakeup listeners via the local dispatcher",
         .longHelp = kBroadcastLong,
         .example = kBroadcastExample});
    auto& f = cmd.flags();
    f.intVar(&o->dispatcherPort, "dispatcher-port", kDefaultPort, "Local dispatcher port");
    f.stringVar(&o->message, "message", "", "Human-readable message to include in the broadcast");
    f.stringVar(&o->event, "event", "broadcast", "Event type to set in the broadcast payload");
    f.stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
                "File holding the secret the request is signed with (or set "
                "VARNO_DELIVERY_SECRET)");
    cmd.setRun([o](cli::Command& c, const cli::Args&) { return runBroadcast(c.ctx(), *o); });
  }
  registerStatusCommand(group);
}

}  // namespace varno
