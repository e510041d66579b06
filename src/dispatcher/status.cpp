/*
 * Reads a running dispatcher over HTTP and prints its slots and waiting requests, as two text
 * tables or as one JSON document. A run checks its options, fetches `/slots` and then `/queue`,
 * and parses both bodies into a single StatusView before it prints anything, so a failed request
 * or a malformed answer yields an error and no half-finished output. Both output forms are built
 * from that same view, and the text form takes the current time and the colour choice as
 * parameters instead of looking them up. The two answers come from separate requests, so work that
 * moves between queue and slot in between can show up in both or in neither.
 */
#include "dispatcher/status.hpp"

#include <fmt/format.h>

#include <ctime>
#include <ostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "dispatcher/table.hpp"
#include "events/events.hpp"

namespace varno::dispatcher {

namespace {

constexpr std::string_view kDefaultDispatcherURL = "http://127.0.0.1:18081";
constexpr auto kTimeout = std::chrono::seconds(5);
// Counted in code points after escaping, with the "..." included. The intent is the last column of
// its table, so this limit bounds the text and does not pad it.
constexpr size_t kIntentColumn = 48;

// The flags write into these fields when the command line is parsed. `busyWarn` stays text until
// runStatus parses it, which is how a bad duration comes to be reported under the flag's name.
struct StatusOptions {
  std::string dispatcherURL;
  std::shared_ptr<const cli::JsonOutput> json;
  std::string busyWarn;
};

// Code points, which is what a terminal shows for the text the table carries.
size_t width(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, len] = utf8::decode(s);
    s.remove_prefix(len);
    ++n;
  }
  return n;
}

// Text already at or over the width comes back unchanged, never cut. The fill is counted from code
// points, not bytes, or columns after a non-ASCII name would shift.
std::string pad(std::string s, size_t w) {
  size_t have = width(s);
  if (have < w) s.append(w - have, ' ');
  return s;
}

// At most `max` code points; a cut text ends in "...".
std::string shorten(std::string_view s, size_t max) {
  if (width(s) <= max) return std::string(s);
  std::string out;
  size_t n = 0;
  // Three places are held back for the dots: with `max` at 48, a text of 50 code points keeps its
  // first 45 and ends up exactly 48 long.
  while (!s.empty() && n + 3 < max) {
    auto [r, len] = utf8::decode(s);
    out.append(s.substr(0, len));
    s.remove_prefix(len);
    ++n;
  }
  out += "...";
  return out;
}

// For text that came from the dispatcher: control characters are escaped so that a slot name or an
// intent cannot break a row or send codes to the terminal. It has to run before widths are
// measured, since escaping can lengthen the text.
std::string cell(std::string_view outside) { return text::escapeControls(outside); }

// The time of day alone when `t` falls on the same local calendar day as `now`, otherwise the date
// with hours and minutes. Year and day of year are both compared, so the same day a year earlier
// still gets its date.
std::string localClock(const timeutil::Time& t, std::chrono::system_clock::time_point now) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  std::tm nowTm{};
  ::localtime_r(&secs, &tm);
  ::localtime_r(&today, &nowTm);
  char buf[32];
  const char* format =
      (tm.tm_year == nowTm.tm_year && tm.tm_yday == nowTm.tm_yday) ? "%H:%M:%S" : "%Y-%m-%d %H:%M";
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Gives "-" for a time that was never set, otherwise text such as "09:12:03 (for 5h03m)".
// renderStatus relies on the closing parenthesis being the last character.
std::string since(const timeutil::Time& t, std::chrono::system_clock::time_point now) {
  if (t.isZero()) return "-";
  auto then = timeutil::toSystem(t);
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - then);
  return fmt::format("{} (for {})", localClock(t, now), formatElapsed(elapsed));
}

// Lays out rows in columns two spaces apart, in two passes: widths first, then text. `colours`
// runs parallel to `rows`, header included; a missing or empty entry leaves that row plain, so the
// queue table can pass none at all.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::string>& colours) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row seen and never shrinks; new entries start at 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < rows[r].size(); ++i) {
      bool last = i + 1 == rows[r].size();
      // The last cell gets no padding, which keeps trailing blanks off the line.
      std::string text = last ? rows[r][i] : pad(rows[r][i], widths[i]);
      // The status column (the second) carries the row's colour; padding stays outside it.
      if (i == 1 && r < colours.size() && !colours[r].empty()) {
        std::string word = rows[r][i];
        // Widths were measured without the escape codes, so these are added only after padding.
        // `text` begins with `word`, so cutting off that many bytes leaves just the blanks: "busy"
        // padded to 6 becomes colour, "busy", reset, two blanks.
        text = fmt::format("{}{}\x1b[0m{}", colours[r], word, text.substr(word.size()));
      }
      line += text;
      if (!last) line += "  ";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Returns the body of a 200 answer only. Any other status becomes an error that quotes the body,
// trimmed and escaped because it may end up on a terminal.
Result<std::string> fetch(const net::HttpClient& client, const std::string& base,
                          std::string_view path) {
  auto url = base + std::string(path);
  auto resp = client.get(url);
  if (!resp) {
    return fail(Error(fmt::format("cannot read the dispatcher's {}: {} (is `varno dispatcher "
                                  "run` running there? --dispatcher-url names another)",
                                  path, resp.error().message()),
                      resp.error()));
  }
  if (resp->status != 200) {
    return fail(errorf("GET {}: dispatcher returned HTTP {}: {}", url, resp->status,
                       text::escapeControls(text::trimSpace(resp->body))));
  }
  return std::move(resp->body);
}

Status runStatus(const cli::Context& ctx, const StatusOptions& o) {
  // Checked before the first request, so a mistyped duration fails at once, even with JSON output,
  // which does not use the value.
  auto warn = parseDuration(o.busyWarn);
  if (!warn) return fail(wrap("--busy-warn", warn.error()));
  std::string base = o.dispatcherURL;
  while (text::hasSuffix(base, "/")) base.pop_back();
  const net::HttpClient client = ctx.http(kTimeout);
  auto slots = fetch(client, base, "/slots");
  if (!slots) return fail(slots.error());
  auto queue = fetch(client, base, "/queue");
  if (!queue) return fail(queue.error());
  auto view = parseStatus(*slots, *queue);
  if (!view) return fail(view.error());
  // JSON output leaves here, ahead of the colour and overdue logic, so neither affects it.
  if (o.json && o.json->enabled()) return o.json->printRecord(ctx, statusDocument(*view));
  bool colour = ctx.stdoutIsTerminal && !ctx.getenv("NO_COLOR");
  ctx.stdout_() << renderStatus(
      *view, {.now = ctx.now(),
              .colour = colour,
              .busyWarn = std::chrono::duration_cast<std::chrono::seconds>(*warn)});
  return ok();
}

}  // namespace

// Strict about what the tables are built on: the first slot or queue item of the wrong shape fails
// the whole parse. The times that some dispatchers leave out, `checked_at` and `queued_at`, are
// treated leniently, and an unreadable one counts as absent.
Result<StatusView> parseStatus(std::string_view slotsBody, std::string_view queueBody) {
  StatusView view;
  auto slots = json::parseDocument(slotsBody);
  if (!slots || !slots->is_object())
    return fail(errorf("the dispatcher's /slots answer is not a JSON object"));
  const json::Value* table = json::member(*slots, "slots");
  // A missing or null table means no slots and is not an error; any other non-object is refused.
  if (table && !table->is_null()) {
    if (!table->is_object())
      return fail(errorf("the dispatcher's /slots answer has no slot table"));
    for (const auto& [name, v] : table->items()) {
      if (!v.is_object()) return fail(errorf("slot {}: not a JSON object", text::quote(name)));
      SlotRow row{.name = name};
      std::string at;
      if (auto st = json::getString(v, "status", row.status); !st) return fail(st.error());
      if (auto st = json::getString(v, "assigned_repo", row.repo); !st) return fail(st.error());
      if (auto st = json::getInt64(v, "assigned_issue", row.issue); !st) return fail(st.error());
      if (auto st = json::getInt64(v, "opened_pr", row.openedPR); !st) return fail(st.error());
      if (auto st = json::getString(v, "assigned_at", at); !st) return fail(st.error());
      if (const json::Value* cfg = json::member(v, "Config"); cfg && cfg->is_object()) {
        if (auto st = json::getString(*cfg, "URL", row.url); !st) return fail(st.error());
      }
      if (!at.empty()) {
        auto t = timeutil::parseRFC3339(at);
        if (!t) return fail(wrapf(t.error(), "slot {}: assigned_at", text::quote(name)));
        row.assignedAt = *t;
      }
      // Only dispatchers that record their checks of the slots say so.
      std::string checked;
      if (auto st = json::getString(v, "checked_at", checked); st && !checked.empty()) {
        if (auto t = timeutil::parseRFC3339(checked)) row.checkedAt = *t;
        if (const json::Value* p = json::member(v, "check_passed"); p && p->is_boolean()) {
          row.checkPassed = p->get<bool>();
        }
      }
      view.slots.push_back(std::move(row));
    }
  }
  auto queue = json::parseDocument(queueBody);
  // A null answer is accepted as an empty queue.
  if (!queue || !(queue->is_array() || queue->is_null())) {
    return fail(errorf("the dispatcher's /queue answer is not a JSON array"));
  }
  if (queue->is_array()) {
    for (const auto& item : *queue) {
      if (!item.is_object()) return fail(errorf("a /queue item is not a JSON object"));
      QueueRow row;
      // An item without an event still gets a row, with its event fields empty, so the count and
      // the positions match the dispatcher's queue.
      if (const json::Value* evt = json::member(item, "evt"); evt && !evt->is_null()) {
        auto e = events::WakeupEvent::fromJSON(*evt);
        if (!e) return fail(wrap("a /queue item", e.error()));
        row.event = e->event;
        row.repo = e->repo;
        row.issue = e->issue;
        row.title = e->title;
        row.user = e->user;
        row.matrixRoomID = e->matrixRoomID;
        row.matrix = e->matrixSource;
      }
      if (auto st = json::getString(item, "intent", row.intent); !st) return fail(st.error());
      std::string at;
      // Only dispatchers that record when a request was queued say so.
      if (auto st = json::getString(item, "queued_at", at); st && !at.empty()) {
        if (auto t = timeutil::parseRFC3339(at)) row.queuedAt = *t;
      }
      view.queue.push_back(std::move(row));
    }
  }
  return view;
}

// Turns the slot table into an array with the name as a field, and keeps the queue in the
// dispatcher's order. Values the view holds as empty or zero go through helpers that write null,
// except `status` and `intent`, which stay text even when empty.
json::Ordered statusDocument(const StatusView& view) {
  json::Ordered slots = json::Ordered::array();
  for (const auto& s : view.slots) {
    json::Ordered o;
    o["name"] = s.name;
    o["status"] = s.status;
    o["repo"] = cli::jsonTextOrNull(s.repo);
    o["issue"] = cli::jsonNumberOrNull(s.issue);
    o["since"] = cli::jsonTime(s.assignedAt);
    o["opened_pr"] = cli::jsonNumberOrNull(s.openedPR);
    // The last identity check or post of the slot, and whether it answered; null before the
    // first.
    o["last_check_ok"] =
        s.checkedAt.isZero() ? json::Ordered(nullptr) : json::Ordered(s.checkPassed);
    o["last_check_at"] = cli::jsonTime(s.checkedAt);
    o["url"] = cli::jsonTextOrNull(s.url);
    slots.push_back(std::move(o));
  }
  json::Ordered queue = json::Ordered::array();
  for (const auto& w : view.queue) {
    json::Ordered o;
    o["event"] = cli::jsonTextOrNull(w.event);
    o["repo"] = cli::jsonTextOrNull(w.repo);
    o["issue"] = cli::jsonNumberOrNull(w.issue);
    o["title"] = cli::jsonTextOrNull(w.title);
    o["user"] = cli::jsonTextOrNull(w.user);
    o["matrix_room_id"] = cli::jsonTextOrNull(w.matrixRoomID);
    o["intent"] = w.intent;
    o["since"] = cli::jsonTime(w.queuedAt);
    queue.push_back(std::move(o));
  }
  json::Ordered doc;
  doc["slots"] = std::move(slots);
  doc["queue"] = std::move(queue);
  return doc;
}

// Shows at most two units and rounds down: 18180 seconds give "5h03m", 100000 give "1d03h". A
// negative span, as when the dispatcher's clock runs ahead of this one, counts as 0s.
std::string formatElapsed(std::chrono::seconds elapsed) {
  int64_t s = std::max<int64_t>(elapsed.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

std::string renderStatus(const StatusView& view, const RenderOptions& options) {
  std::vector<std::vector<std::string>> rows{
      {"SLOT", "STATUS", "WORK", "SINCE", "PR", "LAST CHECK"}};
  // The empty first entry stands for the header row and keeps colour and row indexes in step.
  std::vector<std::string> colours{""};
  for (const auto& s : view.slots) {
    std::string work = "-";
    if (!s.repo.empty() || s.issue != 0) {
      work = s.repo.empty()
                 ? fmt::format("#{}", s.issue)
                 : (s.issue ? fmt::format("{}#{}", cell(s.repo), s.issue) : cell(s.repo));
    } else if (s.status != "free") {
      work = "(Matrix request)";
    }
    std::string check = "-";
    if (!s.checkedAt.isZero()) {
      check = fmt::format("{} {}", s.checkPassed ? "passed" : "failed",
                          localClock(s.checkedAt, options.now));
    }
    std::string when = since(s.assignedAt, options.now);
    bool overdue = false;
    if (s.status == "busy" && options.busyWarn.count() > 0 && !s.assignedAt.isZero()) {
      auto then = timeutil::toSystem(s.assignedAt);
      // Strictly longer: a slot busy for exactly the limit is not marked yet. A limit of zero or
      // less switches the marking off.
      overdue = options.now - then > options.busyWarn;
      // "09:12:03 (for 5h03m)" becomes "09:12:03 (for 5h03m, over 4h00m)".
      if (overdue) when.insert(when.size() - 1, ", over " + formatElapsed(options.busyWarn));
    }
    rows.push_back({cell(s.name), cell(s.status), work, when,
                    s.openedPR ? fmt::format("#{}", s.openedPR) : "-", check});
    std::string c;
    // Red for overdue, green for free, yellow for any other status.
    if (options.colour) c = overdue ? "\x1b[31m" : s.status == "free" ? "\x1b[32m" : "\x1b[33m";
    colours.push_back(c);
  }
  std::string out = table(rows, colours);
  if (view.queue.empty()) {
    out += "\nQueue: empty\n";
    return out;
  }
  out += fmt::format("\nQueue: {} waiting\n", view.queue.size());
  std::vector<std::vector<std::string>> q{{"#", "REPOSITORY", "ISSUE", "WAITING SINCE", "INTENT"}};
  for (size_t i = 0; i < view.queue.size(); ++i) {
    const auto& w = view.queue[i];
    // A Matrix request without a repository is identified by its room instead.
    std::string repo =
        w.matrix && w.repo.empty() ? fmt::format("matrix {}", w.matrixRoomID) : w.repo;
    q.push_back({std::to_string(i + 1), repo.empty() ? "-" : cell(repo),
                 w.issue ? fmt::format("#{}", w.issue) : "-", since(w.queuedAt, options.now),
                 shorten(cell(w.intent), kIntentColumn)});
  }
  out += table(q, {});
  return out;
}

void registerStatusCommand(cli::Command& group) {
  // The flags keep plain pointers into this object, so it must outlive this function; the copy of
  // the shared pointer held by the run callback sees to that.
  auto o = std::make_shared<StatusOptions>();
  auto& cmd = group.addCommand(
      {.use = "status",
       .shortHelp = "Show the slots and the queue of a running dispatcher",
       .longHelp = "Read the dispatcher's /slots and /queue and show each slot (status, the "
                   "repository and issue it works on,\nsince when, the pull request it opened, "
                   "whether its last check passed and when) and the queued\nrequests below them "
                   "with how long each has waited. Colours are used only on a terminal and never "
                   "when\nNO_COLOR is set.",
       .example = "  varno dispatcher status\n  varno dispatcher status --json queue --jq "
                  "'.queue[].intent'",
       .args = cli::noArgs()});
  auto& f = cmd.flags();
  f.stringVar(&o->dispatcherURL, "dispatcher-url", std::string(kDefaultDispatcherURL),
              "Base URL of the dispatcher");
  o->json = cli::addJsonFlags(cmd, kStatusFields);
  f.stringVar(&o->busyWarn, "busy-warn", "4h",
              "Mark slots busy longer than this (a duration such as 4h, 90m or 30s; 0: never)");
  cmd.setRun([o](cli::Command& c, const cli::Args&) { return runStatus(c.ctx(), *o); });
}

}  // namespace varno::dispatcher
