#pragma once
// Metrics in the Prometheus text format (version 0.0.4): counters, gauges and histograms with
// labels, kept by one registry per process and served on each role's `/metrics`.
//
// Label values can come from outside (an event type, a delivery target), so every family keeps
// at most a bounded number of label sets: once full, new label sets are counted under the value
// "other" for every label. The roles' rates are small (events, not packets), so one lock over
// the registry costs nothing worth sharding.
//
//   net::Metrics::process().add("varno_events_total", {"issue_comment", "dispatched"});
//   srv.handle("/metrics", net::metricsHandler());
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_server.hpp"

namespace varno::net {

class Metrics {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  static constexpr size_t kDefaultMaxSeries = 64;

  Metrics();
  // The registry of this process, with the families every role reports declared.
  static Metrics& process();

  // Declares a family (again: no change). Histograms take their bucket bounds, ascending.
  void declare(std::string name, Type type, std::string help, std::vector<std::string> labels = {},
               std::vector<double> buckets = {}, size_t maxSeries = kDefaultMaxSeries);
  // A counter grows by v; a gauge is set to v; a histogram observes v. Label values are given in
  // the order the family declared its labels; an undeclared family or a wrong number of values
  // is ignored (metrics never fail the work they count).
  void add(std::string_view name, std::initializer_list<std::string_view> labels = {},
           double v = 1);
  void set(std::string_view name, std::initializer_list<std::string_view> labels, double v);
  void observe(std::string_view name, std::initializer_list<std::string_view> labels, double v);
  // Drops every series of a gauge, before it is set anew from a snapshot.
  void clear(std::string_view name);

  // A series' value (a histogram's count); 0 when it does not exist. For tests and callers that
  // print a summary.
  double value(std::string_view name, std::initializer_list<std::string_view> labels = {}) const;

  // Every family in the text format, in declaration order.
  std::string render() const;

 private:
  struct Series {
    double value = 0;              // counter, gauge, histogram sum
    std::vector<uint64_t> counts;  // histogram: per bucket (not cumulative), then +Inf
    uint64_t count = 0;
  };
  // Orders label sets, and compares a stored one with a caller's values without copying them:
  // counting a request allocates nothing.
  struct LabelsLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  struct Family {
    std::string name;
    Type type = Type::kCounter;
    std::string help;
    std::vector<std::string> labels;
    std::vector<double> buckets;
    size_t maxSeries = kDefaultMaxSeries;
    std::map<std::vector<std::string>, Series, LabelsLess> series;
  };
  Series* find(std::string_view name, std::initializer_list<std::string_view> labels,
               Family** family);

  mutable std::mutex mu_;
  std::vector<Family> families_;
  uint64_t epoch_;  // changes when series may have gone (see add())
};

// Bounds of webhook-to-slot latency, in seconds.
std::vector<double> latencyBuckets();

// Who may read `/metrics` and the status page: loopback callers, and those in the networks
// given here (CIDR, "10.0.0.0/8", "fd00::/8", or one address). Set once at start-up from a
// role's --metrics-from flag; an invalid network is an error and changes nothing.
Status allowMetricsFrom(const std::vector<std::string>& networks);
bool metricsCallerAllowed(const ServerRequest& req);

// GET (or HEAD) /metrics for allowed callers: the process registry, then what `extra` renders
// (a role's gauges taken from its snapshot at the time of the request). Others get 403.
Handler metricsHandler(std::function<std::string()> extra = {});

// Counts the handler's answers in varno_http_requests_total under `route`.
Handler counted(std::string route, Handler h);
// The same for a route's answers on the I/O thread (those it gives; the rest reach its handler).
std::function<bool(ServerRequest&, ServerResponse&)> countedInline(
    std::string route, std::function<bool(ServerRequest&, ServerResponse&)> answer);

// The same for a route's answers given later: counted as they leave.
std::function<bool(ServerRequest&, ServerResponse&, LaterAnswer&)> countedLater(
    std::string route, std::function<bool(ServerRequest&, ServerResponse&, LaterAnswer&)> answer);

// A role's route: its member function `h` on `self`, counted under `path`, and so are the
// answers its options give on the I/O thread.
template <class Role>
void serveCounted(HttpServer& srv, const std::string& path, Role* self,
                  void (Role::*h)(const ServerRequest&, ServerResponse&),
                  RouteOptions options = {}) {
  if (options.answerInline) {
    options.answerInline = countedInline(path, std::move(options.answerInline));
  }
  if (options.answerLater) options.answerLater = countedLater(path, std::move(options.answerLater));
  srv.handle(path,
             counted(path, [self, h](const ServerRequest& req,
                                     ServerResponse& resp) { (self->*h)(req, resp); }),
             std::move(options));
}

}  // namespace varno::net
