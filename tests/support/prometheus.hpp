#pragma once
// A strict reader of the Prometheus text format (0.0.4), for tests of /metrics: every line is a
// HELP or TYPE comment or a sample of a family whose TYPE came first; label values are unescaped;
// a histogram's buckets must grow and end in +Inf equal to its _count.
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace varno::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram, ...
  std::vector<PromSample> samples;
  std::string error;  // empty when the text parsed

  // The value of the sample with this name and exactly these labels; nullopt when absent.
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    // Whole label maps are compared, so label order in the text does not matter but a subset of
    // the labels does not match. The first match wins.
    for (const auto& s : samples)
      if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
  }
};

inline Exposition parsePrometheus(const std::string& text) {
  Exposition e;
  auto bad = [&](size_t line, const std::string& why) {
    e.error = "line " + std::to_string(line) + ": " + why;
    return e;
  };
  // This also guarantees that the search for a line's end below succeeds. Empty text passes and
  // gives no samples.
  if (!text.empty() && text.back() != '\n') return bad(0, "no final line break");
  static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex kName(R"([a-zA-Z_:][a-zA-Z0-9_:]*)");
  static const std::regex kLabelName(R"([a-zA-Z_][a-zA-Z0-9_]*)");
  size_t lineNo = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    std::smatch m;
    if (line[0] == '#') {
      // The space after the family name is required even when the help text is empty. HELP lines
      // are checked for form but not kept.
      if (!std::regex_match(line, m, kComment)) return bad(lineNo, "bad comment: " + line);
      if (m[1] == "TYPE") {
        static const std::regex kTypes("counter|gauge|histogram|summary|untyped");
        if (!std::regex_match(m[3].str(), kTypes)) return bad(lineNo, "bad type: " + line);
        if (e.types.contains(m[2])) return bad(lineNo, "second TYPE for " + m[2].str());
        e.types[m[2]] = m[3];
      }
      continue;
    }
    PromSample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!std::regex_match(s.name, kName)) return bad(lineNo, "bad metric name: " + line);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        // With a{b="c"} 1, i is 2 and eq is 3, so the name is "b". The value starts at 5, j stops
        // on the closing quote at 6, and i moves to the brace at 7.
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          return bad(lineNo, "bad label: " + line);
        }
        std::string name = line.substr(i, eq - i);
        if (!std::regex_match(name, kLabelName)) return bad(lineNo, "bad label name: " + line);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] != '\\') {
            value += line[j];
            continue;
          }
          // Steps onto the escaped character, and the loop's own increment then passes it, so an
          // escaped quote does not end the value.
          if (++j >= line.size()) return bad(lineNo, "cut escape: " + line);
          if (line[j] == 'n') {
            value += '\n';
          } else if (line[j] == '\\' || line[j] == '"') {
            value += line[j];
          } else {
            return bad(lineNo, "bad escape: " + line);
          }
        }
        if (j >= line.size()) return bad(lineNo, "unterminated label value: " + line);
        if (s.labels.contains(name)) return bad(lineNo, "repeated label: " + line);
        s.labels[name] = value;
        i = j + 1;
        // The comma is skipped when present, so one just before the closing brace is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return bad(lineNo, "unterminated labels: " + line);
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return bad(lineNo, "no value: " + line);
    // Everything after the single space must be the number; a second space or a trailing timestamp
    // fails the pattern below.
    std::string value = line.substr(i + 1);
    if (value == "+Inf") {
      s.value = INFINITY;
    } else if (value == "-Inf") {
      s.value = -INFINITY;
    } else if (value == "NaN") {
      s.value = NAN;
    } else {
      static const std::regex kNumber(R"(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
      if (!std::regex_match(value, kNumber)) return bad(lineNo, "bad value: " + line);
      s.value = std::stod(value);
    }
    // With x declared as a histogram, x_bucket belongs to x. A counter named jobs_count keeps its
    // full name unless jobs is a histogram. Testing contains() first keeps the lookup from
    // inserting an empty type.
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string f = s.name;
      if (f.ends_with(suffix)) {
        f.resize(f.size() - std::string(suffix).size());
        if (e.types.contains(f) && e.types[f] == "histogram") family = f;
      }
    }
    if (!e.types.contains(family)) return bad(lineNo, "sample before its TYPE: " + line);
    e.samples.push_back(std::move(s));
  }
  // Histograms: cumulative buckets ending in +Inf, equal to _count.
  for (const auto& [family, type] : e.types) {
    if (type != "histogram") continue;
    // Keyed by the labels without le, so each series of a family is checked on its own.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : e.samples) {
      if (s.name != family + "_bucket") continue;
      auto labels = s.labels;
      if (!labels.contains("le")) return bad(0, family + ": bucket without le");
      std::string le = labels["le"];
      labels.erase("le");
      // Buckets stay in text order and are not sorted, so bounds written out of order fail the
      // check below.
      buckets[labels].push_back({le == "+Inf" ? INFINITY : std::stod(le), s.value});
    }
    for (const auto& [labels, list] : buckets) {
      for (size_t k = 1; k < list.size(); ++k) {
        // Bounds must strictly rise while counts may stay level: (1, 2), (5, 2), (+Inf, 3) passes,
        // but (1, 2), (5, 1) fails.
        if (list[k].first <= list[k - 1].first || list[k].second < list[k - 1].second) {
          return bad(0, family + ": buckets not cumulative");
        }
      }
      // The _count sample must carry exactly the series' labels without le; a missing one is
      // reported like a differing one.
      auto count = e.value(family + "_count", labels);
      if (list.empty() || !std::isinf(list.back().first) || !count ||
          *count != list.back().second) {
        return bad(0, family + ": +Inf bucket differs from _count");
      }
    }
  }
  return e;
}

}  // namespace varno::testing
