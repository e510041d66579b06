// The metrics registry: what it writes must parse as Prometheus text, label values from outside
// stay bounded and escaped, and only the allowed callers read it.
#include "net/metrics.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/prometheus.hpp"

namespace varno::net {
namespace {

using testing::parsePrometheus;

// Writes awkward values through the registry and reads them back with a separate parser, so
// escaping is checked by a round trip as well as by the literal help line.
TEST(MetricsTest, CountersGaugesAndHistogramsParse) {
  Metrics m;
  m.declare("t_events_total", Metrics::Type::kCounter, "Events\\handled\nby kind.", {"kind"});
  m.declare("t_queue", Metrics::Type::kGauge, "Queue length.");
  m.declare("t_seconds", Metrics::Type::kHistogram, "Latency.", {}, {0.01, 0.1, 1});
  m.add("t_events_total", {"issue_comment"});
  m.add("t_events_total", {"issue_comment"}, 2);
  m.add("t_events_total", {"a \"quoted\\\" kind\nwith a line break"});
  m.add("t_events_total", {"two", "labels"});  // wrong arity: ignored
  m.add("t_unknown_total", {});                // undeclared: ignored
  m.set("t_queue", {}, 4);
  // Buckets are cumulative: 0.005 falls under 0.01, both 0.05 values under 0.1, and 5.0 only under
  // +Inf. That gives 1, 3, 3 and 4, with a sum of 5.105.
  for (double v : {0.005, 0.05, 0.05, 5.0}) m.observe("t_seconds", {}, v);

  auto text = m.render();
  auto e = parsePrometheus(text);
  ASSERT_EQ(e.error, "") << text;
  EXPECT_EQ(e.types["t_events_total"], "counter");
  EXPECT_EQ(e.types["t_seconds"], "histogram");
  EXPECT_EQ(e.value("t_events_total", {{"kind", "issue_comment"}}), 3);
  EXPECT_EQ(e.value("t_events_total", {{"kind", "a \"quoted\\\" kind\nwith a line break"}}), 1);
  EXPECT_EQ(e.value("t_queue"), 4);
  EXPECT_EQ(e.value("t_seconds_bucket", {{"le", "0.01"}}), 1);
  EXPECT_EQ(e.value("t_seconds_bucket", {{"le", "1"}}), 3);
  EXPECT_EQ(e.value("t_seconds_bucket", {{"le", "+Inf"}}), 4);
  EXPECT_EQ(e.value("t_seconds_count"), 4);
  EXPECT_DOUBLE_EQ(*e.value("t_seconds_sum"), 5.105);
  // In help text a backslash is doubled and a line break becomes a backslash and "n", which keeps
  // the comment on one line.
  EXPECT_NE(text.find("# HELP t_events_total Events\\\\handled\\nby kind.\n"), std::string::npos);
  EXPECT_EQ(m.value("t_events_total", {"issue_comment"}), 3);
}

TEST(MetricsTest, LabelSetsFromOutsideAreBounded) {
  Metrics m;
  // The last argument caps the family at 4 series, and the shared "other" series counts towards
  // it.
  m.declare("t_total", Metrics::Type::kCounter, "Per target.", {"target"}, {}, 4);
  for (int i = 0; i < 100; ++i) m.add("t_total", {"http://10.0.0." + std::to_string(i)});
  auto e = parsePrometheus(m.render());
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(e.samples.size(), 4u);
  // Nothing is lost: what found no place of its own is counted under "other".
  double sum = 0;
  for (const auto& s : e.samples) sum += s.value;
  EXPECT_EQ(sum, 100);
  // The first three targets take places of their own; the remaining 97 of the 100 share this one.
  EXPECT_EQ(e.value("t_total", {{"target", "other"}}), 97);
}

// A thread remembers the series it counted last: the memory must follow the registry, its
// label sets and what clear() drops.
TEST(MetricsTest, CountingTheSameSeriesAgainStaysExact) {
  // Builds registries with identical names and labels, so a series remembered from one would look
  // valid in the next.
  auto fresh = [] {
    auto m = std::make_unique<Metrics>();
    m->declare("t_total", Metrics::Type::kCounter, "Counted.", {"route", "code"});
    m->declare("t_gauge", Metrics::Type::kGauge, "Set.", {"route"});
    return m;
  };
  auto m = fresh();
  // The sequence repeats a series, changes one label at a time, and then returns to the first,
  // which must end at 2 + 1 = 3.
  m->add("t_total", {"/a", "200"});
  m->add("t_total", {"/a", "200"});
  m->add("t_total", {"/a", "404"});
  m->add("t_total", {"/b", "200"});
  m->add("t_total", {"/a", "200"});
  EXPECT_EQ(m->value("t_total", {"/a", "200"}), 3);
  EXPECT_EQ(m->value("t_total", {"/a", "404"}), 1);
  // Drops the series but not the declaration, so the next add is accepted and starts again from
  // zero.
  m->clear("t_total");
  m->add("t_total", {"/a", "200"});
  EXPECT_EQ(m->value("t_total", {"/a", "200"}), 1) << "counted into a series clear() dropped";
  m->add("t_gauge", {"/a"}, 5);  // another family with the same label values
  m->add("t_total", {"/a", "200"});
  EXPECT_EQ(m->value("t_gauge", {"/a"}), 5);
  EXPECT_EQ(m->value("t_total", {"/a", "200"}), 2);
  // A registry made after another is gone (perhaps at the same address) starts from nothing.
  m = fresh();
  // Would give more than 1, or touch freed memory, if the thread still used the series of the
  // destroyed registry.
  m->add("t_total", {"/a", "200"});
  EXPECT_EQ(m->value("t_total", {"/a", "200"}), 1);
}

TEST(MetricsTest, ProcessRegistryNamesBuildAndStart) {
  auto e = parsePrometheus(Metrics::process().render());
  ASSERT_EQ(e.error, "");
  // The value is in Unix seconds; a missing sample becomes 0 and fails the comparison as well.
  EXPECT_GT(e.value("process_start_time_seconds").value_or(0), 1.7e9);
  bool buildInfo = false;
  for (const auto& s : e.samples)
    buildInfo |= s.name == "varno_build_info" && s.labels.contains("commit") && s.value == 1;
  EXPECT_TRUE(buildInfo);
}

// Loopback peers may read with no network configured, while others need a matching entry. A bare
// address admits just that host, and an IPv4 peer written in IPv6-mapped form matches an IPv4
// network.
TEST(MetricsTest, OnlyLoopbackAndNamedNetworksRead) {
  // Made once, before any network is set: the handler has to follow the lists given to
  // allowMetricsFrom() later. The callback's text is appended after the registry's own output.
  auto handler = metricsHandler([] { return std::string("extra_gauge 1\n"); });
  auto call = [&](std::string addr, std::string method = "GET") {
    ServerRequest req{.method = std::move(method), .path = "/metrics"};
    req.remoteAddr = std::move(addr);
    ServerResponse resp;
    handler(req, resp);
    return resp;
  };
  struct Case {
    std::vector<std::string> networks;
    std::string peer;
    int status;
  } cases[] = {
      {{}, "127.0.0.1", 200},
      {{}, "::1", 200},
      {{}, "10.1.2.3", 403},
      {{"10.0.0.0/8"}, "10.1.2.3", 200},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", 200},
      {{"10.0.0.0/8"}, "192.168.1.1", 403},
      {{"192.168.1.7"}, "192.168.1.7", 200},
      {{"192.168.1.7"}, "192.168.1.8", 403},
      {{"fd00::/8"}, "fd12::1", 200},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(allowMetricsFrom(c.networks));
    EXPECT_EQ(call(c.peer).status, c.status) << c.peer;
  }
  // Sets an empty list again, so the calls below rely on loopback access alone.
  ASSERT_TRUE(allowMetricsFrom({}));
  auto ok = call("127.0.0.1");
  EXPECT_EQ(ok.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(ok.body.ends_with("extra_gauge 1\n"));
  // The method is checked even for a peer that may read.
  EXPECT_EQ(call("127.0.0.1", "POST").status, 405);
  // Prefixes may not exceed the address width, 32 bits for IPv4 and 128 for IPv6, and must be
  // numeric.
  for (const char* badNet : {"10.0.0.0/33", "not-an-address", "10.0.0.0/x", "::1/129"}) {
    EXPECT_FALSE(allowMetricsFrom({badNet})) << badNet;
  }
}

}  // namespace
}  // namespace varno::net
