/*
 * Sends text messages to a Matrix room, reads back its recent ones and formats them as lines for
 * display. Both calls build their URL from roomURL, pass the answer through judge and then parse
 * the JSON. Reading happens in two stages: decodeChunk is strict about the fields common to
 * events, then matrixGetMessages turns the order around and drops what cannot be shown. The events
 * point into the parsed document, which must therefore outlive them.
 */
#include "matrix/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace varno::matrix {

namespace {

// The path appended by roomURL starts with a slash, so a homeserver given with one or more at its
// end would otherwise produce a double slash.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The room is escaped so that it stays one path segment: a raw "/" would split it, and a raw "#"
// or "?" would end the path.
std::string roomURL(std::string_view homeserver, std::string_view room) {
  return trimTrailingSlashes(homeserver) + "/_matrix/client/v3/rooms/" + net::pathEscape(room);
}

// The body of an answer below 300; anything else is the homeserver's refusal.
Result<std::string> judge(Result<net::Response> resp) {
  if (!resp) return fail(resp.error());
  // Redirect codes count as refusals too, since a 3xx answer does not hold the JSON that the
  // callers parse.
  if (resp->status >= 300) {
    return fail(errorf("Matrix returned HTTP {}: {}", resp->status, text::trimSpace(resp->body)));
  }
  return std::move(resp->body);
}

struct ChunkEvent {
  std::string type;
  std::string sender;
  int64_t originServerTs = 0;
  const json::Value* content = nullptr;  // points into the decoded document
};

// A missing chunk gives an empty list, but one malformed sender, type or timestamp fails the whole
// decode. Content is stored unchecked, because its shape matters just for the events that are
// shown.
Result<std::vector<ChunkEvent>> decodeChunk(const json::Value& doc) {
  std::vector<ChunkEvent> out;
  if (auto s = json::requireObject(doc); !s) return fail(s.error());
  const json::Value* chunk = json::member(doc, "chunk");
  if (chunk == nullptr) return out;
  if (!chunk->is_array()) return fail(errorf("chunk: expected an array"));
  for (const auto& e : *chunk) {
    ChunkEvent ev;
    // A null entry stays a blank event; its empty type makes matrixGetMessages drop it later.
    if (!e.is_null()) {
      if (auto s = json::requireObject(e); !s) return fail(s.error());
      if (auto s = json::getString(e, "sender", ev.sender); !s) return fail(s.error());
      if (auto s = json::getString(e, "type", ev.type); !s) return fail(s.error());
      if (auto s = json::getInt64(e, "origin_server_ts", ev.originServerTs); !s) {
        return fail(s.error());
      }
      ev.content = json::member(e, "content");
    }
    out.push_back(ev);
  }
  return out;
}

// Rounds toward minus infinity where C++ division rounds toward zero: for -1500 and 1000, q starts
// at -1, the remainder is -500 and the signs differ, so the result is -2. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<std::string> matrixSendMessage(const net::HttpClient& http, std::string_view homeserver,
                                      std::string_view token, std::string_view room,
                                      std::string_view body,
                                      std::chrono::system_clock::time_point now) {
  // The nanosecond count serves as the transaction id, by which a Matrix server recognises a
  // repeated request. Two different messages from one token therefore need different values of
  // now, or the second may be taken for a resend of the first.
  auto txn = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string url = fmt::format("{}/send/m.room.message/{}", roomURL(homeserver, room), txn);
  json::Ordered msg;
  msg["body"] = std::string(body);
  msg["msgtype"] = "m.text";
  auto answer = judge(http.request(
      "PUT", url,
      {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}},
      json::encode(msg)));
  if (!answer) return fail(answer.error());
  auto doc = json::parseDocument(*answer);
  if (!doc) return fail(wrap("parsing response", doc.error()));
  std::string eventId;
  if (auto s = json::requireObject(*doc); !s) return fail(wrap("parsing response", s.error()));
  if (auto s = json::getString(*doc, "event_id", eventId); !s) {
    return fail(wrap("parsing response", s.error()));
  }
  return eventId;
}

Result<std::vector<RoomMessage>> matrixGetMessages(const net::HttpClient& http,
                                                   std::string_view homeserver,
                                                   std::string_view token, std::string_view room,
                                                   int limit) {
  // The form-encoded query with its keys in sorted order: dir, then limit.
  std::string url = fmt::format("{}/messages?dir=b&limit={}", roomURL(homeserver, room), limit);
  auto answer =
      judge(http.request("GET", url, {{"Authorization", "Bearer " + std::string(token)}}));
  if (!answer) return fail(answer.error());
  auto doc = json::parseDocument(*answer);
  if (!doc) return fail(wrap("parsing response", doc.error()));
  auto events = decodeChunk(*doc);
  if (!events) return fail(wrap("parsing response", events.error()));

  // The server answers newest first.
  std::reverse(events->begin(), events->end());
  std::vector<RoomMessage> out;
  for (const auto& ev : *events) {
    if (ev.type != "m.room.message") continue;
    // A redacted message keeps an empty content object and shows with an empty text; content
    // that is no object at all, or a body that is no string, is not a message we can show.
    if (ev.content == nullptr || !ev.content->is_object()) continue;
    RoomMessage m{ev.sender, "", ev.originServerTs};
    // A failed read skips this one message instead of failing the call, so one odd event does not
    // hide the rest.
    if (!json::getString(*ev.content, "body", m.body)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::string formatRoomMessage(const RoomMessage& m, const OutsideText& outside) {
  // Through time_t, not a clock's time point: a timestamp from the server may lie far outside
  // the range a nanosecond clock can hold.
  time_t secs = static_cast<time_t>(floorDiv(m.originServerTs, 1000));
  int hour = 0, minute = 0, second = 0;
  struct tm local {};
  if (::localtime_r(&secs, &local) != nullptr) {
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
  } else {
    // If localtime_r cannot convert the value, the time of day is worked out in UTC. For
    // 1700000000 seconds, s is 80000, which gives 22:13:20; flooring keeps s between 0 and 86399
    // for negative times too.
    int64_t s = static_cast<int64_t>(secs) - floorDiv(secs, 86400) * 86400;
    hour = static_cast<int>(s / 3600);
    minute = static_cast<int>(s / 60 % 60);
    second = static_cast<int>(s % 60);
  }
  return fmt::format("[{:02d}:{:02d}:{:02d}] {}: {}\n", hour, minute, second, outside(m.sender),
                     outside(m.body));
}

}  // namespace varno::matrix
