/*
 * Keeps labelled counters, gauges and histograms in memory, writes them out as Prometheus text and
 * serves that text over HTTP to permitted callers. A family has to be declared before add, set or
 * observe can touch it: these look up the series for a set of label values, creating it on first
 * use, and do nothing for an unknown name or a wrong number of labels. Each registry guards its
 * families with its own mutex, while the list of permitted networks is shared by the process under
 * a separate one. The wrappers at the end put a route's handler inside another that adds its
 * answers to the request counter.
 */
#include "net/metrics.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "varno_version.hpp"

namespace varno::net {

namespace {

// Numbers as Prometheus writes them: integers without a fraction, the rest in shortest form.
std::string number(double v) {
  // NaN and the infinities go first because Prometheus spells them its own way and the integer
  // cast below is undefined for them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double is exact and fits int64_t, so 3.0 comes out as "3"; 0.25 and larger
  // magnitudes go to the general form.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Label values: backslash, double quote and line feed escaped; help text: backslash and line
// feed. Other bytes pass as they are (the format is UTF-8).
std::string escaped(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives {route="/x",code="200"}, or an empty string without braces when there are no labels at
// all. `values` must be at least as long as `names`. The extra pair carries a bucket's "le" bound
// and is written unescaped, which its numeric text allows.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", names[i], escaped(values[i], true));
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  if (!out.empty()) out += "}";
  return out;
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ---- callers --------------------------------------------------------------------------------

struct Network {
  std::array<uint8_t, 16> addr{};
  int prefix = 0;
};

// IPv4 in its IPv4-mapped IPv6 form, so one comparison serves both.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool contains(const Network& n, const std::array<uint8_t, 16>& ip) {
  for (int bit = 0; bit < n.prefix; ++bit) {
    int byte = bit / 8;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((n.addr[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

// Guards `callers`, which allowMetricsFrom replaces as a whole and metricsCallerAllowed reads for
// each request that isn't from loopback.
std::mutex callersMu;
std::vector<Network> callers;  // besides loopback

}  // namespace

namespace {
// Every registry, and every clear(), gets a number of its own: a series found before is known
// to be still there when the number is the same.
std::atomic<uint64_t> nextEpoch{1};
}  // namespace

Metrics::Metrics() : epoch_(nextEpoch++) {}

Metrics& Metrics::process() {
  // Declarations go through `r`, not process(): the static is still being initialised here, and
  // entering its initialisation again from the same thread is undefined.
  static Metrics* m = [] {
    auto* r = new Metrics();  // lives as long as the process: request tasks may outlive main
    r->declare("varno_http_requests_total", Type::kCounter,
               "HTTP requests answered, by route and status code.", {"route", "code"});
    r->declare("varno_events_total", Type::kCounter,
               "Events handled, by kind and what became of them.", {"kind", "outcome"});
    r->declare("varno_reconciled_total", Type::kCounter,
               "The dispatcher's passes over the forge: comments read, acted on and skipped, "
               "closed pull requests that stopped their slot, failed passes.",
               {"kind"});
    r->declare("varno_webhook_to_slot_seconds", Type::kHistogram,
               "Time from an event's arrival to the slot's answer to its dispatch.", {},
               latencyBuckets());
    r->declare("varno_deliveries_total", Type::kCounter,
               "Deliveries that reached their target, by target.", {"target"});
    r->declare("varno_delivery_retries_total", Type::kCounter,
               "Delivery attempts that failed and were tried again, by target.", {"target"});
    r->declare("varno_delivery_drops_total", Type::kCounter,
               "Deliveries given up after their last attempt or refused for want of room, by "
               "target.",
               {"target"});
    r->declare("process_start_time_seconds", Type::kGauge,
               "Start time of the process since the Unix epoch in seconds.");
    r->declare("varno_build_info", Type::kGauge,
               "The version, commit and build type of the running program (always 1).",
               {"version", "commit", "build_type"});
    r->set("process_start_time_seconds", {}, unixSeconds(std::chrono::system_clock::now()));
    // The information is in the label values; the number is a constant 1, so the series can be
    // joined with others in a query.
    r->set("varno_build_info",
           {build_version::kVersion, build_version::kDescribe, build_version::kBuildType}, 1);
    return r;
  }();
  return *m;
}

// The first declaration of a name wins: a second one changes nothing, even with another type,
// labels or buckets. The bucket bounds must be in ascending order, since observe stops at the
// first one that is large enough and render adds the counts up in that order.
void Metrics::declare(std::string name, Type type, std::string help,
                      std::vector<std::string> labels, std::vector<double> buckets,
                      size_t maxSeries) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_)
    if (f.name == name) return;
  families_.push_back(Family{.name = std::move(name),
                             .type = type,
                             .help = std::move(help),
                             .labels = std::move(labels),
                             .buckets = std::move(buckets),
                             .maxSeries = std::max<size_t>(maxSeries, 1)});
}

// The caller must hold mu_, and `family` is set only when a series is returned. With maxSeries 3,
// the first two label sets get series of their own; the third and all later new ones share the
// series whose labels are all "other". A family without labels has just one series and is exempt.
Metrics::Series* Metrics::find(std::string_view name,
                               std::initializer_list<std::string_view> labels, Family** family) {
  for (auto& f : families_) {
    if (f.name != name) continue;
    if (labels.size() != f.labels.size()) return nullptr;
    auto it = f.series.find(labels);
    if (it == f.series.end()) {
      std::vector<std::string> key(labels.begin(), labels.end());
      // The last free place is kept for "other", so the total stays counted.
      if (f.series.size() + 1 >= f.maxSeries && !f.labels.empty()) {
        key.assign(f.labels.size(), "other");
        it = f.series.find(key);
      }
      if (it == f.series.end()) it = f.series.emplace(std::move(key), Series{}).first;
      // One count for each bound and a last one for values above them all. This has to happen
      // before observe or render indexes into `counts`.
      if (f.type == Type::kHistogram && it->second.counts.empty()) {
        it->second.counts.assign(f.buckets.size() + 1, 0);
      }
    }
    *family = &f;
    return &it->second;
  }
  return nullptr;
}

void Metrics::add(std::string_view name, std::initializer_list<std::string_view> labels, double v) {
  // A thread mostly counts the same series again (a role's requests): the last one it counted
  // is remembered, which spares the search through the family's label sets.
  struct Last {
    // Numbers are handed out from 1, so 0 matches no registry and a thread's first call goes
    // through find.
    uint64_t epoch = 0;
    std::string name;
    std::vector<std::string> labels;
    Series* series = nullptr;
  };
  static thread_local Last last;
  // Taken before the remembered series is even checked, because clear() changes epoch_ and removes
  // series under this mutex.
  std::lock_guard lock(mu_);
  if (last.epoch == epoch_ && last.name == name &&
      std::equal(last.labels.begin(), last.labels.end(), labels.begin(), labels.end())) {
    last.series->value += v;
    return;
  }
  Family* f = nullptr;
  auto* s = find(name, labels, &f);
  if (!s || f->type == Type::kHistogram) return;
  s->value += v;
  last.epoch = epoch_;
  last.name.assign(name);
  last.labels.assign(labels.begin(), labels.end());
  // This pointer is used again after the lock has been released, so a family's series must stay
  // where they are in memory while others are added. Labels that were folded into "other" are
  // remembered as the caller gave them, with the shared series behind them.
  last.series = s;
}

void Metrics::set(std::string_view name, std::initializer_list<std::string_view> labels, double v) {
  std::lock_guard lock(mu_);
  Family* f = nullptr;
  if (auto* s = find(name, labels, &f); s && f->type == Type::kGauge) s->value = v;
}

void Metrics::observe(std::string_view name, std::initializer_list<std::string_view> labels,
                      double v) {
  std::lock_guard lock(mu_);
  Family* f = nullptr;
  auto* s = find(name, labels, &f);
  if (!s || f->type != Type::kHistogram) return;
  // A bound belongs to its bucket. With latencyBuckets, 0.003 passes 0.001 and 0.0025 and stops at
  // 0.005, index 2; 12 passes all thirteen bounds and lands in the extra last count.
  size_t i = 0;
  while (i < f->buckets.size() && v > f->buckets[i]) ++i;
  ++s->counts[i];
  ++s->count;
  // For a histogram `value` holds the sum of the observations, which render writes as _sum.
  s->value += v;
}

void Metrics::clear(std::string_view name) {
  std::lock_guard lock(mu_);
  // Drawn from the shared counter, since adding one to epoch_ could give a number that another
  // registry already has. The family's declaration stays, so later calls build its series anew.
  epoch_ = nextEpoch++;  // series found before may be gone
  for (auto& f : families_)
    if (f.name == name) f.series.clear();
}

// For a histogram this is the number of observations, not their sum. An unknown name or label set
// gives 0 and, unlike the writing calls, creates no series.
double Metrics::value(std::string_view name, std::initializer_list<std::string_view> labels) const {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f.name != name) continue;
    auto it = f.series.find(labels);
    if (it == f.series.end()) return 0;
    return f.type == Type::kHistogram ? static_cast<double>(it->second.count) : it->second.value;
  }
  return 0;
}

std::string Metrics::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    // Indexed by the enum's value, so the order must follow that of Type.
    static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escaped(f.help, false), f.name,
                       kTypes[static_cast<int>(f.type)]);
    for (const auto& [key, s] : f.series) {
      if (f.type != Type::kHistogram) {
        out += fmt::format("{}{} {}\n", f.name, labelText(f.labels, key), number(s.value));
        continue;
      }
      // Counts are stored per bucket but the format wants running totals: stored 2, 0, 3 are
      // written as 2, 2, 5, and the +Inf line equals _count.
      uint64_t cumulative = 0;
      for (size_t i = 0; i <= f.buckets.size(); ++i) {
        cumulative += s.counts[i];
        std::string le = i < f.buckets.size() ? number(f.buckets[i]) : "+Inf";
        out +=
            fmt::format("{}_bucket{} {}\n", f.name, labelText(f.labels, key, "le", le), cumulative);
      }
      out += fmt::format("{}_sum{} {}\n", f.name, labelText(f.labels, key), number(s.value));
      out += fmt::format("{}_count{} {}\n", f.name, labelText(f.labels, key), s.count);
    }
  }
  return out;
}

std::vector<double> latencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// Replaces the whole list, and only once every entry has parsed: one bad entry returns an error
// and leaves the earlier networks in force. An empty list leaves loopback alone.
Status allowMetricsFrom(const std::vector<std::string>& networks) {
  std::vector<Network> parsed;
  for (const auto& cidr : networks) {
    std::string_view value = cidr;
    auto slash = value.find('/');
    auto ip = parseIP(value.substr(0, slash));
    if (!ip) {
      return fail(
          errorf("invalid --metrics-from {}: not an IP address or network", text::quote(cidr)));
    }
    bool v4 = value.substr(0, slash).find(':') == std::string_view::npos;
    int prefix = 128;
    if (slash != std::string_view::npos) {
      auto n = text::parseDecimal(value.substr(slash + 1));
      if (!n || *n < 0 || *n > (v4 ? 32 : 128)) {
        return fail(errorf("invalid --metrics-from {}: bad prefix length", text::quote(cidr)));
      }
      prefix = static_cast<int>(*n) + (v4 ? 96 : 0);
    }
    parsed.push_back(Network{*ip, prefix});
  }
  std::lock_guard lock(callersMu);
  callers = std::move(parsed);
  return ok();
}

bool metricsCallerAllowed(const ServerRequest& req) {
  if (req.fromLoopback()) return true;
  auto ip = parseIP(req.remoteAddr);
  // An address that can't be parsed is refused, whatever the list holds.
  if (!ip) return false;
  std::lock_guard lock(callersMu);
  for (const auto& n : callers)
    if (contains(n, *ip)) return true;
  return false;
}

Handler metricsHandler(std::function<std::string()> extra) {
  Metrics::process();  // the start time is taken no later than the route exists
  return [extra = std::move(extra)](const ServerRequest& req, ServerResponse& resp) {
    if (!metricsCallerAllowed(req)) return resp.text(403, "forbidden");
    if (req.method != "GET" && req.method != "HEAD") return resp.text(405, "method not allowed");
    resp.status = 200;
    resp.contentType = "text/plain; version=0.0.4; charset=utf-8";
    resp.body = Metrics::process().render();
    // Runs after render has released the registry's mutex, so `extra` may itself use the registry.
    // Its text is appended as it is and must already be in the exposition format.
    if (extra) resp.body += extra();
  };
}

namespace {

void countAnswer(const std::string& route, int status) {
  Metrics::process().add("varno_http_requests_total", {route, std::to_string(status)});
}

}  // namespace

Handler counted(std::string route, Handler h) {
  return
      [route = std::move(route), h = std::move(h)](const ServerRequest& req, ServerResponse& resp) {
        // The status is read only after the handler has set it; a handler that throws leaves the
        // request uncounted.
        h(req, resp);
        countAnswer(route, resp.status);
      };
}

std::function<bool(ServerRequest&, ServerResponse&)> countedInline(
    std::string route, std::function<bool(ServerRequest&, ServerResponse&)> answer) {
  return [route = std::move(route), answer = std::move(answer)](ServerRequest& req,
                                                                ServerResponse& resp) {
    // On false nothing is counted and the caller gets the same false, as no answer was made here.
    if (!answer(req, resp)) return false;
    countAnswer(route, resp.status);
    return true;
  };
}

std::function<bool(ServerRequest&, ServerResponse&, LaterAnswer&)> countedLater(
    std::string route, std::function<bool(ServerRequest&, ServerResponse&, LaterAnswer&)> answer) {
  return [route = std::move(route), answer = std::move(answer)](
             ServerRequest& req, ServerResponse& resp, LaterAnswer& later) {
    // Set before `answer` gets hold of `later`, and with its own copy of the route, so the
    // callback doesn't depend on this wrapper still existing when it runs.
    later.onSend([route](const ServerResponse& out) { countAnswer(route, out.status); });
    if (!answer(req, resp, later)) return false;
    // Kept: counted when it leaves. Answered now: counted here.
    if (later) countAnswer(route, resp.status);
    return true;
  };
}

}  // namespace varno::net
