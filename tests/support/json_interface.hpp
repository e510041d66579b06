#pragma once
// The cases every command with --json and --jq passes, as one table row per command:
// `--json '*'` (every field, in the documented order, one compact document and a line break),
// two fields in a chosen order (the same values), `--json` alone (the field list on standard
// error, exit 1), an unknown field, a jq filter that selects and one that does not compile.
// The last three fail before the command reaches any service.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "support/run_command.hpp"

namespace varno::testing {

struct JsonInterface {
  std::vector<std::string> args;    // the command line without --json
  std::vector<std::string> fields;  // every field, in the documented order
  std::vector<std::string> two;     // two of them, in the order to ask for them
  std::string jq;                   // a filter that selects
  std::string jqOut;                // what it prints
};

using JsonRunner = std::function<RunResult(const std::vector<std::string>&)>;

// Runs the cases; `calls` counts what the command asked of its services so far. Returns the
// bytes of the `--json '*'` output for the caller's checks of the values.
inline std::string expectJsonInterface(const JsonInterface& c, const JsonRunner& run,
                                       const std::function<size_t()>& calls) {
  SCOPED_TRACE(::testing::PrintToString(c.args));
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = c.args;
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  };
  using Doc = nlohmann::ordered_json;
  auto keysOf = [](const Doc& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };

  auto all = with({"--json", "*"});
  EXPECT_TRUE(all.status) << all.message();
  EXPECT_EQ(all.err, "");
  EXPECT_TRUE(all.out.ends_with("\n")) << all.out;
  EXPECT_EQ(all.out.find('\n'), all.out.size() - 1) << "one compact line: " << all.out;
  Doc doc = Doc::parse(all.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << all.out;
  auto records = doc.is_array() ? doc : Doc::array({doc});
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(keysOf(r), c.fields) << r.dump();

  std::string asked = c.two[0] + "," + c.two[1];
  auto two = with({"--json", asked});
  EXPECT_TRUE(two.status) << two.message();
  Doc picked = Doc::parse(two.out, nullptr, false);
  auto pickedRecords = picked.is_array() ? picked : Doc::array({picked});
  EXPECT_EQ(pickedRecords.size(), records.size()) << two.out;
  for (size_t i = 0; i < pickedRecords.size() && i < records.size(); ++i) {
    EXPECT_EQ(keysOf(pickedRecords[i]), c.two);
    for (const auto& f : c.two) EXPECT_EQ(pickedRecords[i][f], records[i][f]) << f;
  }

  const size_t before = calls();
  auto alone = with({"--json"});
  EXPECT_FALSE(alone.status);
  EXPECT_TRUE(!alone.status && alone.status.error().is(cli::kPlainError));
  std::string listing = "Specify one or more comma-separated fields for `--json`:\n";
  for (const auto& f : c.fields) listing += "  " + f + "\n";
  EXPECT_EQ(alone.err, listing);
  EXPECT_EQ(alone.out, "");

  std::string known;
  for (const auto& f : c.fields) known += (known.empty() ? "" : ", ") + f;
  auto unknown = with({"--json", c.two[0] + ",no_such_field"});
  EXPECT_EQ(unknown.message(), "unknown JSON field \"no_such_field\"; the fields are: " + known);
  EXPECT_EQ(unknown.out, "");

  auto badJq = with({"--json", "*", "--jq", ".["});
  EXPECT_TRUE(badJq.message().starts_with("invalid --jq expression: syntax error, unexpected"))
      << badJq.message();
  EXPECT_EQ(badJq.out, "");
  EXPECT_EQ(calls(), before) << "a refused --json or --jq made no request";

  auto jq = with({"--json", "*", "--jq", c.jq});
  EXPECT_TRUE(jq.status) << jq.message();
  EXPECT_EQ(jq.out, c.jqOut);
  return all.out;
}

}  // namespace varno::testing
