#include "relay/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "base/system.hpp"
#include "base/text.hpp"
#include "relay/delivery.hpp"
#include "relay/registry.hpp"

namespace varno::relay {

namespace http = boost::beast::http;

namespace {

using Deadline = std::chrono::steady_clock::time_point;
constexpr size_t kMaxAnswerBody = kMaxTargetAnswer;  // receivers answer with a line of text

enum class Wait { kReady, kTimeout, kStopped, kFailed };

// Waits for the socket in short slices, so that a stop request is seen within 50 ms.
Wait waitFor(int fd, short events, Deadline deadline, const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return Wait::kStopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n > 0) return Wait::kReady;
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

std::string hostPort(const net::URL& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + (u.port.empty() ? "80" : u.port);
}

}  // namespace

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  peer_.clear();
}

Result<net::Response> Connection::post(const std::string& url, const net::Headers& headers,
                                       const std::string& body, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto failWith = [&](std::string_view cause) -> Result<net::Response> {
    close();
    return fail(errorf("Post {}: {}", text::quote(net::redactedURL(url)), cause));
  };
  auto parsed = net::parseURL(url);
  if (!parsed || parsed->scheme != "http" || parsed->host.empty()) {
    return failWith("not an http URL");
  }
  const std::string peer = hostPort(*parsed);
  auto waitProblem = [&](Wait w) -> std::string {
    switch (w) {
      case Wait::kTimeout:
        return fmt::format("no answer within {} ms", timeout.count());
      case Wait::kStopped:
        return "abandoned";
      default:
        return fmt::format("waiting on {}: {}", peer, sys::errnoText(errno));
    }
  };

  std::string request = "POST ";
  request += parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->rawQuery.empty()) request += "?" + parsed->rawQuery;
  request += " HTTP/1.1\r\nHost: ";
  request += parsed->port.empty() ? parsed->host : peer;
  request += "\r\n";
  for (const auto& [k, v] : headers) {
    if (v.find_first_of("\r\n") != std::string::npos) return failWith("header with a line break");
    request += k;
    request += ": ";
    request += v;
    request += "\r\n";
  }
  request += fmt::format("Content-Length: {}\r\n\r\n", body.size());

  // A kept connection the peer has closed in the meantime fails at once; it is opened again,
  // once, without counting as an attempt.
  for (int round = 0;; ++round) {
    const bool reused = fd_ >= 0 && peer_ == peer;
    if (!reused) {
      close();
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      std::string port = parsed->port.empty() ? "80" : parsed->port;
      if (int rc = ::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        return failWith(fmt::format("cannot resolve {}: {}", parsed->host, ::gai_strerror(rc)));
      }
      std::string problem = "no address";
      for (addrinfo* a = res; a; a = a->ai_next) {
        // A name may resolve where a registration could not point: such addresses stay closed.
        char numeric[NI_MAXHOST] = {0};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            forbiddenTarget(numeric)) {
          problem = fmt::format("{} resolves to {}, a link-local or unspecified address",
                                parsed->host, numeric);
          continue;
        }
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
          Wait w = waitFor(fd, POLLOUT, deadline, stop);
          if (w != Wait::kReady) {
            problem = waitProblem(w);
            ::close(fd);
            continue;
          }
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
        }
        if (rc != 0) {
          problem = fmt::format("cannot reach {}: {}", peer, sys::errnoText(errno));
          ::close(fd);
          continue;
        }
        fd_ = fd;
        peer_ = peer;
        break;
      }
      ::freeaddrinfo(res);
      if (fd_ < 0) return failWith(problem);
    }

    bool sentAll = true;
    std::string_view parts[2] = {request, body};
    for (auto part : parts) {
      while (!part.empty()) {
        ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
        if (n > 0) {
          part.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          Wait w = waitFor(fd_, POLLOUT, deadline, stop);
          if (w != Wait::kReady) return failWith(waitProblem(w));
          continue;
        }
        sentAll = false;
        break;
      }
      if (!sentAll) break;
    }
    if (!sentAll) {
      if (reused && round == 0) {
        close();
        continue;
      }
      return failWith(fmt::format("sending to {}: {}", peer, sys::errnoText(errno)));
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBody);
    parser.eager(true);
    std::string buf;
    bool gotAny = false;
    char chunk[16384];
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        Wait w = waitFor(fd_, POLLIN, deadline, stop);
        if (w != Wait::kReady) return failWith(waitProblem(w));
        continue;
      }
      if (n <= 0) {
        if (n == 0 && gotAny && parser.is_header_done() && parser.need_eof()) {
          parser.put_eof(ec);
          if (ec) return failWith("answer cut short");
          break;
        }
        if (!gotAny && reused && round == 0) break;  // the peer had closed the kept connection
        return failWith(n == 0 ? fmt::format("{} closed the connection", peer)
                               : fmt::format("reading from {}: {}", peer, sys::errnoText(errno)));
      }
      gotAny = true;
      buf.append(chunk, static_cast<size_t>(n));
      while (!buf.empty() && !parser.is_done()) {
        size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return failWith("malformed answer");
        if (used == 0) break;
      }
    }
    if (!parser.is_done()) {
      close();
      continue;  // only reached when a kept connection turned out closed
    }
    auto& msg = parser.get();
    net::Response resp;
    resp.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    resp.body = std::move(msg.body());
    // Bytes beyond the answer, or a peer that will close, leave nothing to reuse.
    if (!msg.keep_alive() || !buf.empty()) close();
    return resp;
  }
}

}  // namespace varno::relay
