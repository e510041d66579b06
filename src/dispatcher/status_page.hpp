#pragma once
// What the dispatcher shows its operators beyond /slots and /queue: what became of the last
// events (for the status page and the events counter), its gauges for /metrics, and the routes
// that serve them: GET / (the live status page), GET /events and GET /metrics, all to loopback
// callers and the networks of --metrics-from only.
#include <chrono>
#include <string>
#include <string_view>

#include "events/events.hpp"
#include "net/http_server.hpp"

namespace varno::dispatcher {

class Dispatcher;

// One event's outcome ("dispatched", "queued", "follow-up", "stopped", "ignored", "refused"),
// counted in varno_events_total and kept among the last events; `slot` names the slot it went
// to, if any.
void recordEvent(const events::WakeupEvent& evt, std::string_view outcome,
                 std::string_view slot = {});
// After a /wakeup request's handling: when it reached a slot on this task, the time from the
// request's arrival to the slot's answer goes into the latency histogram.
void observeDispatchLatency(std::chrono::steady_clock::time_point arrived);

// The last events, oldest first, as the /events answer: a JSON array of
// {"at","kind","outcome","repo","issue","title","user","slot"}.
std::string recentEventsAnswer();

// The page itself: one HTML document with its style and script inline; slots busy longer than
// `busyWarn` are marked (zero: never).
std::string statusPageHTML(std::chrono::milliseconds busyWarn);

// Registers /, /events and /metrics on the dispatcher's server.
void statusRoutes(Dispatcher& d, net::HttpServer& srv);

}  // namespace varno::dispatcher
