/*
 * Turns a command's records into the JSON document that --json asks for, optionally run through a
 * jq filter. addJsonFlags ties a table of fields to a command, and addFlags later creates the two
 * flags, whose texts land in members here. After parsing, check() turns those texts into the
 * selected fields and the compiled filter, which the printing methods only read, so it must run
 * before them. Records are then cut down to the selected fields, encoded, filtered if asked, and
 * written to the context's output.
 */
#include "cli/json_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/text.hpp"
#include "cli/command.hpp"

namespace varno::cli {

namespace {

// "a, b, c" after the head, wrapped before 100 columns with continuation lines indented.
std::string wrapList(const std::string& head, std::span<const std::string_view> items) {
  constexpr size_t kWidth = 100;
  std::string out;
  std::string line = head;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = std::string(items[i]) + (i + 1 < items.size() ? "," : "");
    // The first item stays on the head's line however long it is. Later ones wrap when line, space
    // and item pass 100: a line of 95 still takes an item of 4, comma included, but not one of 5.
    if (line != head && line.size() + 1 + item.size() > kWidth) {
      out += line + "\n";
      line = "  " + item;
    } else {
      line += " " + item;
    }
  }
  return out + line;
}

}  // namespace

bool JsonOutput::wants(std::string_view field) const {
  return std::find(selected_.begin(), selected_.end(), field) != selected_.end();
}

json::Ordered JsonOutput::select(const json::Ordered& record) const {
  json::Ordered o = json::Ordered::object();
  for (const auto& f : selected_) {
    auto it = record.find(f);
    o[f] = it == record.end() ? json::Ordered(nullptr) : *it;
  }
  return o;
}

Status JsonOutput::printRecord(const Context& ctx, const json::Ordered& record) const {
  return print(ctx, select(record));
}

Status JsonOutput::printList(const Context& ctx, const std::vector<json::Ordered>& records) const {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : records) list.push_back(select(r));
  return print(ctx, list);
}

Status JsonOutput::print(const Context& ctx, const json::Ordered& doc) const {
  // Compact for programs, indented for a person at a terminal.
  const int indent = ctx.stdoutIsTerminal ? 2 : 0;
  auto& out = ctx.stdout_();
  std::string text = json::encode(doc, indent);
  if (!filter_) {
    out << ctx.outsideText(text) << '\n';
    return ok();
  }
  std::vector<jq::Output> results;
  // A run that fails part way can still leave results, so those are written first and st is looked
  // at only afterwards.
  Status st = filter_->run(text, results);
  for (const auto& r : results) {
    if (r.isString) {
      out << ctx.outsideText(r.text) << '\n';
      continue;
    }
    // Back through the program's writer, so a result is escaped like every other document.
    json::Ordered v;
    try {
      v = json::Ordered::parse(r.text);
    } catch (const std::exception&) {
      return fail(errorf("jq: a result is not JSON: {}", text::quote(r.text)));
    }
    out << ctx.outsideText(json::encode(v, indent)) << '\n';
  }
  if (!st) return fail(wrap("jq", st.error()));
  return ok();
}

std::string JsonOutput::helpText() const {
  std::string out;
  for (const auto& k : kinds_) {
    if (!out.empty()) out += '\n';
    out += wrapList(k.label.empty() ? "JSON fields:" : fmt::format("JSON fields ({}):", k.label),
                    k.fields);
  }
  return out;
}

std::vector<std::string> JsonOutput::allFields() const {
  std::vector<std::string> all;
  for (const auto& k : kinds_) {
    for (const auto& f : k.fields) {
      if (std::find(all.begin(), all.end(), f) == all.end()) all.emplace_back(f);
    }
  }
  return all;
}

Status JsonOutput::check() {
  selected_.clear();
  filter_.reset();
  if (!jsonFlag_ || !jsonFlag_->changed) {
    if (!jqFlag_) return ok();
    if (jqFlag_->changed) {
      return fail(errorf("--jq filters the --json output: give --json with the fields it needs"));
    }
    return ok();
  }
  size_t kind = which_ ? which_() : 0;
  // An index past the end uses the last kind, so with two kinds 5 becomes 1. The table must hold
  // at least one kind.
  const auto& fields = kinds_[std::min(kind, kinds_.size() - 1)].fields;

  std::vector<std::string> asked;
  for (const auto& part : text::split(fieldsText_, ',')) {
    std::string f(text::trimSpace(part));
    if (!f.empty()) asked.push_back(std::move(f));
  }
  // Reached by `--json` alone and also by `--json ,`, since blank items are dropped above.
  if (asked.empty()) {
    std::string list = "Specify one or more comma-separated fields for `--json`:";
    for (const auto& f : fields) list += fmt::format("\n  {}", f);
    Error e(list);
    e.setKind(std::string(kPlainError));
    return fail(std::move(e));
  }
  // A field is added once, at its first place: with fields a, b, c, the request `b,*` selects b,
  // a, c.
  for (const auto& f : asked) {
    if (f == "*") {
      for (const auto& all : fields) {
        if (!wants(all)) selected_.emplace_back(all);
      }
      continue;
    }
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) {
      std::string known;
      for (const auto& k : fields) known += fmt::format("{}{}", known.empty() ? "" : ", ", k);
      // Drops the items accepted before the unknown one, so enabled() is false after a failure.
      selected_.clear();
      return fail(errorf("unknown JSON field {}; the fields are: {}", text::quote(f), known));
    }
    if (!wants(f)) selected_.push_back(f);
  }
  // jqFlag_ needs no null test here: addFlags sets both pointers together, and jsonFlag_ was found
  // set above.
  if (jqFlag_->changed) {
    auto compiled = jq::Filter::compile(jqText_);
    if (!compiled) {
      selected_.clear();
      return fail(wrap("invalid --jq expression", compiled.error()));
    }
    filter_ = std::move(*compiled);
  }
  return ok();
}

void JsonOutput::addFlags(Command& cmd) {
  // Makes repeated calls harmless, since the flags must be registered only once. They write into
  // fieldsText_ and jqText_, so this object must still exist when they are parsed.
  if (jsonFlag_) return;
  auto& json = cmd.flags().stringVar(
      &fieldsText_, "json", "",
      "Output JSON with the specified `fields` (comma-separated, or '*' for all)");
  json.valueOptional = true;
  jsonFlag_ = &json;
  jqFlag_ =
      &cmd.flags().stringVar(&jqText_, "jq", "", "Filter the JSON output with a jq `expression`");
}

std::shared_ptr<JsonOutput> addJsonFlags(Command& cmd, std::span<const std::string_view> fields) {
  auto out = std::make_shared<JsonOutput>();
  out->only_ = JsonRecord{.label = "", .fields = fields};
  // The span points into the object itself, which must therefore not be copied or moved; the
  // shared_ptr keeps it in place. The field names are not copied either, so their table must
  // outlive it.
  out->kinds_ = std::span<const JsonRecord>(&out->only_, 1);
  cmd.setJsonOutput(out);
  return out;
}

// Keeps only a span over kinds, so that table must outlive the result. An empty which makes
// check() use the first kind.
std::shared_ptr<JsonOutput> addJsonFlags(Command& cmd, std::span<const JsonRecord> kinds,
                                         std::function<size_t()> which) {
  auto out = std::make_shared<JsonOutput>();
  out->kinds_ = kinds;
  out->which_ = std::move(which);
  cmd.setJsonOutput(out);
  return out;
}

json::Ordered jsonTime(const timeutil::Time& t) {
  if (t.isZero()) return nullptr;
  return timeutil::formatRFC3339(t);
}

json::Ordered jsonTextOrNull(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

json::Ordered jsonNumberOrNull(int64_t n) {
  if (n == 0) return nullptr;
  return n;
}

}  // namespace varno::cli
