/*
 * Turns the operator's text into filters and requests the store can run, and the store's records
 * back into JSON. Query strings are split, unescaped and then checked field by field; redelivery
 * bodies are parsed as JSON and held to one of two forms. Both read times through the same helper,
 * and the first fault found ends the parse with a message for the caller. Nothing here touches the
 * store or keeps state between calls.
 */
#include "relay/operator.hpp"

#include <map>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace varno::relay {

namespace {

// Gives -1 for a character that is no hex digit, which the caller must test before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> unescapeComponent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" the digits are 2 and 15, so 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<TimePoint> readSince(std::string_view raw) {
  auto t = timeutil::parseRFC3339(raw);
  if (!t) return fail(errorf("invalid since {}: {}", text::quote(raw), t.error().message()));
  return timeutil::toSystem(*t);
}

std::string utcText(TimePoint tp) {
  auto t = timeutil::fromSystem(tp);
  t.offsetSeconds = 0;
  return timeutil::formatRFC3339(t);
}

}  // namespace

Result<DeliveryFilter> parseDeliveryQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  // Splitting comes before unescaping, so an escaped "&" or "=" (%26, %3D) stays part of its
  // value.
  for (const auto& part : text::split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Without "=", eq is npos and the whole part is the name, with an empty value.
    auto name = unescapeComponent(std::string_view(part).substr(0, eq));
    auto value = unescapeComponent(eq == std::string::npos ? std::string_view()
                                                           : std::string_view(part).substr(eq + 1));
    if (!name || !value) return fail(errorf("invalid query: a broken %-escape"));
    params.emplace(std::move(*name), std::move(*value));
  }
  DeliveryFilter filter;
  if (auto it = params.find("target"); it != params.end()) filter.target = it->second;
  if (auto it = params.find("status"); it != params.end() && !it->second.empty()) {
    filter.status = parseStatus(it->second);
    if (!filter.status) {
      return fail(
          errorf("invalid status {}: want waiting, failed or delivered", text::quote(it->second)));
    }
  }
  // A bare "+" has become a space by now, so an offset such as +02:00 must be sent as %2B02:00.
  if (auto it = params.find("since"); it != params.end() && !it->second.empty()) {
    auto t = readSince(it->second);
    if (!t) return fail(t.error());
    filter.since = *t;
  }
  return filter;
}

Result<Redelivery> parseRedelivery(std::string_view body) {
  auto bad = [](std::string_view why) { return fail(errorf("invalid redelivery: {}", why)); };
  auto doc = json::parseDocument(body);
  if (!doc || !doc->is_object()) return bad("want a JSON object");
  Redelivery r;
  // A null ids counts as absent, and an empty list leaves r.ids empty, so either may accompany a
  // target.
  if (const json::Value* ids = json::member(*doc, "ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) return bad("ids must be a list");
    if (ids->size() > kMaxRedeliverIds)
      return bad(fmt::format("more than {} ids", kMaxRedeliverIds));
    for (const auto& id : *ids) {
      if (!id.is_string()) return bad("an id is not a string");
      r.ids.push_back(id.get<std::string>());
    }
  }
  std::string from;
  if (auto st = json::getString(*doc, "target", r.target); !st) return bad(st.error().message());
  if (auto st = json::getString(*doc, "since", from); !st) return bad(st.error().message());
  // Equal emptiness means both forms were given or neither was; past this line exactly one is
  // filled.
  if (r.ids.empty() == r.target.empty()) return bad("give either ids or a target and since");
  if (!r.target.empty()) {
    if (from.empty()) return bad("a target needs since");
    auto t = readSince(from);
    if (!t) return bad(t.error().message());
    r.since = *t;
  } else if (!from.empty()) {
    return bad("since goes with a target, not with ids");
  }
  return r;
}

std::string encodeDeliveries(const std::vector<DeliveryRecord>& list) {
  json::Ordered out = json::Ordered::array();
  for (const auto& r : list) {
    json::Ordered o = json::Ordered::object();
    o["id"] = r.id;
    o["event"] = r.event;
    o["repo"] = r.repo;
    o["issue"] = r.issue;
    o["target"] = r.target;
    o["status"] = std::string(statusName(r.status));
    o["attempts"] = r.attempts;
    o["last_status"] = r.lastStatus;
    o["last_error"] = r.lastError;
    o["next_attempt_at"] = r.nextAttemptAt ? json::Ordered(utcText(*r.nextAttemptAt)) : nullptr;
    o["created_at"] = utcText(r.createdAt);
    out.push_back(std::move(o));
  }
  return json::encode(out);
}

}  // namespace varno::relay
