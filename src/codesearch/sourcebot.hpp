#pragma once
// Sourcebot's HTTP API (searches served from a Zoekt index): the repository list and code
// search, and their plain-text renderings for a terminal or an agent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace varno::codesearch {

// Every Sourcebot request uses a client with this overall time-out.
inline constexpr std::chrono::seconds kSourcebotTimeout{15};

// "https://" + host.
std::string baseURL(std::string_view host);

// One element of GET /api/repos.
struct SourcebotRepo {
  int64_t repoId = 0;
  std::string repoName;
  std::string repoDisplayName;
  std::string codeHostType;
  std::string webUrl;
  std::string indexedAt;
};

// The body of POST /api/search. Zero counts and an empty repository list are left out of the
// JSON, so the server's own defaults apply to them.
struct SourcebotSearchRequest {
  std::string query;
  std::vector<std::string> repos;
  int matches = 0;
  int contextLines = 0;
  int maxFileCount = 0;
};
// The compact JSON body: query, repos, matches, contextLines, maxFileCount.
std::string encodeSearchRequest(const SourcebotSearchRequest& req);

struct SourcebotChunk {
  std::string content;               // possibly several lines
  int64_t contentStart = 0;          // contentStart.lineNumber: the chunk's first line
  std::vector<int64_t> matchStarts;  // matchRanges[].start.lineNumber
};

struct SourcebotFile {
  std::string fileName;  // fileName.text: the file's path
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<std::string> branches;
  std::vector<SourcebotChunk> chunks;
};

struct SourcebotSearchResponse {
  std::vector<SourcebotFile> files;
  bool isSearchExhaustive = false;
  int64_t totalMatchCount = 0;
  int64_t actualMatchCount = 0;
  int64_t fileCount = 0;
  int64_t duration = 0;  // nanoseconds
};

// Decoders of the success bodies (the error is the decoder's, unwrapped).
Result<std::vector<SourcebotRepo>> decodeRepos(std::string_view body);
Result<SourcebotSearchResponse> decodeSearchResponse(std::string_view body);

// GET baseURL/api/repos with X-Sourcebot-Api-Key. A status of 300 or more fails with
// "Sourcebot returned HTTP %d: %s", an undecodable answer with "parsing response: %w".
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const net::HttpClient& http,
                                                      std::string_view baseURL,
                                                      std::string_view token);
// POST baseURL/api/search with the request as JSON; failures as for sourcebotListRepos.
Result<SourcebotSearchResponse> sourcebotSearch(const net::HttpClient& http,
                                                std::string_view baseURL, std::string_view token,
                                                const SourcebotSearchRequest& req);

// Text from the server as it may be shown (see cli::Context::outsideText).
using OutsideText = std::function<std::string(std::string_view)>;

// "No repositories indexed.\n", or one "%-50s  %s\n" line (name, web URL) per repository.
std::string renderRepos(const std::vector<SourcebotRepo>& repos, const OutsideText& outside);
// "No results.\n", or the summary, one block per file and with `stats` the statistics line.
std::string renderSearch(const SourcebotSearchResponse& resp, bool stats,
                         const OutsideText& outside);

}  // namespace varno::codesearch
