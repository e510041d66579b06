#pragma once
// The HTTP/1.1 wire format as the server speaks it, apart from sockets and event loops: tokens
// and header values, request targets, status lines and the head of an answer.
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.hpp"

namespace varno::net::wire {

// Without the optional white space (spaces and tabs) that HTTP allows around header values.
std::string_view trimOws(std::string_view s);
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);
// Whether a comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token);
// The peer's address as text and its port.
void addressText(const sockaddr_storage& sa, std::string& ip, int& port);
// The standard reason phrase of a status; empty for a status without one.
std::string_view reasonPhrase(int status);
// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale; made once per second per thread.
const std::string& httpDate();
// The same form of a given time.
std::string formatHttpDate(std::time_t t);
// Splits the request target into the path, decoded for routing ("/slot%2Ffree" routes as
// "/slot/free"), and the raw query. False for a target that is not a path, an absolute URL
// or "*", or that holds a bad escape or an escaped NUL ("%00", which no name holds and which
// would end a C string early).
bool splitTarget(std::string_view target, std::string& path, std::string& query);
// The status line and header fields of an answer, written into `room` (whose earlier text goes,
// and whose capacity is used again).
std::string answerHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                       bool close, std::string room = {});

// ---- requests, as they arrive ------------------------------------------------------------------

// Where the scan of a request's first bytes stands: the head's length once all of it is in
// (through its empty line), or a status to refuse it with (400, 431, 505) as soon as that is
// certain. Neither: more bytes are needed.
struct HeadScan {
  size_t length = 0;
  int status = 0;
  int minor = 1;  // the request line's HTTP/1.x, once that line is in; frames a refusal
};
// Scans `data` (the bytes of one request from its first, after any empty lines) from `checked`,
// which keeps its place between calls. Every line must end in CR LF; the request line is
// checked as soon as it is complete; a head longer than `maxBytes` is refused.
HeadScan scanHead(std::string_view data, size_t maxBytes, size_t& checked);

// A request's head. The views point into the bytes given to parseHead.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor = 1;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // values without OWS
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;  // HTTP/1.1 without "Connection: close"
  bool expectContinue = false;
  int refuse = 0;  // 417 (an unknown expectation) or 501 (a transfer coding other than chunked)
  std::string_view host;  // the Host field's name part (no port); empty without one
  // A browser sent it from another site: an Origin that is not the Host's scheme, name and
  // port, a second Origin, or Sec-Fetch-Site "cross-site" or "same-site".
  bool crossSite = false;
};
// Parses a complete head as scanHead found it: 0, or 400 (505) for a malformed one. A request
// must carry one Host field (HTTP/1.0: at most one) that reads as a host and an optional port.
// `out` may be one used before: it is reset first.
int parseHead(std::string_view head, RequestHead& out);

// Whether a Host's name part is an IP literal (dotted IPv4, or IPv6 in brackets) or one of
// `names` (lower case), letter case aside.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names);

// A chunked body as its bytes arrive.
class ChunkedReader {
 public:
  enum class Step { kMore, kDone, kBad, kOverLimit };
  // Takes what it can of `data` (`used` says how much), adding the chunks' bytes to `body`,
  // which may not grow beyond `limit`.
  Step read(std::string_view data, size_t& used, std::string& body, size_t limit);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer };
  State state_ = State::kSize;
  uint64_t left_ = 0;
  size_t trailerBytes_ = 0;
};

// ---- answers, as a client reads them -----------------------------------------------------------

// One answer read off a connection: its status line and fields, then its body framed by its
// length, by chunks, or by the end of the connection.
class ResponseReader {
 public:
  enum class Step { kMore, kDone, kBad };
  explicit ResponseReader(size_t maxBody) : maxBody_(maxBody) {}
  // Takes what it can of `data` (`used` says how much); a head is taken once all of it is in.
  Step read(std::string_view data, size_t& used);
  // The peer closed the connection: true when that ends the answer (a body without a length).
  bool endsAtClose() const { return headDone_ && toClose_; }

  int status() const { return status_; }
  bool keepAlive() const { return keepAlive_ && !toClose_; }
  const std::string& location() const { return location_; }
  const std::string& retryAfter() const { return retryAfter_; }  // at most 64 bytes of it
  std::string& body() { return body_; }

 private:
  Step readHead(std::string_view data, size_t& used);

  size_t maxBody_;
  size_t checked_ = 0;
  bool headDone_ = false;
  int status_ = 0;
  bool keepAlive_ = true;
  bool toClose_ = false;  // the body runs until the peer closes
  bool chunked_ = false;
  uint64_t left_ = 0;
  ChunkedReader chunks_;
  std::string location_;
  std::string retryAfter_;
  std::string body_;
};

}  // namespace varno::net::wire
