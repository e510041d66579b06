/*
 * Serves the dispatcher's live status page, its recent events and its gauges. recordEvent counts
 * an event in the process metrics and appends it to a short list in memory, guarded by a mutex,
 * which /events answers as JSON. For two outcomes it also leaves a time stamp in thread-local
 * storage, which observeDispatchLatency, called afterwards on the same thread, turns into a
 * histogram sample. The page is constant HTML with the busy limit filled in; its script polls
 * /slots, /queue and /events and draws the tables in the browser. The gauges are computed from the
 * dispatcher's snapshots on request, so no other code has to keep them current.
 */
#include "dispatcher/status_page.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/time.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/metrics.hpp"

namespace varno::dispatcher {

namespace {

// Together with kMaxField this bounds the memory the list takes, however many events arrive or
// however long their titles are.
constexpr size_t kRecentEvents = 50;
// Outside text kept per event is cut here: the page shows a line, not a document.
constexpr size_t kMaxField = 300;

// Owns copies of its strings, so an entry does not depend on the event it was made from.
struct RecentEvent {
  timeutil::Time at;
  std::string kind, outcome, repo, title, user, slot;
  // Zero when the event has no issue; the page then shows the repository alone, or "-" when that
  // is empty too.
  int64_t issue = 0;
};

// Guards `recent`, which recordEvent writes and recentEventsAnswer reads. The thread-local stamp
// below needs no lock.
std::mutex recentMu;
// Oldest at the front. The list lives in this process only and starts empty after a restart.
std::deque<RecentEvent> recent;

// The time the last slot answered a dispatch on this task, for observeDispatchLatency.
thread_local std::optional<std::chrono::steady_clock::time_point> reachedSlot;

// Shortens text to at most kMaxField bytes plus an ellipsis, without splitting a UTF-8 character.
std::string cut(std::string_view s) {
  if (s.size() <= kMaxField) return std::string(s);
  // Reading s[n] is in range because s is longer than kMaxField here. If a three-byte character
  // starts at byte 299, s[300] is a continuation byte, n steps back to 299 and the whole character
  // is left out.
  size_t n = kMaxField;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters
  return fmt::format("{}…", s.substr(0, n));
}

// Builds its own Metrics object on each call, apart from the process-wide one that recordEvent
// adds to, so a slot that no longer exists leaves no old series behind.
std::string gauges(const Dispatcher& d) {
  net::Metrics m;
  m.declare("varno_slots", net::Metrics::Type::kGauge, "Slots by status.", {"status"});
  m.declare("varno_queue_length", net::Metrics::Type::kGauge, "Requests waiting for a free slot.");
  size_t free = 0, busy = 0;
  // Whatever is not free counts as busy, so the two gauges add up to the number of slots; the
  // page's summary line counts the same way.
  for (const auto& [name, s] : d.slotsSnapshot()) (s.status == kStatusFree ? free : busy)++;
  m.set("varno_slots", {"busy"}, static_cast<double>(busy));
  m.set("varno_slots", {"free"}, static_cast<double>(free));
  m.set("varno_queue_length", {}, static_cast<double>(d.queueSnapshot().size()));
  m.declare("varno_slot_busy_seconds", net::Metrics::Type::kGauge,
            "How long each slot has worked on its current request (0 when free).", {"slot"});
  // Read once, so that the slots' durations are all measured to the same moment.
  const auto now = timeutil::now();
  for (const auto& [name, s] : d.slotsSnapshot()) {
    // busyFor takes a Slot but reads only its status and assignedAt, so the other fields keep
    // their defaults. It gives zero for a slot that is not busy or has no assignment time, and
    // never a negative duration; 1500 ms becomes 1.5 in the gauge.
    Slot slot{.status = s.status == kStatusBusy ? SlotStatus::kBusy : SlotStatus::kFree,
              .assignedAt = s.assignedAt};
    m.set("varno_slot_busy_seconds", {name},
          std::chrono::duration<double>(busyFor(slot, now)).count());
  }
  return m.render();
}

void handlePage(const Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  // The caller is checked before the method, so one who is not allowed gets 403 whatever the
  // method.
  if (!net::metricsCallerAllowed(req)) return resp.text(403, "forbidden");
  if (req.method != "GET" && req.method != "HEAD") return resp.text(405, "method not allowed");
  resp.status = 200;
  resp.contentType = "text/html; charset=utf-8";
  // Nothing but this document's own script and style, and requests to this dispatcher.
  resp.headers.emplace_back("Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src "
                            "'unsafe-inline'; connect-src 'self'; img-src 'none'; base-uri "
                            "'none'; form-action 'none'; frame-ancestors 'none'");
  // Keeps the browser to the declared content type instead of guessing one from the body.
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The busy limit is written into the page, so a cached copy could show an outdated one.
  resp.headers.emplace_back("Cache-Control", "no-store");
  resp.body = statusPageHTML(d.busyWarn());
}

// Unlike the page, this route takes GET only: HEAD gets 405.
void handleEvents(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!net::metricsCallerAllowed(req)) return resp.text(403, "forbidden");
  if (req.method != "GET") return resp.text(405, "method not allowed");
  resp.json(200, recentEventsAnswer());
}

}  // namespace

void recordEvent(const events::WakeupEvent& evt, std::string_view outcome, std::string_view slot) {
  net::Metrics::process().add("varno_events_total", {evt.event, outcome});
  // These words must match the outcomes the decision code records; under another spelling the
  // latency histogram would silently get no samples. A later event on the same thread overwrites
  // the stamp.
  if (outcome == "dispatched" || outcome == "follow-up") {
    reachedSlot = std::chrono::steady_clock::now();
  }
  // Built before the lock is taken, so that cutting and copying the strings does not hold up other
  // threads.
  RecentEvent e{.at = timeutil::now(),
                .kind = cut(evt.event),
                .outcome = std::string(outcome),
                .repo = cut(evt.repo),
                .title = cut(evt.title),
                .user = cut(evt.user),
                .slot = std::string(slot),
                .issue = evt.issue};
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first and the old strings are freed after it.
  RecentEvent oldest;  // freed after the lock, which both I/O threads take for every event
  std::lock_guard lock(recentMu);
  recent.push_back(std::move(e));
  // One entry is added per call, so removing one is enough: the 51st event pushes out the first.
  if (recent.size() > kRecentEvents) {
    oldest = std::move(recent.front());
    recent.pop_front();
  }
}

// Must run on the thread that ran recordEvent, since the stamp is thread-local; without a stamp it
// does nothing.
void observeDispatchLatency(std::chrono::steady_clock::time_point arrived) {
  if (!reachedSlot) return;
  auto took = std::chrono::duration<double>(*reachedSlot - arrived).count();
  // Cleared so that the next request on this thread does not count the same stamp again.
  reachedSlot.reset();
  // A stamp left by earlier work on this thread can be older than this request: stamped at 10 s
  // with an arrival at 12 s gives -2, which is dropped.
  if (took >= 0) net::Metrics::process().observe("varno_webhook_to_slot_seconds", {}, took);
}

// Holds the lock until the text is encoded, so recordEvent waits meanwhile; the size limits above
// keep that short. The page's script reads these keys by name, so renaming one means changing the
// script too.
std::string recentEventsAnswer() {
  // Made an array from the start, so that an empty list is still answered as an array.
  json::Ordered out = json::Ordered::array();
  std::lock_guard lock(recentMu);
  for (const auto& e : recent) {
    json::Ordered o;
    o["at"] = timeutil::formatRFC3339(e.at);
    o["kind"] = e.kind;
    o["outcome"] = e.outcome;
    o["repo"] = e.repo;
    o["issue"] = e.issue;
    o["title"] = e.title;
    o["user"] = e.user;
    o["slot"] = e.slot;
    out.push_back(std::move(o));
  }
  return json::encode(out);
}

// The handlers capture `d` by reference, so the dispatcher must outlive the server's use of them.
void statusRoutes(Dispatcher& d, net::HttpServer& srv) {
  srv.handle("/", net::counted("/", [&d](const net::ServerRequest& req, net::ServerResponse& resp) {
               handlePage(d, req, resp);
             }));
  srv.handle("/events", net::counted("/events", handleEvents));
  srv.handle("/metrics", net::metricsHandler([&d] { return gauges(d); }));
}

// The script asks for its three answers together and redraws only when all have arrived; if one
// fails, the old tables stay and the state line shows the error. Elapsed times compare the
// server's time stamps with the browser's clock, and a negative result is shown as zero.
std::string statusPageHTML(std::chrono::milliseconds busyWarn) {
  // Every text from outside (slot names, repositories, titles, intents, users) reaches the page
  // through textContent, never as markup.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>varno dispatcher</title>
<style>
  :root { color-scheme: light dark; --muted: #777; --free: #1a7f37; --busy: #b35900; --bad: #c62828; }
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; }
  h1 { font-size: 1.3em; margin: 0 0 .2em; }
  h2 { font-size: 1.05em; margin: 1.4em 0 .4em; }
  #state { color: var(--muted); }
  #state.error { color: var(--bad); font-weight: bold; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: .25em .8em .25em 0; border-bottom: 1px solid #8884; vertical-align: top; }
  th { font-weight: 600; color: var(--muted); }
  td { overflow-wrap: anywhere; }
  td.empty { color: var(--muted); font-style: italic; }
  .status-free { color: var(--free); font-weight: 600; }
  .status-busy { color: var(--busy); font-weight: 600; }
  .outcome-refused { color: var(--bad); }
  .busy-long { color: var(--bad); font-weight: 600; }
</style>
</head>
<body data-busy-warn="@BUSY_WARN@">
<h1>varno dispatcher</h1>
<div><span id="summary">loading…</span> · <span id="state">connecting…</span></div>
<h2>Slots</h2>
<table>
  <thead><tr><th>Slot</th><th>Status</th><th>Working on</th><th>Since</th><th>Opened PR</th><th>Last check</th></tr></thead>
  <tbody id="slots"></tbody>
</table>
<h2>Queue</h2>
<table>
  <thead><tr><th>#</th><th>Repository</th><th>Issue</th><th>Title</th><th>Intent</th><th>Waiting since</th></tr></thead>
  <tbody id="queue"></tbody>
</table>
<h2>Last events</h2>
<table>
  <thead><tr><th>Time</th><th>Kind</th><th>Outcome</th><th>Repository</th><th>Title</th><th>User</th><th>Slot</th></tr></thead>
  <tbody id="events"></tbody>
</table>
<script>
"use strict";
const REFRESH_MS = 3000;
// Seconds a slot may be busy before it is marked; 0: never.
const BUSY_WARN = Number(document.body.dataset.busyWarn) || 0;
const $ = (id) => document.getElementById(id);

function elapsed(s) {
  const two = (n) => String(n).padStart(2, "0");
  if (s < 60) return s + "s";
  if (s < 3600) return Math.floor(s / 60) + "m";
  if (s < 86400) return Math.floor(s / 3600) + "h" + two(Math.floor(s % 3600 / 60)) + "m";
  return Math.floor(s / 86400) + "d" + two(Math.floor(s % 86400 / 3600)) + "h";
}

function seconds(at) {
  if (!at || at.startsWith("0001-01-01")) return null;
  const t = new Date(at);
  if (isNaN(t)) return null;
  return Math.max(0, Math.floor((Date.now() - t.getTime()) / 1000));
}

function since(at) {
  const s = seconds(at);
  if (s === null) return "-";
  return new Date(at).toLocaleTimeString() + " (for " + elapsed(s) + ")";
}

// A busy slot's since cell: in red, and saying so, once it has worked longer than BUSY_WARN.
function busySince(s) {
  const text = since(s.assigned_at);
  const busy = seconds(s.assigned_at);
  if (s.status !== "busy" || !BUSY_WARN || busy === null || busy <= BUSY_WARN) return text;
  return { text: text.replace(/\)$/, ", over " + elapsed(BUSY_WARN) + ")"), cls: "busy-long" };
}

function work(repo, issue) {
  if (!repo && !issue) return "-";
  return (repo || "") + (issue ? "#" + issue : "");
}

// rows: arrays of cells; a cell is text or {text, cls}.
function fill(id, rows, emptyText, columns) {
  const body = $(id);
  const out = [];
  if (rows.length === 0) {
    const tr = document.createElement("tr");
    const td = document.createElement("td");
    td.className = "empty";
    td.colSpan = columns;
    td.textContent = emptyText;
    tr.appendChild(td);
    out.push(tr);
  }
  for (const row of rows) {
    const tr = document.createElement("tr");
    for (const c of row) {
      const td = document.createElement("td");
      const isObj = c !== null && typeof c === "object";
      td.textContent = String(isObj ? c.text : c);
      if (isObj && c.cls) td.className = c.cls;
      tr.appendChild(td);
    }
    out.push(tr);
  }
  body.replaceChildren(...out);
}

async function get(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(path + " answered HTTP " + r.status);
  return r.json();
}

async function refresh() {
  try {
    const [table, queue, events] = await Promise.all([get("/slots"), get("/queue"), get("/events")]);
    const slots = table.slots || {};
    const names = Object.keys(slots).sort();
    let busy = 0;
    fill("slots", names.map((name) => {
      const s = slots[name];
      if (s.status !== "free") busy++;
      let what = work(s.assigned_repo, s.assigned_issue);
      if (what === "-" && s.status !== "free") what = "(Matrix request)";
      let check = "-";
      if (s.checked_at) {
        const t = new Date(s.checked_at);
        if (!isNaN(t)) check = (s.check_passed ? "passed " : "failed ") + t.toLocaleTimeString();
      }
      return [name, { text: s.status, cls: "status-" + s.status }, what, busySince(s),
              s.opened_pr ? "#" + s.opened_pr : "-", check];
    }), "no slots", 6);
    const waiting = Array.isArray(queue) ? queue : [];
    fill("queue", waiting.map((w, i) => {
      const e = w.evt || {};
      return [String(i + 1), e.repo || "-", e.issue ? "#" + e.issue : "-", e.title || "", w.intent || "",
              since(w.queued_at)];
    }), "empty", 6);
    const recent = Array.isArray(events) ? events.slice().reverse() : [];
    fill("events", recent.map((e) => [
      new Date(e.at).toLocaleTimeString(), e.kind || "", { text: e.outcome, cls: "outcome-" + e.outcome },
      work(e.repo, e.issue), e.title || "", e.user || "", e.slot || ""]), "none yet", 7);
    $("summary").textContent = busy + " of " + names.length + " slots busy, " + waiting.length + " queued";
    $("state").textContent = "updated " + new Date().toLocaleTimeString();
    $("state").className = "";
  } catch (err) {
    $("state").textContent = "cannot reach the dispatcher: " + err.message;
    $("state").className = "error";
  }
}

refresh();
setInterval(refresh, REFRESH_MS);
</script>
</body>
</html>
)html";
  // A copy per call, because the constant template must keep its mark for the next one.
  std::string page(kPage);
  constexpr std::string_view kMark = "@BUSY_WARN@";
  // The mark must stand in the template exactly as spelled here: if find missed it, replace would
  // throw std::out_of_range. The value is a plain integer and needs no HTML escaping. Fractions of
  // a second are dropped, so 90500 ms becomes 90, and a limit under one second becomes 0, which
  // the script takes as never.
  page.replace(page.find(kMark), kMark.size(),
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(busyWarn).count()));
  return page;
}

}  // namespace varno::dispatcher
