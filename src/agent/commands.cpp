#include "agent/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "agent/wakeup.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "cli/version.hpp"
#include "credentials/credentials.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "net/metrics.hpp"
#include "relay/relay.hpp"
#include "slot/slot.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace agent {

namespace {

using sys::osError;

// The dispatcher and relay calls of the one-shot commands wait as long as the peer takes.
constexpr std::chrono::milliseconds kNoTimeout{0};

// The WAKEUP log file made standard output for the rest of the run; the old standard output is
// put back (and the file closed) when the run ends.
class LogRedirect {
 public:
  // Undoes whatever part of open() and makeStdout() took place: both descriptors start at -1, so
  // an object that never opened anything, or failed halfway, closes only what it holds.
  ~LogRedirect() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The default file lives at a predictable path in a directory every user can write to, and it
  // receives the tokens of dispatch messages: it must be a regular file of our own, reached
  // without a symbolic link, and readable by nobody else.
  Status open(const std::string& path, bool predictablePath) {
    // O_APPEND puts every write at the current end of the file, so a restarted listener adds to an
    // existing log instead of overwriting it, and a reader following with tail keeps its place.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    // With O_NOFOLLOW the open fails if the last component of the path is a symbolic link. A path
    // the user gave with --log-file may be a link, and it also skips the ownership and mode checks
    // below.
    if (predictablePath) flags |= O_NOFOLLOW;
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) return fail(osError("open", path, errno));
    if (predictablePath) {
      // The checks use fstat on the open descriptor rather than stat on the path, so they describe
      // the very file that will be written even if the name is replaced in the meantime.
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return fail(osError("stat", path, errno));
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return fail(errorf("open {}: not a regular file owned by this user", path));
      }
      // The 0600 given to open() counts only when the file is created; an existing one keeps its
      // mode. For example 0644 & 077 is 044, not zero, so the file is tightened to 0600, while a
      // file already at 0600 is left alone.
      if ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0) {
        return fail(osError("chmod", path, errno));
      }
    }
    return ok();
  }

  // Call only after open() has succeeded, since it points descriptor 1 at fd_. Code that writes to
  // STDOUT_FILENO by number then reaches the log without knowing of it.
  Status makeStdout() {
    // The copy gets the lowest free descriptor from 3 upwards, so it can't land on a standard
    // stream that happens to be closed, and close-on-exec keeps it out of child processes. The
    // dup2 below leaves the new standard output without that flag, so children do inherit the log.
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(fd_, STDOUT_FILENO) < 0) return fail(osError("dup2", "stdout", errno));
    return ok();
  }

 private:
  // The opened log file, owned by this object; -1 while there is none.
  int fd_ = -1;
  // A duplicate of the original standard output, -1 until makeStdout() runs. The destructor takes
  // a value of 0 or more as the sign that there is something to put back.
  int saved_ = -1;
};

// Joins with commas in the set's sorted order, not the order the user typed: "dispatch" and
// "action_run" come out as "action_run,dispatch". An empty set gives an empty string.
std::string joinSet(const std::set<std::string>& s) {
  std::string out;
  for (const auto& item : s) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// An error here means that no answer was obtained; an answer with a failing HTTP status is still a
// value, so callers must look at the status themselves.
Result<net::Response> postJSON(const net::HttpClient& client, std::string_view url,
                               std::string body) {
  return client.post(std::string(url), std::move(body), {{"Content-Type", "application/json"}});
}

// --slot, or the worktree's slot name.
Result<std::string> dispatcherSlot(const DispatcherOptions& o) {
  if (!o.slot.empty()) return o.slot;
  auto info = slot::currentSlotInfo();
  if (!info) return fail(wrap("--slot not set and could not auto-detect from path", info.error()));
  return info->name;
}

Status relayOneShot(const cli::Context& ctx, const RelayOptions& o, std::string_view method,
                    std::string_view verb, std::string_view failContext, std::string_view done) {
  if (o.issue == 0 && o.branch.empty())
    return fail(errorf("one of --issue or --branch is required"));
  if (o.url.empty()) return fail(errorf("--url is required for {}", verb));
  // With a delivery secret (VARNO_DELIVERY_SECRET) the relay takes only signed registrations.
  auto secret = webhooks::loadSecret("", webhooks::kDeliverySecretEnv);
  if (!secret) return fail(wrap("delivery secret", secret.error()));
  const net::HttpClient client =
      secret->empty() ? ctx.http(kNoTimeout)
                      : net::HttpClient(kNoTimeout, webhooks::signingTransport(
                                                        ctx.http(kNoTimeout).transport(), *secret));
  if (auto st = relay::relayCall(client, method, o.relay, o.repo, o.issue, o.branch, o.url,
                                 "set VARNO_DELIVERY_SECRET");
      !st) {
    return fail(wrap(failContext, st.error()));
  }
  ctx.stdout_() << fmt::format("{}: relay={} repo={} url={}\n", done, o.relay, o.repo, o.url);
  return ok();
}

// --events as the shell completes it: the event types, each at most once in the list.
std::vector<std::string> completeEventList(std::string_view typed) {
  return cli::completeList(
      typed, {events::kEventActionRun, events::kEventBroadcast, events::kEventDispatch,
              events::kEventIssueComment, events::kEventMatrixMessage,
              events::kEventPullRequestClosed, events::kEventStop});
}

// --slot as the shell completes it: the slot of the worktree the shell is in, if any.
std::vector<std::string> completeSlotName(std::string_view) {
  if (auto info = slot::currentSlotInfo()) return {info->name};
  return {};
}

// Shared by wakeup, register and deregister. The struct must outlive the command, because the
// flags keep pointers into it and fill it when the command line is parsed. The relay default is
// read from the settings at the moment the commands are set up.
void addRelayFlags(cli::Command& cmd, RelayOptions& o) {
  auto& f = cmd.flags();
  f.stringVar(&o.relay, "relay", settings::get().relayURL, "Relay base URL");
  f.stringVar(&o.repo, "repo", std::string(kDefaultRepo), "repo in owner/name form");
  f.int64Var(&o.issue, "issue", 0,
             "issue or PR number to watch (mutually exclusive with --branch/--all)");
  f.stringVar(&o.branch, "branch", "",
              "branch to watch for CI events (mutually exclusive with --issue/--all)");
  f.boolVar(&o.all, "all", false,
            "wildcard: receive all repo events regardless of branch or issue");
  f.stringVar(&o.url, "url", "",
              "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

void addDispatcherFlags(cli::Command& cmd, DispatcherOptions& o) {
  cmd.flags()
      .stringVar(&o.slot, "slot", "", "slot name (default: auto-detected from worktree path)")
      .completeWith(completeSlotName);
  cmd.flags().stringVar(&o.dispatcherURL, "dispatcher-url", std::string(kDefaultDispatcherURL),
                        "dispatcher base URL");
  cmd.flags().stringVar(&o.deliverySecretFile, "delivery-secret-file", "",
                        "file holding the secret the request is signed with (or set "
                        "VARNO_DELIVERY_SECRET)");
}

// A client whose requests are signed with the delivery secret when there is one: the dispatcher
// and the listener then take no other requests of their control endpoints.
Result<net::HttpClient> controlClient(const cli::Context& ctx, const std::string& secretFile) {
  auto secret = webhooks::loadSecret(secretFile, webhooks::kDeliverySecretEnv);
  if (!secret) return fail(wrap("delivery secret", secret.error()));
  return net::HttpClient(
      kNoTimeout, webhooks::controlSigningTransport(ctx.http(kNoTimeout).transport(), *secret));
}

// The log path in this text is also spelled out in openLogFile() and in the help of --log-file; a
// change to one has to be made in all three.
constexpr const char* kWakeupLong =
    R"TXT(Start a local HTTP server that writes a WAKEUP line for every incoming notification,
register it with the relay on start-up, and deregister on clean exit (SIGINT/SIGTERM).

Run inside a varno-slot-N worktree, --slot, --port and --log-file are worked out from the
path, so the usual invocation is:

  varno agent wakeup --all

WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Follow them from the session's Monitor
from the end of the file:

  tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered WAKEUP

--events restricts which event types produce WAKEUP lines; it does not change what is queued
for /pending. The filtering can also be changed by restarting the Monitor with a different
grep while the listener and its registration keep running.)TXT";

// The ports listed follow 19998 + N, so slot-3 gives 20001. The text is fixed while the command
// prints what slot::currentSlotInfo() reports, so the two have to be kept in step.
constexpr const char* kSlotInfoLong =
    R"TXT(Print the slot name and wakeup listener port, worked out from the working directory.

Worktree directories follow the varno-slot-N convention and their listeners have fixed ports:
slot-1=19999, slot-2=20000, slot-3=20001, and so on. Two lines are printed, slot=<name> and
port=<port>, so evaluating the output at the start of a session sets the shell variables
slot and port:

  eval "$(varno agent slot-info)")TXT";

constexpr const char* kDoneLong =
    R"TXT(Mark this slot free in the dispatcher, so that it can take the next assignment. The slot
name is taken from the worktree path unless --slot is given. Call it when the agent has
finished its work.)TXT";

constexpr const char* kPendingLong =
    R"TXT(Read the events the slot's wakeup listener kept for a starting or recovering session (GET
/pending on 127.0.0.1), which empties its queue, and print them as a JSON array. With a delivery
secret the request is signed, as the listener then answers no other.)TXT";

constexpr const char* kOpenedPRLong =
    R"TXT(Record the number of the pull request this slot opened, so that follow-up "/claude"
comments on that pull request are routed back to this slot rather than to any free slot.
Call it right after creating the pull request (with tea pr create or varno pr create).)TXT";

// "HTTP <status>: <body>", the body as received; when the dispatcher wanted a signature the
// request did not carry, the body's text and how to give the delivery secret.
Error dispatcherRefusal(const net::Response& resp) {
  std::string hint = webhooks::unsignedRefusalHint(resp.status, resp.body, "dispatcher");
  if (hint.empty()) return errorf("HTTP {}: {}", resp.status, resp.body);
  return errorf("HTTP {}: {}{}", resp.status, text::trimSpace(resp.body), hint);
}

// The listener's /pending answer as one record per event: the wire record's keys, absent ones
// null.
Result<std::vector<json::Ordered>> pendingRecords(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(errorf("the answer is not a JSON array"));
  std::vector<json::Ordered> records;
  for (const auto& item : *doc) {
    auto e = events::WakeupEvent::fromJSON(item);
    if (!e) return fail(e.error());
    json::Ordered r;
    r["event"] = cli::jsonTextOrNull(e->event);
    r["repo"] = cli::jsonTextOrNull(e->repo);
    r["issue"] = cli::jsonNumberOrNull(e->issue);
    r["title"] = cli::jsonTextOrNull(e->title);
    r["user"] = cli::jsonTextOrNull(e->user);
    r["comment"] = cli::jsonTextOrNull(e->comment);
    r["branch"] = cli::jsonTextOrNull(e->branch);
    r["status"] = cli::jsonTextOrNull(e->status);
    r["matrix_room_id"] = cli::jsonTextOrNull(e->matrixRoomID);
    r["matrix_source"] = e->matrixSource;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

// Zero and negative numbers give nullopt just as text without a number does, so the caller needs a
// single check and a returned value is at least 1.
std::optional<int64_t> parsePRNumber(std::string_view arg) {
  auto n = text::scanIntPrefix(arg);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

Status notifyDispatcherDone(const net::HttpClient& client, std::string_view dispatcherURL,
                            std::string_view slot) {
  json::Ordered body = json::Ordered::object();
  body["slot"] = std::string(slot);
  auto resp = postJSON(client, std::string(dispatcherURL) + "/slot/free", json::encode(body));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail(dispatcherRefusal(*resp));
  return ok();
}

Status registerRun(const cli::Context& ctx, const RelayOptions& o) {
  return relayOneShot(ctx, o, relay::kMethodRegister, "register", "registering", "registered");
}

Status deregisterRun(const cli::Context& ctx, const RelayOptions& o) {
  return relayOneShot(ctx, o, relay::kMethodDeregister, "deregister", "deregistering",
                      "deregistered");
}

Status slotInfoRun(const cli::Context& ctx, const std::shared_ptr<const cli::JsonOutput>& json) {
  auto info = slot::currentSlotInfo();
  if (!info) return fail(info.error());
  if (json && json->enabled()) {
    return json->printRecord(ctx, {{"slot", info->name}, {"port", info->port}});
  }
  ctx.stdout_() << fmt::format("slot={}\nport={}\n", info->name, info->port);
  return ok();
}

// The slot is settled before the secret is loaded, and both before the request, so the dispatcher
// hears nothing unless the slot name is known.
Status doneRun(const cli::Context& ctx, const DispatcherOptions& o) {
  auto slotName = dispatcherSlot(o);
  if (!slotName) return fail(slotName.error());
  auto client = controlClient(ctx, o.deliverySecretFile);
  if (!client) return fail(client.error());
  if (auto st = notifyDispatcherDone(*client, o.dispatcherURL, *slotName); !st) {
    return fail(wrap("notifying dispatcher", st.error()));
  }
  ctx.stdout_() << fmt::format("slot {} marked free\n", *slotName);
  return ok();
}

Status openedPRRun(const cli::Context& ctx, const DispatcherOptions& o, const std::string& arg) {
  auto slotName = dispatcherSlot(o);
  if (!slotName) return fail(slotName.error());
  auto pr = parsePRNumber(arg);
  if (!pr) return fail(errorf("pr must be a positive integer, got {}", text::quote(arg)));
  json::Ordered body = json::Ordered::object();
  body["pr"] = *pr;
  body["slot"] = *slotName;
  auto client = controlClient(ctx, o.deliverySecretFile);
  if (!client) return fail(client.error());
  auto resp = postJSON(*client, o.dispatcherURL + "/slot/opened-pr", json::encode(body));
  if (!resp) return fail(wrap("notifying dispatcher", resp.error()));
  if (resp->status >= 300) return fail(dispatcherRefusal(*resp));
  ctx.stdout_() << fmt::format("slot {} recorded opened PR #{}\n", *slotName, *pr);
  return ok();
}

Status pendingRun(const cli::Context& ctx, const PendingOptions& o) {
  int64_t port = o.port;
  if (!o.portSet) {
    if (auto info = slot::currentSlotInfo()) port = info->port;
  }
  if (port <= 0 || port > 65535) return fail(errorf("invalid port {}", port));
  auto client = controlClient(ctx, o.deliverySecretFile);
  if (!client) return fail(client.error());
  // The listener keeps at most this much; the array around it adds little.
  client->limitBody(2 * PendingQueue::kDefaultMaxBytes);
  auto resp = client->get(fmt::format("http://127.0.0.1:{}/pending", port));
  if (!resp) return fail(wrap("reading pending events", resp.error()));
  if (resp->status != 200) {
    return fail(errorf("reading pending events: HTTP {}: {}{}", resp->status,
                       text::escapeControls(text::trimSpace(resp->body)),
                       webhooks::unsignedRefusalHint(resp->status, resp->body, "listener")));
  }
  if (o.json && o.json->enabled()) {
    // The listener has drained its queue for this answer: an event it cannot read is kept
    // as the raw answer on standard error rather than lost.
    auto events = pendingRecords(resp->body);
    if (!events) {
      ctx.stderr_() << ctx.errorText(resp->body);
      return fail(wrap("reading pending events", events.error()));
    }
    return o.json->printList(ctx, *events);
  }
  // The events carry outside text (comments, chat messages): harmless on a terminal.
  ctx.stdout_() << ctx.outsideText(resp->body);
  return ok();
}

// The slot's name and port: the flags, else what the worktree's path says.
std::pair<std::string, int64_t> slotAndPort(const WakeupOptions& o) {
  std::string slotName = o.slot;
  int64_t port = o.port;
  // The worktree is consulted if either flag is missing, and each value is replaced on its own.
  // With --slot given but no --port, the port still comes from the worktree path, not from the
  // slot named. If the lookup fails, the flag values stand: possibly an empty name, and the
  // default port.
  if (!(o.slotSet && o.portSet)) {
    if (auto info = slot::currentSlotInfo()) {
      if (!o.slotSet) slotName = info->name;
      if (!o.portSet) port = info->port;
    }
  }
  return {slotName, port};
}

// Standard output (the WAKEUP lines) to the log file: the one given, or /tmp/wakeup-<slot>.log
// when the slot is known and none was given.
Status openLogFile(const WakeupOptions& o, const std::string& slotName, const LineSink& diagnostics,
                   LogRedirect& redirect, std::string& logFile) {
  logFile = o.logFile;
  bool derivedLogFile = false;
  if (!o.logFileSet && !slotName.empty()) {
    logFile = fmt::format("/tmp/wakeup-{}.log", slotName);
    derivedLogFile = true;
  }
  if (logFile.empty()) return ok();
  if (auto st = redirect.open(logFile, derivedLogFile); !st) {
    return fail(wrapf(st.error(), "opening log file {}", logFile));
  }
  diagnostics(fmt::format("logging to {}\n", logFile));
  if (auto st = redirect.makeStdout(); !st) {
    return fail(wrapf(st.error(), "opening log file {}", logFile));
  }
  return ok();
}

// The slot's own Matrix account, if it has one; without a readable entry there is simply no
// Matrix loop.
std::optional<MatrixLoopConfig> slotMatrix(const std::string& slotName, const WakeupOptions& o) {
  // Unreadable credentials, no entry under the slot's name and an empty token all end in nullopt,
  // so the listener still starts and only the Matrix part is left out.
  auto creds = credentials::loadAllCredentials();
  if (!creds) return std::nullopt;
  auto it = creds->find(slotName);
  if (it == creds->end() || it->second.matrixToken.empty()) return std::nullopt;
  return MatrixLoopConfig{.homeserver = settings::get().matrixHomeserver,
                          .token = it->second.matrixToken,
                          .mxid = it->second.matrixMXID,
                          .allowedSenders = o.allowSenders};
}

// Only gathers values; nothing is bound or sent here. The caller must have checked the port's
// range, since it is narrowed to int, and must have redirected standard output if the lines are to
// reach a log file.
WakeupListenerConfig listenerConfig(const cli::Context& ctx, const WakeupOptions& o,
                                    const std::string& slotName, int64_t port,
                                    std::string deliverySecret, LineSink diagnostics) {
  const RelayOptions& r = o.reg;
  WakeupListenerConfig cfg;
  cfg.slot = slotName;
  cfg.port = static_cast<int>(port);
  cfg.relayURL = r.relay;
  // --all has no field of its own: given alone it leaves issue 0 and an empty branch. The url may
  // still be empty at this point, in which case runListener fills it in once the port is bound.
  cfg.registration =
      events::AgentRegistration{.repo = r.repo, .issue = r.issue, .branch = r.branch, .url = r.url};
  cfg.refreshInterval = o.refreshInterval;
  cfg.eventFilter = parseEventFilter(o.events);
  cfg.deliverySecret = std::move(deliverySecret);
  cfg.diagnostics = std::move(diagnostics);
  cfg.transport = ctx.transport;
  // The sink is given the descriptor number, and LogRedirect changes what that number refers to.
  // WAKEUP lines therefore go to the log file when one was opened.
  cfg.wakeupOut = fdWakeupSink(STDOUT_FILENO);
  cfg.matrix = slotMatrix(slotName, o);
  return cfg;
}

// Binds, registers, then serves until a signal; the registration is withdrawn however serving
// ends.
Status runListener(WakeupListener& listener, sys::StopSignals& signals, const WakeupOptions& o,
                   const std::string& lanIP, bool withSecret, const std::string& filterText,
                   const LineSink& diagnostics) {
  // Bound before registering: a port in use ends the start with nothing left at the relay.
  auto bound = listener.listen();
  if (!bound) return fail(bound.error());
  if (o.reg.url.empty()) {
    // Built from the port that listen() reports rather than the one requested, and set before
    // registering, because the relay has to be given an address that can be reached. A --url from
    // the user is left untouched.
    listener.setCallbackURL(fmt::format("http://{}:{}/wakeup", lanIP, *bound));
  }
  if (auto st = listener.registerWithRelay(); !st) {
    return fail(wrap("registering with relay", st.error()));
  }
  if (!o.events.empty()) diagnostics(fmt::format("event filter: {}\n", filterText));
  diagnostics(!withSecret
                  ? "no delivery secret: /wakeup is unauthenticated, /pending is open to every "
                    "local user and /healthz proves nothing\n"
                  : "/wakeup and /pending take only requests signed with the delivery secret; "
                    "/healthz proves the secret to a challenge\n");

  // Registered: from here on a signal stops the listener, which deregisters.
  if (auto st = signals.serving([&listener] { listener.shutdown(); }); !st) return st;
  // A failed start does not return at once: the relay already holds the registration, so the code
  // goes through shutdown() and wait() as it would after a signal.
  Status started = listener.start();
  if (!started) listener.shutdown();
  Status waited = listener.wait();  // deregisters
  // The signal's task may still be inside shutdown(): it ends before the listener does.
  signals.end();
  // If starting failed, that error is reported rather than whatever wait() returned, since it came
  // first.
  return started ? waited : started;
}

Status wakeupRun(const cli::Context& ctx, const WakeupOptions& o) {
  const RelayOptions& r = o.reg;
  if (r.issue == 0 && r.branch.empty() && !r.all) {
    return fail(errorf("one of --issue, --branch, or --all is required"));
  }
  // Blocked before any task starts, so that every task inherits the mask; until the listener
  // has registered, a signal ends the process at once.
  sys::StopSignals signals;
  if (auto st = signals.begin(); !st) return st;
  // A WAKEUP line beyond the file size limit must fail its write (and its request) rather than
  // end the listener.
  ::signal(SIGXFSZ, SIG_IGN);

  // Diagnostics come from the request, refresh, Matrix and signal tasks: one line at a time,
  // each with the time in front as the relay's and the dispatcher's lines have it.
  auto errMu = std::make_shared<std::mutex>();
  auto logger = std::make_shared<log::Logger>([errMu, &err = ctx.stderr_()](std::string_view l) {
    std::lock_guard lock(*errMu);
    err << l;
    err.flush();
  });
  LineSink diagnostics = [logger](std::string_view line) { logger->print(line); };
  diagnostics(fmt::format("starting varno {}\n", cli::versionText()));
  if (auto st = net::allowMetricsFrom(o.metricsFrom); !st) return st;

  auto [slotName, port] = slotAndPort(o);
  LogRedirect redirect;
  std::string logFile;
  if (auto st = openLogFile(o, slotName, diagnostics, redirect, logFile); !st) return st;

  // The host of the callback URL (the LAN address, or the one --listen names) is found before
  // anything is bound; the port goes in once it is.
  const std::string listenAddress = slot::listenAddress(o.listen);
  std::string lanIP;
  if (r.url.empty()) {
    auto ip = slot::selfHost(listenAddress, [] { return slot::lanIP(); });
    if (!ip) return fail(wrap("auto-detecting LAN IP", ip.error()));
    lanIP = *ip;
  }

  if (port < 0 || port > 65535) {
    return fail(errorf("listen tcp: address {}: invalid port", port));
  }
  auto deliverySecret = webhooks::loadSecret(o.deliverySecretFile, webhooks::kDeliverySecretEnv);
  if (!deliverySecret) return fail(wrap("delivery secret", deliverySecret.error()));

  // The operator's browser may be on this machine: only the listener's own names are answered
  // (DNS rebinding), and no other site's page is.
  // A name given to --listen is one the role is reached by, and names it in its URL.
  std::vector<std::string> ownURLs = {r.url};
  if (listenAddress.find(':') == std::string::npos) ownURLs.push_back("http://" + listenAddress);
  auto site = net::hostRules(ownURLs, o.allowHosts);
  if (!site) return fail(site.error());
  if (o.maxConnsPerPeer <= 0) return fail(errorf("--max-conns-per-peer must be positive"));

  auto cfg = listenerConfig(ctx, o, slotName, port, *deliverySecret, diagnostics);
  cfg.host = listenAddress;
  // The delivery ids acted on live beside the WAKEUP log, so that a restarted listener does not
  // write a line again for a delivery it already announced.
  if (!logFile.empty()) cfg.idsFile = logFile + ".ids";
  cfg.http.maxConnectionsPerPeer = static_cast<size_t>(o.maxConnsPerPeer);
  cfg.http.site = std::move(*site);
  auto filterText = joinSet(cfg.eventFilter);
  WakeupListener listener(std::move(cfg));
  return runListener(listener, signals, o, lanIP, !deliverySecret->empty(), filterText,
                     diagnostics);
}

}  // namespace agent

void registerAgentCommands(cli::Command& root) {
  using namespace agent;
  auto& group = root.addCommand(
      {.use = "agent",
       .shortHelp = "Agent session utilities (relay registration, wakeup listener)"});

  {
    auto o = std::make_shared<WakeupOptions>();
    auto& cmd = group.addCommand(
        {.use = "wakeup",
         .shortHelp =
             "Start a local wakeup listener, register with the relay, and deregister on exit",
         .longHelp = kWakeupLong});
    addRelayFlags(cmd, o->reg);
    auto& f = cmd.flags();
    f.intVar(&o->port, "port", kDefaultListenerPort,
             "local port for the wakeup listener (default: auto-detected from worktree path)");
    f.stringVar(&o->listen, "listen", "",
                "address to listen on (default: all interfaces); without --url the relay is "
                "given this address");
    f.stringVar(&o->slot, "slot", "", "slot name (default: auto-detected from worktree path)")
        .completeWith(completeSlotName);
    f.stringVar(&o->logFile, "log-file", "",
                "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
    f.stringVar(&o->dispatcherURL, "dispatcher-url", std::string(kDefaultDispatcherURL),
                "dispatcher base URL for slot-free notification on exit");
    f.stringVar(&o->events, "events", "",
                "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                "dispatch,action_run")
        .completeWith(completeEventList);
    f.stringArrayVar(&o->allowSenders, "allow-sender", {},
                     "Matrix MXID allowed to wake this slot (repeatable; default: users of this "
                     "slot's own homeserver)");
    f.stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
                "file holding the secret that /wakeup posts must be signed with (or set "
                "VARNO_DELIVERY_SECRET)");
    f.stringArrayVar(
        &o->metricsFrom, "metrics-from", {},
        "Network (CIDR) allowed to read /metrics (repeatable; default: loopback only)");
    f.stringArrayVar(&o->allowHosts, "allow-host", {},
                     "host name this listener is also reached by, besides IP addresses, localhost, "
                     "this machine's name and the hosts of --url and --listen (repeatable); other "
                     "names are answered 421");
    f.intVar(&o->maxConnsPerPeer, "max-conns-per-peer", o->maxConnsPerPeer,
             "open connections one address may hold; more from it are closed at once");
    cmd.setRun([o](cli::Command& c, const cli::Args&) {
      o->portSet = c.flagChanged("port");
      o->slotSet = c.flagChanged("slot");
      o->logFileSet = c.flagChanged("log-file");
      return wakeupRun(c.ctx(), *o);
    });
  }

  {
    auto o = std::make_shared<RelayOptions>();
    auto& cmd = group.addCommand(
        {.use = "register", .shortHelp = "Register a wakeup URL with the relay (one-shot)"});
    addRelayFlags(cmd, *o);
    cmd.setRun([o](cli::Command& c, const cli::Args&) { return registerRun(c.ctx(), *o); });
  }

  {
    auto o = std::make_shared<RelayOptions>();
    auto& cmd = group.addCommand(
        {.use = "deregister", .shortHelp = "Deregister a wakeup URL from the relay (one-shot)"});
    addRelayFlags(cmd, *o);
    cmd.setRun([o](cli::Command& c, const cli::Args&) { return deregisterRun(c.ctx(), *o); });
  }

  {
    auto& cmd = group.addCommand(
        {.use = "slot-info",
         .shortHelp = "Print the slot name and wakeup listener port for the current worktree",
         .longHelp = kSlotInfoLong});
    auto json = cli::addJsonFlags(cmd, kSlotInfoFields);
    cmd.setRun([json](cli::Command& c, const cli::Args&) { return slotInfoRun(c.ctx(), json); });
  }

  {
    auto o = std::make_shared<PendingOptions>();
    auto& cmd = group.addCommand(
        {.use = "pending",
         .shortHelp = "Print the events this slot's wakeup listener kept for the session",
         .longHelp = kPendingLong});
    cmd.flags().intVar(&o->port, "port", kDefaultListenerPort,
                       "port of the wakeup listener (default: auto-detected from worktree path)");
    cmd.flags().stringVar(&o->deliverySecretFile, "delivery-secret-file", "",
                          "file holding the secret the request is signed with (or set "
                          "VARNO_DELIVERY_SECRET)");
    o->json = cli::addJsonFlags(cmd, kPendingFields);
    cmd.setRun([o](cli::Command& c, const cli::Args&) {
      o->portSet = c.flagChanged("port");
      return pendingRun(c.ctx(), *o);
    });
  }

  {
    auto o = std::make_shared<DispatcherOptions>();
    auto& cmd = group.addCommand(
        {.use = "done",
         .shortHelp = "Signal the dispatcher that this slot has finished its assigned work",
         .longHelp = kDoneLong});
    addDispatcherFlags(cmd, *o);
    cmd.setRun([o](cli::Command& c, const cli::Args&) { return doneRun(c.ctx(), *o); });
  }

  {
    auto o = std::make_shared<DispatcherOptions>();
    auto& cmd = group.addCommand({.use = "opened-pr <pr>",
                                  .shortHelp = "Tell the dispatcher which PR this slot just opened",
                                  .longHelp = kOpenedPRLong,
                                  .args = cli::exactArgs(1)});
    addDispatcherFlags(cmd, *o);
    cmd.setRun(
        [o](cli::Command& c, const cli::Args& args) { return openedPRRun(c.ctx(), *o, args[0]); });
  }
}

}  // namespace varno
