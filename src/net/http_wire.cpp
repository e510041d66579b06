#include "net/http_wire.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/text.hpp"

namespace varno::net::wire {

using text::equalFold;
using text::hexValue;

std::string_view trimOws(std::string_view s) {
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

// Made once per second per thread, which is all the field's resolution needs.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == last) return cached;
  std::tm t{};
  ::gmtime_r(&now, &t);
  cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday % 7], t.tm_mday,
                       kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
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

std::string answerHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                       bool close) {
  std::string head;
  head.reserve(256);
  // Built by hand: this runs for every answer.
  auto number = [&head](size_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    head.append(digits, end);
  };
  std::string_view reason = reasonPhrase(status);
  head += "HTTP/1.";
  head += static_cast<char>('0' + minor);
  head += ' ';
  number(static_cast<size_t>(status));  // 100 to 999
  head += ' ';
  if (reason.empty()) {
    head += "status code ";
    number(static_cast<size_t>(status));
  } else {
    head += reason;
  }
  head += "\r\n";
  bool ownType = false;
  for (const auto& [k, v] : out.headers) ownType = ownType || equalFold(k, "Content-Type");
  if (bodyAllowed) {
    head += "Content-Length: ";
    number(out.body.size());
    head += "\r\n";
    if (!ownType && (!out.body.empty() || !out.contentType.empty())) {
      head += "Content-Type: ";
      head += out.contentType.empty() ? "text/plain; charset=utf-8" : out.contentType;
      head += "\r\n";
    }
  }
  head += "Date: ";
  head += httpDate();
  head += "\r\n";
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

}  // namespace varno::net::wire
