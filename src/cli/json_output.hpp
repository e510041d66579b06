#pragma once
// Machine output, as users of gh know it: every command that prints a listing or a record takes
// `--json FIELDS` and `--jq EXPR`.
//
//   --json a,b   the records with the fields a and b, in that order, as one JSON document (a
//                record, or an array of them for a listing) written by the program's one writer
//                and ended by a line break: compact to a pipe or file, indented two spaces on a
//                terminal. `*` asks for every field. Nothing else goes to standard output.
//   --json       alone (or empty): the command's fields are listed on standard error, exit 1.
//   --jq EXPR    the document through a jq filter (libjq, loaded only then); each result on a
//                line of its own, strings raw, other values as JSON. Needs --json.
//
// Both are checked right after the flags are parsed, before the command runs, so an unknown
// field or a jq expression that does not compile is refused before any request is made. The
// fields are listed in the command's --help ("JSON fields: …"), its manual page and completion.
//
// A command declares its fields once and builds each record with all of them, in their
// documented order, as snake_case keys; values keep their types (numbers as numbers, times as
// RFC 3339 text, what is absent as null). The run then prints with printRecord or printList:
//
//   constexpr std::string_view kFields[] = {"number", "title", "state"};
//   opts->json = cli::addJsonFlags(cmd, kFields);
//   ...
//   if (opts.json->enabled()) return opts.json->printRecord(ctx, record);
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/jq.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace varno::cli {

class Command;
struct Context;
struct Flag;

// One kind of record a command prints with --json, and its fields in their documented order.
// Both live in static tables: declaring them costs a command's start-up nothing.
struct JsonRecord {
  std::string_view label;  // what the help calls it when a command has several kinds; else empty
  std::span<const std::string_view> fields;
};

class JsonOutput {
 public:
  // --json was given with fields: the command prints JSON instead of its text.
  bool enabled() const { return !selected_.empty(); }
  // A field was asked for (a command fetches what only some fields need only then).
  bool wants(std::string_view field) const;
  // The fields asked for, in the order asked.
  const std::vector<std::string>& selected() const { return selected_; }

  // The fields asked for of a record that holds every field of its kind, in the order asked;
  // a field the record lacks is null.
  json::Ordered select(const json::Ordered& record) const;
  // Writes one record, or a listing (an array, each element selected), as the header says. A
  // jq run-time error is returned ("jq: Cannot index array with string \"x\"") after the results
  // that came before it.
  Status printRecord(const Context& ctx, const json::Ordered& record) const;
  Status printList(const Context& ctx, const std::vector<json::Ordered>& records) const;

  // The help's "JSON fields: …" lines (one per kind, wrapped), without a final line break.
  std::string helpText() const;
  // Every field of every kind, once each, in the order declared (for completion).
  std::vector<std::string> allFields() const;

  // Adds the two flags to the command; the framework calls it when the command is about to
  // parse its flags or show them (help, manual page, completion), so that the commands that
  // are not run pay nothing for them.
  void addFlags(Command& cmd);
  // Reads the two flags after parsing: selects the fields and compiles the filter. The listing
  // of `--json` alone is an error of kind kPlainError.
  Status check();

 private:
  friend std::shared_ptr<JsonOutput> addJsonFlags(Command&, std::span<const JsonRecord>,
                                                  std::function<size_t()>);
  friend std::shared_ptr<JsonOutput> addJsonFlags(Command&, std::span<const std::string_view>);
  Status print(const Context& ctx, const json::Ordered& doc) const;

  std::string fieldsText_;
  std::string jqText_;
  Flag* jsonFlag_ = nullptr;
  Flag* jqFlag_ = nullptr;
  JsonRecord only_;  // the kind of a command with one
  std::span<const JsonRecord> kinds_;
  std::function<size_t()> which_;
  std::vector<std::string> selected_;
  std::optional<jq::Filter> filter_;
};

// Gives cmd --json and --jq for records with these fields (a static table).
std::shared_ptr<JsonOutput> addJsonFlags(Command& cmd, std::span<const std::string_view> fields);
// For a command that prints one of several kinds of record: which() says, once the flags are
// parsed, the index of the kind this run prints.
std::shared_ptr<JsonOutput> addJsonFlags(Command& cmd, std::span<const JsonRecord> kinds,
                                         std::function<size_t()> which);

// Values as records hold them: RFC 3339 text for a time, null for the zero time; null for an
// empty text or a zero number where those mean "none".
json::Ordered jsonTime(const timeutil::Time& t);
json::Ordered jsonTextOrNull(std::string_view s);
json::Ordered jsonNumberOrNull(int64_t n);

}  // namespace varno::cli
