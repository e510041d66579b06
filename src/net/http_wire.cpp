#include "net/http_wire.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/swar.hpp"
#include "base/text.hpp"

namespace varno::net::wire {

using namespace std::string_view_literals;

using text::equalFold;
using text::hexValue;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (int b = '0'; b <= '9'; ++b) t[static_cast<size_t>(b)] = true;
    for (int b = 'a'; b <= 'z'; ++b)
      t[static_cast<size_t>(b)] = t[static_cast<size_t>(b - 32)] = true;
    for (char b : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(b)] = true;
    return t;
  }();
  return kToken[c];
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalFold(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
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
      {421, "Misdirected Request"},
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

std::string formatHttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Made once per second per thread, which is all the field's resolution needs.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == last) return cached;
  cached = formatHttpDate(now);
  last = now;
  return cached;
}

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
      if (target.find("%00") != std::string_view::npos) return false;
      query = std::string(target.substr(1));
      path = "/";
      return true;
    }
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    if (target.find("%00", q) != std::string_view::npos) return false;
    query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  path.clear();
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      size_t run = std::min(target.find('%', i), target.size());  // copied whole
      path.append(target.substr(i, run - i));
      i = run - 1;
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = hexValue(target[i + 1]);
    int lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0 || (hi | lo) == 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

namespace {

std::string buildHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                      bool close, std::string room) {
  std::string head = std::move(room);
  head.clear();
  head.reserve(256);
  // Built by hand: every answer but the cached empty 200 comes here.
  auto number = [&head](size_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    head.append(digits, end);
  };
  std::string_view reason = reasonPhrase(status);
  head += "HTTP/1."sv;
  head += static_cast<char>('0' + minor);
  head += ' ';
  number(static_cast<size_t>(status));  // 100 to 999
  head += ' ';
  if (reason.empty()) {
    head += "status code "sv;
    number(static_cast<size_t>(status));
  } else {
    head += reason;
  }
  head += "\r\n"sv;
  bool ownType = false;
  for (const auto& [k, v] : out.headers) ownType = ownType || equalFold(k, "Content-Type");
  if (bodyAllowed) {
    head += "Content-Length: "sv;
    number(out.body.size());
    head += "\r\n"sv;
    if (!ownType && (!out.body.empty() || !out.contentType.empty())) {
      head += "Content-Type: "sv;
      head += out.contentType.empty() ? "text/plain; charset=utf-8"sv
                                      : std::string_view(out.contentType);
      head += "\r\n"sv;
    }
  }
  head += "Date: "sv;
  head += httpDate();
  head += "\r\n"sv;
  for (const auto& [k, v] : out.headers) {
    // Framing stays ours; a line break in a value would let it add header fields of its own.
    if (!isToken(k) || equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
        equalFold(k, "Connection")) {
      continue;
    }
    head += k;
    head += ": "sv;
    for (char c : v) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n"sv;
  }
  if (close) head += "Connection: close\r\n"sv;
  head += "\r\n"sv;
  return head;
}

// The answer most requests get, an empty 200 on a connection that stays, whole; built again
// when the date changes.
const std::string& emptyOkHead() {
  thread_local std::string date, head;
  if (const std::string& now = httpDate(); now != date) {
    date = now;
    head = buildHead(1, 200, ServerResponse{}, true, false, std::move(head));
  }
  return head;
}

}  // namespace

std::string answerHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                       bool close, std::string room) {
  if (minor == 1 && status == 200 && bodyAllowed && !close && out.body.empty() &&
      out.contentType.empty() && out.headers.empty()) {
    room.assign(emptyOkHead());
    return room;
  }
  return buildHead(minor, status, out, bodyAllowed, close, std::move(room));
}

// ---- requests ----------------------------------------------------------------------------------

namespace {

constexpr size_t kMaxChunkLine = 4096;     // a chunk's size line with its extensions
constexpr size_t kMaxTrailer = 64 * 1024;  // the trailer fields after the last chunk

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the first line of a head ends: at the CR of its CR LF; npos when no line ends. A line
// feed without its carriage return ends nothing: the scans before refuse it, and so does this.
size_t lineEnd(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  if (!lf) return std::string_view::npos;
  size_t i = static_cast<size_t>(static_cast<const char*>(lf) - s.data());
  return i > 0 && s[i - 1] == '\r' ? i - 1 : std::string_view::npos;
}

// A field value's characters: visible ones, spaces, tabs and bytes above ASCII.
bool isFieldText(std::string_view v) {
  auto ok = [](unsigned char c) { return c < 0x20 ? c == '\t' : c != 0x7f; };
  const char* p = v.data();
  const char* end = p + v.size();
  if constexpr (swar::kUsable) {
    // Eight bytes at a time; a word with a tab (or a bad byte) is looked at byte by byte.
    for (; end - p >= 8; p += 8) {
      uint64_t w = swar::load(p);
      if (swar::below(w, 0x20) | swar::equalTo(w, 0x7f)) {
        for (int i = 0; i < 8; ++i) {
          if (!ok(static_cast<unsigned char>(p[i]))) return false;
        }
      }
    }
  }
  for (; p != end; ++p) {
    if (!ok(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// "HTTP/1.1" and the like: the minor version, -505 for another major, -400 for no version at
// all. A later 1.x reads as 1.1, the highest this side speaks, as RFC 9112 has it.
int versionOf(std::string_view v) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) {
    return -400;
  }
  if (v[5] != '1') return -505;
  return v[7] == '0' ? 0 : 1;
}

// The request line: 0 with its parts, or the status to refuse it with.
int parseRequestLine(std::string_view line, RequestHead& out) {
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  int minor = versionOf(last == std::string_view::npos ? "" : line.substr(last + 1));
  if (minor == -505) return 505;  // whatever the rest says
  if (minor < 0 || first == last) return 400;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, last - first - 1);
  out.minor = minor;
  if (!isToken(out.method) || out.target.empty()) return 400;
  for (unsigned char c : out.target) {
    if (c <= 0x20 || c == 0x7f) return 400;
  }
  return 0;
}

// A field line "name: value"; false for one that is not.
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) {
  // memchr, not find(): g++ expands the latter into a loop a byte at a time.
  const void* at = std::memchr(line.data(), ':', line.size());
  if (!at) return false;
  size_t colon = static_cast<size_t>(static_cast<const char*>(at) - line.data());
  name = line.substr(0, colon);
  value = trimOws(line.substr(colon + 1));
  return isToken(name) && isFieldText(value);
}

// A Host value (or an origin's part after "scheme://"): uri-host [":" port], as RFC 9110 gives
// them. False for a value that is not one; `name` keeps an IPv6 literal's brackets.
bool splitHost(std::string_view v, std::string_view& name, std::string_view& port) {
  static constexpr auto kName = [] {
    std::array<bool, 256> t{};
    for (int b = '0'; b <= '9'; ++b) t[static_cast<size_t>(b)] = true;
    for (int b = 'a'; b <= 'z'; ++b)
      t[static_cast<size_t>(b)] = t[static_cast<size_t>(b - 32)] = true;
    for (char b : std::string_view("-._~%!$&'()*+,;=")) t[static_cast<unsigned char>(b)] = true;
    return t;
  }();
  std::string_view inside;
  port = {};
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return false;
    name = v.substr(0, close + 1);
    inside = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    for (char c : inside) {
      if (!kName[static_cast<unsigned char>(c)] && c != ':') return false;
    }
  } else {
    auto colon = v.rfind(':');
    name = v.substr(0, colon);
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
    for (char c : name) {
      if (!kName[static_cast<unsigned char>(c)]) return false;
    }
  }
  return std::all_of(port.begin(), port.end(), isDigit);
}

// A port as text: its number, the default when there is none, -1 when too long to be one.
int portNumber(std::string_view port, int fallback) {
  if (port.empty()) return fallback;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5) return -1;
  int n = 0;
  for (char c : port) n = n * 10 + (c - '0');
  return n;
}

// Whether an Origin names the site of the Host a request went to. A Host without a port is taken
// at the origin's own default, which a proxy in front of the server may have left out.
bool sameOrigin(std::string_view origin, std::string_view host) {
  int fallback = 0;
  if (origin.size() > 7 && equalFold(origin.substr(0, 7), "http://")) {
    origin.remove_prefix(7);
    fallback = 80;
  } else if (origin.size() > 8 && equalFold(origin.substr(0, 8), "https://")) {
    origin.remove_prefix(8);
    fallback = 443;
  } else {
    return false;  // "null" (a sandboxed or local page), or a scheme that is no site of ours
  }
  std::string_view originName, originPort, hostName, hostPort;
  if (!splitHost(origin, originName, originPort) || originName.empty() ||
      !splitHost(host, hostName, hostPort)) {
    return false;
  }
  return equalFold(originName, hostName) &&
         portNumber(originPort, fallback) == portNumber(hostPort, fallback);
}

// The framing that a head's fields give: a length, and the transfer codings.
struct Framing {
  std::optional<uint64_t> length;
  std::string codings;  // every Transfer-Encoding value, joined with commas
};

// Reads the field lines after a head's start line, through the empty line: every field goes to
// `each`, and the framing fields also into `f`. False for a folded line, a line that is not
// "name: value", a malformed length or lengths that disagree.
template <typename Each>
bool readFields(std::string_view fields, Framing& f, Each each) {
  for (;;) {
    auto eol = lineEnd(fields);
    if (eol == std::string_view::npos) return false;
    std::string_view line = fields.substr(0, eol);
    fields.remove_prefix(eol + 2);
    if (line.empty()) return true;
    // Obsolete line folding would join two lines into one value: refused.
    if (line.front() == ' ' || line.front() == '\t') return false;
    std::string_view name, value;
    if (!splitField(line, name, value)) return false;
    if (equalFold(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          !isDigit(value.front()) || (f.length && *f.length != n)) {
        return false;
      }
      f.length = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      // An empty one names no coding, yet says that the length does not frame the message.
      if (value.empty()) return false;
      f.codings += (f.codings.empty() ? "" : ",") + std::string(value);
    }
    each(name, value);
  }
}

}  // namespace

HeadScan scanHead(std::string_view data, size_t maxBytes, size_t& checked) {
  size_t firstLine = data.find('\n');
  // A refusal is framed by the request line's version, when that line got so far.
  auto refuse = [&](int status) {
    HeadScan scan{.status = status};
    if (firstLine != std::string_view::npos && firstLine > 0) {
      std::string_view line = data.substr(0, firstLine - 1);
      auto sp = line.rfind(' ');
      int v = versionOf(sp == std::string_view::npos ? "" : line.substr(sp + 1));
      if (v >= 0) scan.minor = v;
    }
    return scan;
  };
  // Nothing past the bound is looked at: a head that long is refused whatever follows.
  size_t bound = std::min(data.size(), maxBytes);
  for (size_t i = checked; i < bound; ++i) {
    const void* lf = std::memchr(data.data() + i, '\n', bound - i);
    if (!lf) break;
    i = static_cast<size_t>(static_cast<const char*>(lf) - data.data());
    if (i == 0 || data[i - 1] != '\r') return refuse(400);  // a bare line feed
    if (i == firstLine) {
      RequestHead line;
      if (int st = parseRequestLine(data.substr(0, i - 1), line); st != 0) return refuse(st);
    } else if (data[i - 2] == '\n' && data[i - 3] == '\r') {
      return HeadScan{.length = i + 1};
    }
  }
  checked = bound;
  if (data.size() >= maxBytes) return refuse(431);
  return {};
}

int parseHead(std::string_view head, RequestHead& out) {
  // A head used before keeps the room of its fields.
  auto fields = std::move(out.fields);
  fields.clear();
  out = RequestHead{};
  out.fields = std::move(fields);
  auto eol = lineEnd(head);
  if (eol == std::string_view::npos) return 400;
  if (int st = parseRequestLine(head.substr(0, eol), out); st != 0) return st;
  out.keepAlive = out.minor == 1;
  Framing framing;
  int hosts = 0, origins = 0;
  std::string_view hostValue, origin;
  bool ok = readFields(head.substr(eol + 2), framing, [&](auto name, auto value) {
    out.fields.emplace_back(name, value);
    if (equalFold(name, "Host")) {
      ++hosts;
      hostValue = value;
    } else if (equalFold(name, "Connection")) {
      if (hasToken(value, "close")) out.keepAlive = false;
    } else if (equalFold(name, "Origin")) {
      ++origins;
      origin = value;
    } else if (equalFold(name, "Sec-Fetch-Site")) {
      if (equalFold(value, "cross-site") || equalFold(value, "same-site")) out.crossSite = true;
    } else if (equalFold(name, "Expect") && out.minor == 1 && out.refuse == 0) {
      // HTTP/1.0 clients know no expectations; their Expect fields are ignored.
      if (equalFold(value, "100-continue")) {
        out.expectContinue = true;
      } else {
        out.refuse = 417;
      }
    }
  });
  if (!ok) return 400;
  // Two Hosts could send one request to two places; HTTP/1.1 names the one it means.
  if (hosts > 1 || (hosts == 0 && out.minor == 1)) return 400;
  std::string_view hostPort;
  if (hosts == 1 && !splitHost(hostValue, out.host, hostPort)) return 400;
  if (origins > 1 || (origins == 1 && !sameOrigin(origin, hostValue))) out.crossSite = true;
  out.contentLength = framing.length;
  if (!framing.codings.empty()) {
    // A length beside a transfer coding could frame the message two ways.
    if (out.contentLength) return 400;
    out.chunked = equalFold(trimOws(framing.codings), "chunked");
    if (!out.chunked && out.refuse == 0) out.refuse = 501;
  }
  return 0;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (equalFold(host, n)) return true;
  }
  char text[INET6_ADDRSTRLEN + 1];
  in6_addr addr{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.size() - 2 <= INET6_ADDRSTRLEN) {
    host = host.substr(1, host.size() - 2);
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = 0;
    return ::inet_pton(AF_INET6, text, &addr) == 1;
  }
  if (host.size() > INET_ADDRSTRLEN) return false;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = 0;
  return ::inet_pton(AF_INET, text, &addr) == 1;
}

ChunkedReader::Step ChunkedReader::read(std::string_view data, size_t& used, std::string& body,
                                        size_t limit) {
  used = 0;
  for (;;) {
    std::string_view rest = data.substr(used);
    switch (state_) {
      case State::kSize: {
        auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (rest.size() > kMaxChunkLine || rest.find('\n') != std::string_view::npos) {
            return Step::kBad;
          }
          return Step::kMore;
        }
        if (eol > kMaxChunkLine) return Step::kBad;
        std::string_view line = rest.substr(0, eol);
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && hexValue(line[digits]) >= 0) {
          if (digits == 15) return Step::kBad;  // more than any body this server takes
          size = size * 16 + static_cast<uint64_t>(hexValue(line[digits]));
          ++digits;
        }
        if (digits == 0) return Step::kBad;
        std::string_view ext = trimOws(line.substr(digits));
        if (!ext.empty() && (ext.front() != ';' || !isFieldText(ext))) return Step::kBad;
        if (size > limit - std::min(limit, body.size())) return Step::kOverLimit;
        used += eol + 2;
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          left_ = size;
          state_ = State::kData;
        }
        break;
      }
      case State::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        body.append(rest.substr(0, take));
        used += take;
        left_ -= take;
        if (left_ > 0) return Step::kMore;
        state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (rest.size() < 2) return rest.empty() || rest[0] == '\r' ? Step::kMore : Step::kBad;
        if (!rest.starts_with("\r\n")) return Step::kBad;  // a chunk longer than announced
        used += 2;
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (trailerBytes_ + rest.size() > kMaxTrailer) return Step::kBad;
          return Step::kMore;
        }
        std::string_view line = rest.substr(0, eol);
        used += eol + 2;
        trailerBytes_ += eol + 2;
        if (line.empty()) return Step::kDone;
        std::string_view name, value;
        if (trailerBytes_ > kMaxTrailer || !splitField(line, name, value)) return Step::kBad;
        break;
      }
    }
  }
}

// ---- answers -----------------------------------------------------------------------------------

ResponseReader::Step ResponseReader::readHead(std::string_view data, size_t& used) {
  constexpr size_t kMaxHead = 64 * 1024;
  size_t end = 0;
  for (size_t i = checked_; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || data[i - 1] != '\r') return Step::kBad;
    if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
      end = i + 1;
      break;
    }
  }
  if (end == 0) {
    checked_ = data.size();
    return data.size() > kMaxHead ? Step::kBad : Step::kMore;
  }
  if (end > kMaxHead) return Step::kBad;
  std::string_view head = data.substr(0, end);
  auto eol = lineEnd(head);
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 200 OK"; the reason phrase may be empty or missing.
  int minor = versionOf(line.substr(0, std::min<size_t>(line.size(), 8)));
  if (minor < 0 || line.size() < 12 || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
      !isDigit(line[11]) || (line.size() > 12 && line[12] != ' ') ||
      !isFieldText(line.substr(std::min<size_t>(line.size(), 13)))) {
    return Step::kBad;
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status_ < 100) return Step::kBad;
  keepAlive_ = minor == 1;
  Framing framing;
  bool ok = readFields(head.substr(eol + 2), framing, [&](auto name, auto value) {
    if (equalFold(name, "Connection")) {
      if (hasToken(value, "close")) keepAlive_ = false;
      if (hasToken(value, "keep-alive") && minor == 0) keepAlive_ = true;
    } else if (equalFold(name, "Location") && location_.empty()) {
      location_ = std::string(value);
    } else if (equalFold(name, "Retry-After") && retryAfter_.empty()) {
      retryAfter_ = std::string(value.substr(0, 64));
    }
  });
  if (!ok) return Step::kBad;
  used = end;
  headDone_ = true;
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) return Step::kDone;
  if (!framing.codings.empty()) {
    if (framing.length || !equalFold(trimOws(framing.codings), "chunked")) return Step::kBad;
    chunked_ = true;
  } else if (framing.length) {
    if (*framing.length > maxBody_) return Step::kBad;
    left_ = *framing.length;
    body_.reserve(static_cast<size_t>(left_));
  } else {
    toClose_ = true;
  }
  return Step::kMore;
}

ResponseReader::Step ResponseReader::read(std::string_view data, size_t& used) {
  used = 0;
  if (!headDone_) {
    Step st = readHead(data, used);
    if (st != Step::kMore || !headDone_) return st;
    data.remove_prefix(used);
    if (!chunked_ && !toClose_ && left_ == 0) return Step::kDone;
  }
  if (chunked_) {
    size_t took = 0;
    auto st = chunks_.read(data, took, body_, maxBody_);
    used += took;
    if (st == ChunkedReader::Step::kDone) return Step::kDone;
    return st == ChunkedReader::Step::kMore ? Step::kMore : Step::kBad;
  }
  if (toClose_) {
    if (body_.size() + data.size() > maxBody_) return Step::kBad;
    body_.append(data);
    used += data.size();
    return Step::kMore;
  }
  size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
  body_.append(data.substr(0, take));
  used += take;
  left_ -= take;
  return left_ == 0 ? Step::kDone : Step::kMore;
}

}  // namespace varno::net::wire
