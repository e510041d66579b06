/*
 * Talks to a Sourcebot server over HTTP and turns its answers into plain text. A call sends the
 * request, lets judge() sort out transport errors and refusals, then decodes the JSON body into
 * records, which the render functions print separately. Decoding is lenient about what is missing,
 * since absent or null members keep their defaults, but strict about containers of the wrong type,
 * which fail the whole answer. Text from the server passes through the caller's `outside` function
 * when rendered, not when decoded, so the records hold it as received.
 */
#include "codesearch/sourcebot.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace varno::codesearch {

namespace {

// A member that must be an object (or array) when present; nullptr when absent or null.
Result<const json::Value*> objectAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  // Null and absent look alike to callers, so a wrong type is the one case that fails here.
  if (v != nullptr && !v->is_object()) return fail(errorf("{}: expected an object", key));
  return v;
}

Result<const json::Value*> arrayAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  if (v != nullptr && !v->is_array()) return fail(errorf("{}: expected an array", key));
  return v;
}

// Decodes every element of the array member `key` with `one`; a null element is a zero record.
template <class T, class F>
Status decodeList(const json::Value& obj, std::string_view key, std::vector<T>& out, F one) {
  // The result wraps a pointer: *arr is the pointer, null when there is no list, and **arr is the
  // array itself.
  auto arr = arrayAt(obj, key);
  if (!arr) return fail(arr.error());
  if (*arr == nullptr) return ok();
  for (const auto& e : **arr) {
    // The braces matter when T is int64_t: they set it to 0, so a null element adds a defined
    // value and the list keeps its length and positions.
    T item{};
    if (!e.is_null()) {
      // This error would not say where it arose, so the key is put in front. Errors from `one` are
      // passed on as they are.
      if (auto s = json::requireObject(e); !s) return fail(wrapf(s.error(), "{}", key));
      if (auto s = one(e, item); !s) return fail(s.error());
    }
    out.push_back(std::move(item));
  }
  return ok();
}

// The integer `lineNumber` of the object member `key` (absent: left at zero).
Status lineNumberOf(const json::Value& obj, std::string_view key, int64_t& out) {
  // Reads nested positions such as {"contentStart": {"lineNumber": 12}}, which gives 12. When the
  // member is absent, out is not touched, so the caller must have initialised it.
  auto inner = objectAt(obj, key);
  if (!inner) return fail(inner.error());
  if (*inner == nullptr) return ok();
  return json::getInt64(**inner, "lineNumber", out);
}

Status decodeChunk(const json::Value& c, SourcebotChunk& chunk) {
  if (auto s = json::getString(c, "content", chunk.content); !s) return s;
  if (auto s = lineNumberOf(c, "contentStart", chunk.contentStart); !s) return s;
  std::vector<int64_t> starts;
  auto s = decodeList(c, "matchRanges", starts, [](const json::Value& r, int64_t& start) {
    return lineNumberOf(r, "start", start);
  });
  if (!s) return s;
  chunk.matchStarts = std::move(starts);
  return ok();
}

Status decodeFile(const json::Value& f, SourcebotFile& file) {
  // The file name arrives as an object with a "text" member, unlike the plain strings read below
  // it.
  auto name = objectAt(f, "fileName");
  if (!name) return fail(name.error());
  if (*name != nullptr) {
    if (auto s = json::getString(**name, "text", file.fileName); !s) return s;
  }
  if (auto s = json::getString(f, "repository", file.repository); !s) return s;
  if (auto s = json::getString(f, "language", file.language); !s) return s;
  if (auto s = json::getString(f, "webUrl", file.webUrl); !s) return s;
  // Decoded by hand because decodeList accepts just objects and nulls, while branches are strings.
  // A null still becomes an empty entry, as it does in the other lists.
  auto branches = arrayAt(f, "branches");
  if (!branches) return fail(branches.error());
  if (*branches != nullptr) {
    for (const auto& b : **branches) {
      if (b.is_null()) {
        file.branches.emplace_back();
      } else if (b.is_string()) {
        file.branches.push_back(b.get<std::string>());
      } else {
        return fail(errorf("branches: expected a string"));
      }
    }
  }
  return decodeList(f, "chunks", file.chunks, decodeChunk);
}

// Pads s with blanks to `width` characters (UTF-8 code points), as a terminal counts columns
// for most text.
std::string padRight(std::string s, size_t width) {
  // Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx). "é" is two bytes, 0xC3 and
  // 0xA9, but counts as one character.
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  // The comparison also guards the subtraction, which is unsigned and would wrap round for a
  // longer text. Such text is returned uncut.
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string_view trimTrailingLineBreaks(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The body of an answer below 300; anything else is Sourcebot's refusal.
Result<std::string> judge(Result<net::Response> resp) {
  // A failure to get any answer is passed on unchanged. A redirect status that reaches this point
  // counts as a refusal too, since its body is not the JSON the decoders expect.
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(
        errorf("Sourcebot returned HTTP {}: {}", resp->status, text::trimSpace(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace

std::string baseURL(std::string_view host) { return "https://" + std::string(host); }

// The query is sent even when empty; the other members are left out when empty or zero, which here
// means "not set". A query "foo" with matches 5 and nothing else gives
// {"query":"foo","matches":5}.
std::string encodeSearchRequest(const SourcebotSearchRequest& req) {
  json::Ordered body;
  body["query"] = req.query;
  if (!req.repos.empty()) body["repos"] = req.repos;
  if (req.matches != 0) body["matches"] = req.matches;
  if (req.contextLines != 0) body["contextLines"] = req.contextLines;
  if (req.maxFileCount != 0) body["maxFileCount"] = req.maxFileCount;
  return json::encode(body);
}

Result<std::vector<SourcebotRepo>> decodeRepos(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  std::vector<SourcebotRepo> repos;
  // A null document is taken as an empty list, whereas any other non-array is an error.
  if (doc->is_null()) return repos;
  if (!doc->is_array()) return fail(errorf("expected an array of repositories"));
  for (const auto& e : *doc) {
    SourcebotRepo r;
    if (!e.is_null()) {
      if (auto s = json::requireObject(e); !s) return fail(s.error());
      // Pairs each JSON key with the address of its string field, so one loop reads them all and
      // stops at the first that fails. The integer repoId needs its own call.
      for (auto [key, field] :
           {std::pair{"repoName", &r.repoName}, std::pair{"repoDisplayName", &r.repoDisplayName},
            std::pair{"codeHostType", &r.codeHostType}, std::pair{"webUrl", &r.webUrl},
            std::pair{"indexedAt", &r.indexedAt}}) {
        if (auto s = json::getString(e, key, *field); !s) return fail(s.error());
      }
      if (auto s = json::getInt64(e, "repoId", r.repoId); !s) return fail(s.error());
    }
    repos.push_back(std::move(r));
  }
  return repos;
}

Result<SourcebotSearchResponse> decodeSearchResponse(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  SourcebotSearchResponse resp;
  // As with repositories, null stands for an empty answer: no files and the counters at their
  // defaults.
  if (doc->is_null()) return resp;
  if (auto s = json::requireObject(*doc); !s) return fail(s.error());
  // One malformed file fails the whole response; no partial result is returned.
  if (auto s = decodeList(*doc, "files", resp.files, decodeFile); !s) return fail(s.error());
  if (auto s = json::getBool(*doc, "isSearchExhaustive", resp.isSearchExhaustive); !s) {
    return fail(s.error());
  }
  auto stats = objectAt(*doc, "stats");
  if (!stats) return fail(stats.error());
  if (*stats != nullptr) {
    // The counters sit under "stats" in the JSON but directly in the response record. Without
    // "stats" they keep their defaults, even when files are present.
    for (auto [key, field] :
         {std::pair{"totalMatchCount", &resp.totalMatchCount},
          std::pair{"actualMatchCount", &resp.actualMatchCount},
          std::pair{"fileCount", &resp.fileCount}, std::pair{"duration", &resp.duration}}) {
      if (auto s = json::getInt64(**stats, key, *field); !s) return fail(s.error());
    }
  }
  return resp;
}

Result<std::vector<SourcebotRepo>> sourcebotListRepos(const net::HttpClient& http,
                                                      std::string_view baseURL,
                                                      std::string_view token) {
  // The path is appended as it stands, so baseURL must not end in a slash; baseURL() above builds
  // it that way from a bare host name.
  auto body = judge(http.request("GET", std::string(baseURL) + "/api/repos",
                                 {{"X-Sourcebot-Api-Key", std::string(token)}}));
  if (!body) return fail(body.error());
  auto repos = decodeRepos(*body);
  // Marks errors in the body's content, to tell them from transport errors and HTTP refusals,
  // which are returned without this prefix.
  if (!repos) return fail(wrap("parsing response", repos.error()));
  return repos;
}

Result<SourcebotSearchResponse> sourcebotSearch(const net::HttpClient& http,
                                                std::string_view baseURL, std::string_view token,
                                                const SourcebotSearchRequest& req) {
  // Follows the same steps as sourcebotListRepos, with a POST whose JSON body is built by
  // encodeSearchRequest.
  auto body = judge(http.request(
      "POST", std::string(baseURL) + "/api/search",
      {{"X-Sourcebot-Api-Key", std::string(token)}, {"Content-Type", "application/json"}},
      encodeSearchRequest(req)));
  if (!body) return fail(body.error());
  auto resp = decodeSearchResponse(*body);
  if (!resp) return fail(wrap("parsing response", resp.error()));
  return resp;
}

std::string renderRepos(const std::vector<SourcebotRepo>& repos, const OutsideText& outside) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const auto& r : repos) {
    // Escaping comes before padding, so that the width is that of the text printed. A name longer
    // than 50 characters is kept whole and pushes its URL to the right.
    out += padRight(outside(r.repoName), 50) + "  " + outside(r.webUrl) + "\n";
  }
  return out;
}

std::string renderSearch(const SourcebotSearchResponse& resp, bool stats,
                         const OutsideText& outside) {
  // Returns before the stats line, so a search without files prints just this message even when
  // stats is true.
  if (resp.files.empty()) return "No results.\n";
  // These are the server's totals, so they can exceed the files listed below; the stats line shows
  // both numbers.
  std::string out =
      fmt::format("# {} match(es) across {} file(s)", resp.totalMatchCount, resp.fileCount);
  if (!resp.isSearchExhaustive) {
    out += " (results truncated \u2014 use --files or narrow your query)";
  }
  out += "\n\n";
  for (const auto& f : resp.files) {
    if (f.language.empty()) {
      out += fmt::format("## {}  [{}]\n", outside(f.fileName), outside(f.repository));
    } else {
      out += fmt::format("## {}  [{}]  ({})\n", outside(f.fileName), outside(f.repository),
                         outside(f.language));
    }
    if (!f.webUrl.empty()) out += fmt::format("   {}\n", outside(f.webUrl));
    for (const auto& c : f.chunks) {
      // The line of the first match, which context lines may push below the chunk's start.
      int64_t line = c.matchStarts.empty() ? c.contentStart : c.matchStarts.front();
      // Trailing newlines are cut because the format adds its own. Newlines inside the chunk stay,
      // so its later lines appear without the "L" prefix.
      out += fmt::format("   L{}: {}\n", line, outside(trimTrailingLineBreaks(c.content)));
    }
    out += "\n";
  }
  if (stats) {
    // The duration is in nanoseconds and is shown in whole milliseconds, rounded down: 2500000
    // prints as 2ms.
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                       resp.files.size(), resp.fileCount, resp.totalMatchCount,
                       resp.duration / 1000000, resp.isSearchExhaustive);
  }
  return out;
}

}  // namespace varno::codesearch
