#include "net/http_server.hpp"

#include "base/text.hpp"

// HTTP/1.1 over our own accept loop: every connection has its own thread (a handler waiting on
// a lock never holds up another path), idle connections never delay a shutdown, and no
// descriptor is closed while another thread may still use its number. Requests are parsed here
// rather than by a library, which keeps the server's dependencies (and start-up) small.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varno::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutMs = 5000;    // reading a request, writing an answer
constexpr int kIdleTimeoutMs = 5000;  // a keep-alive connection waiting for its next request
constexpr int kLingerMs = 500;        // reading what a refused client still sends, see linger()
constexpr size_t kMaxRequestsPerConnection = 100;
constexpr size_t kMaxHeaderBytes = 1 << 20;  // request line and header fields
constexpr size_t kMaxBodyBytes = 64 << 20;
constexpr size_t kMaxChunkLine = 4096;  // chunk size and extensions
constexpr size_t kReadChunk = 64 * 1024;

using text::equalFold;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalFold(trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Waits until fd is ready for `events`; false on time-out. Errors and hang-ups count as ready,
// so that the following call reports them.
bool waitReady(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void addressText(const sockaddr_storage& sa, std::string& ip, int& port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  ip = host;
}

std::string_view reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [code, text] : kReasons) {
    if (code == status) return text;
  }
  return {};
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday % 7], t.tm_mday,
                     kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// Sends a and then b with as few calls as the socket allows: a small answer leaves in one
// segment. False when the peer is gone or stops reading for kIoTimeoutMs.
bool sendAll(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  iovec* cur = iov;
  size_t left = 2;
  while (left > 0 && cur->iov_len == 0) ++cur, --left;
  while (left > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = left;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, kIoTimeoutMs)) {
        continue;
      }
      return false;
    }
    auto sent = static_cast<size_t>(n);
    while (left > 0 && sent >= cur->iov_len) {
      sent -= cur->iov_len;
      ++cur, --left;
    }
    if (left > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + sent;
      cur->iov_len -= sent;
    }
  }
  return true;
}

// The bytes received on a connection that no request has consumed yet. They are kept across
// the requests of a connection, so that pipelined requests are not lost.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kReadChunk) {}

  bool buffered() const { return begin_ < end_; }
  size_t available() const { return end_ - begin_; }

  // Reads what has arrived, waiting at most kIoTimeoutMs for it. False at the end of the
  // stream, on an error or when the time runs out.
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buf_.size() - end_ < kReadChunk / 4) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() - end_ < kReadChunk / 4) buf_.resize(buf_.size() * 2);
    }
    for (;;) {
      if (!waitReady(fd_, POLLIN, kIoTimeoutMs)) return false;
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return false;
    }
  }

  enum class Line { Ok, TooLong, Closed };

  // The next line without its CR LF (or bare LF). It may take at most `budget` bytes with the
  // line break; what it takes is deducted.
  Line readLine(std::string& line, size_t& budget) {
    size_t scanned = 0;
    for (;;) {
      const char* start = buf_.data() + begin_;
      size_t avail = end_ - begin_;
      const void* nl = std::memchr(start + scanned, '\n', avail - scanned);
      if (nl) {
        auto len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        if (len + 1 > budget) return Line::TooLong;
        budget -= len + 1;
        size_t keep = len > 0 && start[len - 1] == '\r' ? len - 1 : len;
        line.assign(start, keep);
        begin_ += len + 1;
        return Line::Ok;
      }
      scanned = avail;
      if (avail >= budget) return Line::TooLong;
      if (!fill()) return Line::Closed;
    }
  }

  // Appends exactly n bytes to out; false when the stream ends first.
  bool readExact(std::string& out, size_t n) {
    for (;;) {
      size_t take = std::min(n, available());
      out.append(buf_.data() + begin_, take);
      begin_ += take;
      n -= take;
      if (n == 0) return true;
      if (!fill()) return false;
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct WireRequest {
  std::string method;
  std::string path;
  std::string query;
  int minor = 1;  // HTTP/1.minor
  Headers headers;
  std::string body;
  bool keepAlive = false;

  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return &v;
    }
    return nullptr;
  }
};

// How reading a request ended: a request to serve, a connection to drop without an answer
// (closed, timed out), or a status to answer before closing (malformed or too large).
struct ReadResult {
  static constexpr int kRequest = 0;
  static constexpr int kDrop = -1;
  int status = kRequest;
};

// Splits the request target into the path, decoded for routing ("/slot%2Ffree" routes as
// "/slot/free"), and the raw query. False for a target that is not a path, an absolute URL
// or "*", or that holds a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (target == "*") {
    path = "*";
    return true;
  }
  if (target.front() != '/') {
    // Absolute form, as sent to proxies: only the path and query count here.
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    auto slash = target.find_first_of("/?", sep + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      query = std::string(target.substr(1));
      path = "/";
      return true;
    }
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  path.clear();
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = hexValue(target[i + 1]);
    int lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Reads a chunked body and its trailer section into req.body.
ReadResult readChunked(Reader& in, WireRequest& req, size_t& headerBudget) {
  std::string line;
  for (;;) {
    size_t budget = kMaxChunkLine;
    switch (in.readLine(line, budget)) {
      case Reader::Line::Ok:
        break;
      case Reader::Line::TooLong:
        return {400};
      case Reader::Line::Closed:
        return {ReadResult::kDrop};
    }
    size_t size = 0;
    size_t digits = 0;
    for (; digits < line.size(); ++digits) {
      int v = hexValue(line[digits]);
      if (v < 0) break;
      if (size > (kMaxBodyBytes >> 4)) return {413};
      size = size * 16 + static_cast<size_t>(v);
    }
    std::string_view rest = trimSpace(std::string_view(line).substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) return {400};
    if (size == 0) break;
    if (size > kMaxBodyBytes - req.body.size()) return {413};
    if (!in.readExact(req.body, size)) return {ReadResult::kDrop};
    budget = 2;
    switch (in.readLine(line, budget)) {
      case Reader::Line::Ok:
        if (!line.empty()) return {400};
        break;
      case Reader::Line::TooLong:
        return {400};
      case Reader::Line::Closed:
        return {ReadResult::kDrop};
    }
  }
  // Trailer fields count against the header bound and are not used.
  for (;;) {
    switch (in.readLine(line, headerBudget)) {
      case Reader::Line::Ok:
        break;
      case Reader::Line::TooLong:
        return {431};
      case Reader::Line::Closed:
        return {ReadResult::kDrop};
    }
    if (line.empty()) return {};
  }
}

// Reads one request: request line, header fields and body. Sends "100 Continue" when the client
// waits for it.
ReadResult readRequest(int fd, Reader& in, WireRequest& req) {
  size_t budget = kMaxHeaderBytes;
  std::string line;
  auto next = [&]() -> ReadResult {
    switch (in.readLine(line, budget)) {
      case Reader::Line::Ok:
        return {};
      case Reader::Line::TooLong:
        return {431};
      case Reader::Line::Closed:
        return {ReadResult::kDrop};
    }
    return {ReadResult::kDrop};
  };
  // Empty lines before the request line are skipped (some clients end a body with CR LF).
  do {
    if (auto r = next(); r.status != ReadResult::kRequest) return r;
  } while (line.empty());

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return {400};
  std::string_view lineView(line);
  std::string_view method = lineView.substr(0, sp1);
  std::string_view target = lineView.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = lineView.substr(sp2 + 1);
  if (!isToken(method)) return {400};
  if (version.size() != 8 || !version.starts_with("HTTP/") ||
      !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return {400};
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return {505};
  req.minor = version[7] - '0';
  req.method = std::string(method);
  if (!splitTarget(target, req.path, req.query)) return {400};

  for (;;) {
    if (auto r = next(); r.status != ReadResult::kRequest) return r;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return {400};  // obsolete line folding
    auto colon = line.find(':');
    if (colon == std::string::npos) return {400};
    std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = trimSpace(std::string_view(line).substr(colon + 1));
    if (!isToken(name)) return {400};
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return {400};
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }

  req.keepAlive = req.minor == 1;
  for (const auto& [k, v] : req.headers) {
    if (equalFold(k, "Connection") && hasToken(v, "close")) req.keepAlive = false;
  }

  // Framing of the body. Both a transfer coding and a length, or lengths that disagree, could
  // make us and a proxy in front of us see different requests: refused.
  bool chunked = false;
  std::optional<size_t> length;
  std::string coding;
  for (const auto& [k, v] : req.headers) {
    if (equalFold(k, "Transfer-Encoding")) {
      coding += (coding.empty() ? "" : ",") + v;
    } else if (equalFold(k, "Content-Length")) {
      std::string_view rest = v;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trimSpace(rest.substr(0, comma));
        if (item.empty() || item.size() > 18 ||
            !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return {400};
        }
        size_t n = std::stoull(std::string(item));
        if (length && *length != n) return {400};
        length = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (!coding.empty()) {
    if (length) return {400};
    if (!equalFold(trimSpace(coding), "chunked")) return {501};
    chunked = true;
  }
  if (length && *length > kMaxBodyBytes) return {413};
  bool bodyFollows = chunked || (length && *length > 0);

  // HTTP/1.0 clients know no expectations; their Expect fields are ignored.
  if (const std::string* expect = req.find("Expect"); expect && req.minor == 1) {
    if (!equalFold(*expect, "100-continue")) return {417};
    if (bodyFollows && !in.buffered() && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return {ReadResult::kDrop};
    }
  }
  if (chunked) return readChunked(in, req, budget);
  if (length && !in.readExact(req.body, *length)) return {ReadResult::kDrop};
  return {};
}

// The status line and header fields of an answer.
std::string answerHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                       bool close) {
  std::string head;
  head.reserve(256);
  std::string_view reason = reasonPhrase(status);
  if (reason.empty()) {
    head += fmt::format("HTTP/1.{} {:03} status code {}\r\n", minor, status, status);
  } else {
    head += fmt::format("HTTP/1.{} {:03} {}\r\n", minor, status, reason);
  }
  bool ownType = false;
  for (const auto& [k, v] : out.headers) ownType = ownType || equalFold(k, "Content-Type");
  if (bodyAllowed) {
    head += fmt::format("Content-Length: {}\r\n", out.body.size());
    if (!ownType && (!out.body.empty() || !out.contentType.empty())) {
      head += "Content-Type: ";
      head += out.contentType.empty() ? "text/plain; charset=utf-8" : out.contentType;
      head += "\r\n";
    }
  }
  head += "Date: " + httpDate() + "\r\n";
  for (const auto& [k, v] : out.headers) {
    // Framing stays ours; a line break in a value would let it add header fields of its own.
    if (!isToken(k) || equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
        equalFold(k, "Connection")) {
      continue;
    }
    head += k;
    head += ": ";
    for (char c : v) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool ServerRequest::fromLoopback() const {
  in_addr a4{};
  if (::inet_pton(AF_INET, remoteAddr.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, remoteAddr.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

void ServerResponse::text(int st, std::string_view message) {
  status = st;
  contentType = "text/plain; charset=utf-8";
  body = std::string(message) + "\n";
}

void ServerResponse::json(int st, std::string_view b) {
  status = st;
  contentType = "application/json";
  body = std::string(b) + "\n";
}

struct HttpServer::Impl {
  std::shared_mutex routesMu;
  std::unordered_map<std::string, std::shared_ptr<const Handler>> routes;

  // Everything below is guarded by mu, except the descriptors' own I/O.
  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  int port = 0;
  int wakeFd = -1;  // readable once stopping; never drained
  std::atomic<bool> stopping{false};
  bool serving = false;           // an accept loop runs
  std::unordered_set<int> conns;  // open connections, closed only by their own thread
  int active = 0;                 // connections reading a request or running a handler
  uint64_t nextId = 0;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;  // threads that are done and can be joined
  std::thread serveThread;

  Impl() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  ServerResponse dispatch(const ServerRequest& req) {
    std::shared_ptr<const Handler> h;
    {
      std::shared_lock lk(routesMu);
      if (auto it = routes.find(req.path); it != routes.end()) h = it->second;
    }
    ServerResponse out;
    if (!h) {
      out.text(404, "404 page not found");
      out.headers.emplace_back("X-Content-Type-Options", "nosniff");
      return out;
    }
    try {
      (*h)(req, out);
    } catch (...) {
      out = ServerResponse{};
      out.text(500, "internal server error");
    }
    if (out.status < 100 || out.status > 999) {
      out = ServerResponse{};
      out.text(500, "internal server error");
    }
    return out;
  }

  // What becomes of a connection after a request.
  enum class After { Keep, Close, Linger };

  After serveOne(int fd, Reader& in, const std::string& ip, int peerPort, bool last) {
    WireRequest req;
    ReadResult r = readRequest(fd, in, req);
    if (r.status == ReadResult::kDrop) return After::Close;
    if (r.status != ReadResult::kRequest) {
      // The rest of the request is unread: answer and close.
      ServerResponse out;
      out.text(r.status, fmt::format("{} {}", r.status, reasonPhrase(r.status)));
      out.body.pop_back();  // no line break, as other servers answer these
      sendAll(fd, answerHead(req.minor, r.status, out, true, true),
              req.method == "HEAD" ? std::string_view() : std::string_view(out.body));
      return After::Linger;
    }
    ServerRequest sr;
    sr.method = std::move(req.method);
    sr.path = std::move(req.path);
    sr.query = std::move(req.query);
    sr.headers = std::move(req.headers);
    sr.body = std::move(req.body);
    sr.remoteAddr = ip;
    sr.remotePort = peerPort;
    ServerResponse out = dispatch(sr);

    bool bodyAllowed = out.status >= 200 && out.status != 204 && out.status != 304;
    bool close = !req.keepAlive || last || stopping;
    std::string head = answerHead(req.minor, out.status, out, bodyAllowed, close);
    std::string_view body =
        bodyAllowed && sr.method != "HEAD" ? std::string_view(out.body) : std::string_view();
    if (!sendAll(fd, head, body)) return After::Close;
    return close ? After::Linger : After::Keep;
  }

  // Closing with unread request bytes in the socket would reset the connection and could
  // destroy the answer before the client reads it; so stop sending and read what still comes,
  // for a short while.
  void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    char buf[16 * 1024];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents != 0) return;
      ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) return;
      if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Waits for the next request on a connection; false when idle too long or stopping.
  bool waitForRequest(int fd, const Reader& in, int timeoutMs) {
    if (in.buffered()) return !stopping;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents != 0) return false;
      return true;
    }
  }

  void connection(int fd, uint64_t id) {
    Reader in(fd);
    std::string ip;
    int peerPort = 0;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      addressText(sa, ip, peerPort);
    }
    After after = After::Close;
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!waitForRequest(fd, in, served == 0 ? kIoTimeoutMs : kIdleTimeoutMs)) break;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        ++active;
      }
      after = serveOne(fd, in, ip, peerPort, served + 1 == kMaxRequestsPerConnection);
      {
        std::lock_guard lk(mu);
        if (--active == 0) cv.notify_all();
      }
      if (after != After::Keep) break;
    }
    if (after == After::Linger && !stopping) linger(fd);
    {
      std::lock_guard lk(mu);
      conns.erase(fd);
      finished.push_back(id);
    }
    ::close(fd);
  }

  // Joins the connection threads that are done. Called with mu held; a finished thread no
  // longer takes mu, so the join cannot wait on us.
  void reap() {
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      it->second.join();
      threads.erase(it);
    }
    finished.clear();
  }

  void spawn(int fd) {
    std::lock_guard lk(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    reap();
    uint64_t id = nextId++;
    conns.insert(fd);
    try {
      threads.emplace(id, std::thread([this, fd, id] { connection(fd, id); }));
    } catch (...) {
      conns.erase(fd);
      ::close(fd);
    }
  }

  Status acceptLoop(int lfd) {
    for (;;) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return fail(errorf("accept: poll: {}", errnoText(errno)));
      if (stopping) return ok();
      if (n <= 0 || p[0].revents == 0) continue;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        switch (err) {
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM: {
            // Out of descriptors or memory: back off briefly instead of spinning.
            pollfd w{wakeFd, POLLIN, 0};
            ::poll(&w, 1, 10);
            continue;
          }
          case EBADF:
          case EINVAL:
          case ENOTSOCK:
          case EOPNOTSUPP:
          case EFAULT:
            return fail(errorf("accept tcp: {}", errnoText(err)));
          default:
            continue;  // the connection failed before we took it; serve the next one
        }
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      spawn(fd);
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  close();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return !impl_->serving; });
    threads.swap(impl_->threads);
    impl_->finished.clear();
  }
  // Handlers still running finish on their own; their connections are already shut down.
  for (auto& [id, t] : threads) t.join();
}

void HttpServer::handle(std::string path, Handler h) {
  std::unique_lock lk(impl_->routesMu);
  impl_->routes[std::move(path)] = std::make_shared<const Handler>(std::move(h));
}

Result<int> HttpServer::listen(const std::string& host, int port) {
  std::string portText = std::to_string(port);
  std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
  if (port < 0 || port > 65535) {
    return fail(errorf("listen tcp: address {}: invalid port", portText));
  }
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->listenFd >= 0) return fail(errorf("listen tcp {}: already listening", addr));
    if (impl_->stopping) return fail(errorf("listen tcp {}: server closed", addr));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string name = host.empty() ? "0.0.0.0" : host;
  if (int rc = ::getaddrinfo(name.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return fail(errorf("listen tcp: lookup {}: {}", host, why));
  }
  std::vector<addrinfo*> candidates;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  int fd = -1;
  std::string lastErr = "no address";
  for (auto* ai : candidates) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = "bind: " + errnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = "listen: " + errnoText(errno);
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(errorf("listen tcp {}: {}", addr, lastErr));

  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  std::string ip;
  int bound = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, ip, bound);
  std::lock_guard lk(impl_->mu);
  if (impl_->listenFd >= 0 || impl_->stopping) {
    ::close(fd);
    return fail(errorf("listen tcp {}: server closed or already listening", addr));
  }
  impl_->listenFd = fd;
  impl_->port = bound;
  return bound;
}

void HttpServer::start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->serveThread.joinable()) return;
  impl_->serveThread = std::thread([this] { (void)serve(); });
}

Status HttpServer::serve() {
  int lfd;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return ok();
    if (impl_->listenFd < 0) return fail(errorf("serve: not listening"));
    if (impl_->serving) return fail(errorf("serve: already serving"));
    impl_->serving = true;
    lfd = impl_->listenFd;
  }
  Status st = impl_->acceptLoop(lfd);
  std::lock_guard lk(impl_->mu);
  ::close(lfd);
  impl_->listenFd = -1;
  impl_->serving = false;
  impl_->cv.notify_all();
  return st;
}

void HttpServer::close() {
  std::unique_lock lk(impl_->mu);
  impl_->stopping = true;
  for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  if (!impl_->serving && impl_->listenFd >= 0) {
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
  }
  impl_->wake();
  // The accept loop leaves at once; wait for it so that the port is free when we return.
  impl_->cv.wait(lk, [&] { return !impl_->serving; });
}

void HttpServer::shutdown(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  {
    std::unique_lock lk(impl_->mu);
    impl_->stopping = true;
    impl_->wake();  // the accept loop and idle connections leave
    impl_->cv.wait_until(lk, deadline, [&] { return impl_->active == 0; });
  }
  close();
}

int HttpServer::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

}  // namespace varno::net
