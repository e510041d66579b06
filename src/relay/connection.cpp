/*
 * Sends POST requests to one target over a reusable HTTP/1.1 socket and reads the answers back in
 * order. The caller builds each request's head with head(), passes a window of requests to
 * write(), which connects if needed, and then calls read() once per answer; bytes beyond one
 * answer stay in in_ for the next call. Socket waits are cut into slices of at most 50 ms so that
 * the deadline and the stop token are checked in between. A failed read closes the socket, while a
 * partial write only bars further writes, so answers to the requests already sent can still be
 * read.
 */
#include "relay/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/system.hpp"
#include "base/text.hpp"
#include "net/http_wire.hpp"
#include "relay/delivery.hpp"
#include "relay/registry.hpp"

namespace varno::relay {

namespace {

constexpr size_t kMaxAnswerBody = kMaxTargetAnswer;  // receivers answer with a line of text
constexpr size_t kReadChunk = 16384;
constexpr std::chrono::milliseconds kSlice{50};  // the longest a stop request waits

// Local to this file, which is why waitProblem() takes a plain int. From sliceEnded(), kReady
// means only that the call may be tried again.
enum Wait { kReady, kTimedOut, kStopped, kFailed };

// Waits for the socket in short slices, so that a stop request is seen within 50 ms.
Wait waitFor(int fd, short events, Connection::Deadline deadline, const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return kStopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) return kTimedOut;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // With 120 ms left and a silent socket, this polls for 50, 50 and about 20 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    // An error or hang-up on the socket also lands here; open() tells them apart through SO_ERROR.
    if (n > 0) return kReady;
    if (n < 0 && errno != EINTR) return kFailed;
  }
}

// Why a blocking call that returned early stopped waiting: nothing (go on), or the stop or the
// deadline.
Wait sliceEnded(Connection::Deadline deadline, const std::stop_token& stop) {
  if (stop.stop_requested()) return kStopped;
  if (std::chrono::steady_clock::now() >= deadline) return kTimedOut;
  return kReady;
}

std::string hostPort(const net::URL& u) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // without a port gives "[::1]:80".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + (u.port.empty() ? "80" : u.port);
}

}  // namespace

Connection::Connection(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {
  auto parsed = net::parseURL(url_);
  // A constructor has no result to fail with, so parsed_ stays empty and head() and open() report
  // the bad URL later.
  if (!parsed || parsed->scheme != "http" || parsed->host.empty()) return;
  parsed_ = std::move(*parsed);
  peer_ = hostPort(*parsed_);
  // Written from the URL as registered, never from its decoded path: a decoded "%0d%0a" would
  // end the line there.
  requestLine_ = "POST ";
  requestLine_ += escapedTarget(url_);
  requestLine_ += " HTTP/1.1\r\nHost: ";
  std::string host = escapedHost(parsed_->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The Host header names a port only if the URL does, unlike peer_, which falls back to 80 for
  // messages.
  requestLine_ += parsed_->port.empty() ? host : host + ":" + parsed_->port;
  requestLine_ += "\r\n";
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A new socket starts with a clean state: no bar on writing, and no bytes of the old stream that
  // could be taken for an answer. answered_ is kept until the next open().
  writable_ = true;
  in_.clear();
  inPos_ = 0;
}

std::string Connection::failure(std::string_view cause) const {
  return fmt::format("Post {}: {}", text::quote(net::redactedURL(url_)), cause);
}

std::string Connection::waitProblem(int wait) const {
  switch (wait) {
    case kTimedOut:
      return fmt::format("no answer within {} ms", timeout_.count());
    case kStopped:
      return "abandoned";
    default:
      // Reads errno, so it must be called before anything else, such as ::close, can change it.
      return fmt::format("waiting on {}: {}", peer_, sys::errnoText(errno));
  }
}

Result<std::string> Connection::head(const net::Headers& headers, size_t bodySize) const {
  if (!parsed_) return fail(errorf("{}", failure("not an http URL")));
  std::string request = requestLine_;
  for (const auto& [k, v] : headers) {
    // A line break in a value would end the header early and turn the rest into a header of its
    // own.
    if (v.find_first_of("\r\n") != std::string::npos) {
      return fail(errorf("{}", failure("header with a line break")));
    }
    request += k;
    request += ": ";
    request += v;
    request += "\r\n";
  }
  // Written even for an empty body, so the target knows where this request ends and the next on
  // the same socket begins.
  request += "Content-Length: ";
  request += std::to_string(bodySize);
  request += "\r\n\r\n";
  return request;
}

bool Connection::open(Deadline deadline, const std::stop_token& stop, std::string& problem) {
  close();
  answered_ = 0;
  if (!parsed_) {
    problem = failure("not an http URL");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = parsed_->port.empty() ? "80" : parsed_->port;
  if (int rc = ::getaddrinfo(parsed_->host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    problem = failure(fmt::format("cannot resolve {}: {}", parsed_->host, ::gai_strerror(rc)));
    return false;
  }
  // Holds the reason the latest address failed; it is reported only if none of them connects.
  std::string cause = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    // A name may resolve where a registration could not point: such addresses stay closed.
    char numeric[NI_MAXHOST] = {0};
    // The test is made on the very address that connect() gets below, with no second lookup in
    // between.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                      NI_NUMERICHOST) == 0 &&
        forbiddenTarget(numeric)) {
      cause = fmt::format("{} resolves to {}, a link-local or unspecified address", parsed_->host,
                          numeric);
      continue;
    }
    // Non-blocking at first, so that connect() returns at once and its wait can be sliced by
    // waitFor().
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, which could hold back a small request until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Wait w = waitFor(fd, POLLOUT, deadline, stop);
      if (w != kReady) {
        cause = waitProblem(w);
        ::close(fd);
        continue;
      }
      // A writable socket says only that the attempt is over. SO_ERROR says how it went, for
      // example ECONNREFUSED, and goes into errno for the message below.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      cause = fmt::format("cannot reach {}: {}", peer_, sys::errnoText(errno));
      ::close(fd);
      continue;
    }
    // Connected: from now on calls block, in slices short enough to see a stop request or the
    // deadline, which spares a failed read and a poll for every answer that is not there yet.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // 50 ms becomes 50000 microseconds. When a slice runs out, recv and sendmsg fail with EAGAIN,
    // and the callers then ask sliceEnded() whether to go on.
    timeval slice{.tv_sec = 0, .tv_usec = kSlice.count() * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    fd_ = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) problem = failure(cause);
  return fd_ >= 0;
}

// Returns how many requests, from the front, were handed to the socket whole; problem is set when
// that is fewer than given.
size_t Connection::write(const std::vector<Request>& requests, Deadline deadline,
                         const std::stop_token& stop, std::string& problem) {
  if (requests.empty()) return 0;
  // After a partial write the target still expects the rest of that request and would take new
  // bytes for it, so nothing more is sent until the socket is closed.
  if (fd_ >= 0 && !writable_) {
    problem = failure(fmt::format("sending to {}: connection broken", peer_));
    return 0;
  }
  if (fd_ < 0 && !open(deadline, stop, problem)) return 0;
  // Every head and body in one gather list: a window of small requests leaves in one call.
  std::vector<iovec> iov;
  iov.reserve(requests.size() * 2);
  for (const auto& r : requests) {
    // iovec has no const form; sendmsg only reads from these buffers, which must outlive the loop.
    iov.push_back(iovec{const_cast<char*>(r.head.data()), r.head.size()});
    if (!r.body.empty()) iov.push_back(iovec{const_cast<char*>(r.body.data()), r.body.size()});
  }
  size_t first = 0;  // the first iovec with bytes left
  size_t sent = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // The kernel refuses a list longer than IOV_MAX; the remaining entries go out in later rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Wait w = sliceEnded(deadline, stop);
      if (w == kReady) continue;
      problem = failure(waitProblem(w));
      break;
    }
    if (n <= 0) {
      problem = failure(fmt::format("sending to {}: {}", peer_, sys::errnoText(errno)));
      break;
    }
    sent += static_cast<size_t>(n);
    // Skips what was sent: for a head of 100 bytes and a body of 50, n = 120 finishes the head and
    // moves the body on by 20, leaving 30.
    for (size_t left = static_cast<size_t>(n); left > 0 && first < iov.size();) {
      size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
  }
  // Turns bytes into whole requests: 250 bytes sent of three requests of 100 each gives 2, and the
  // third counts as not sent.
  size_t whole = 0;
  for (const auto& r : requests) {
    size_t size = r.head.size() + r.body.size();
    if (sent < size) break;
    sent -= size;
    ++whole;
  }
  if (whole < requests.size()) writable_ = false;
  return whole;
}

Result<net::Response> Connection::read(Deadline deadline, const std::stop_token& stop,
                                       bool& closedEarly) {
  closedEarly = false;
  // After a failure the place in the stream is lost, so the socket is closed and any later answers
  // on it are given up.
  auto failWith = [&](std::string_view cause) -> Result<net::Response> {
    close();
    return fail(errorf("{}", failure(cause)));
  };
  if (fd_ < 0) return failWith(fmt::format("{} closed the connection", peer_));
  // Bytes left over from the previous call already belong to this answer.
  bool gotAny = inPos_ < in_.size();
  while (true) {
    // A fresh reader for each answer, interim ones included; the buffer carries over between them.
    net::wire::ResponseReader reader(kMaxAnswerBody);
    for (;;) {
      auto step = net::wire::ResponseReader::Step::kMore;
      if (inPos_ < in_.size()) {
        size_t used = 0;
        step = reader.read(std::string_view(in_).substr(inPos_), used);
        inPos_ += used;
        if (step == net::wire::ResponseReader::Step::kBad) return failWith("malformed answer");
      }
      if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
      }
      if (step == net::wire::ResponseReader::Step::kDone) break;
      if (in_.size() - inPos_ > kMaxAnswerBody + 64 * 1024) return failWith("malformed answer");
      // Consumed bytes are removed only once they exceed half the buffer, which limits copying:
      // with 40000 bytes held, 25000 used are erased but 15000 are left in place.
      if (inPos_ > 0 && inPos_ * 2 > in_.size()) {
        in_.erase(0, inPos_);
        inPos_ = 0;
      }
      // Received straight into the buffer's spare room, which is not cleared first.
      ssize_t n = 0;
      int err = 0;
      in_.resize_and_overwrite(in_.size() + kReadChunk, [&](char* p, size_t size) {
        size_t old = size - kReadChunk;
        n = ::recv(fd_, p + old, kReadChunk, 0);
        // Saved inside the callback, since the string's own work after it might change errno.
        err = errno;
        // On an error or a close nothing is added, and the buffer returns to its old length.
        return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      errno = err;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Wait w = sliceEnded(deadline, stop);
        if (w != kReady) return failWith(waitProblem(w));
        continue;
      }
      if (n <= 0) {
        // An answer without a length ends where the target closes the connection.
        if (n == 0 && reader.endsAtClose()) break;
        // Tells the caller that the connection ended before a single byte of an answer, as when a
        // target drops an idle connection, and not in the middle of one.
        closedEarly = !gotAny;
        return failWith(n == 0 ? fmt::format("{} closed the connection", peer_)
                               : fmt::format("reading from {}: {}", peer_, sys::errnoText(errno)));
      }
      gotAny = true;
    }
    int status = reader.status();
    // An interim answer precedes the real one; a switch of protocols ends HTTP on the socket.
    if (status >= 100 && status < 200 && status != 101) continue;
    net::Response resp;
    resp.status = status;
    // Of the header fields only Location (a redirect is named, never followed) and Retry-After.
    if (!reader.location().empty()) resp.headers.emplace_back("Location", reader.location());
    if (!reader.retryAfter().empty()) {
      resp.headers.emplace_back("Retry-After", reader.retryAfter());
    }
    resp.body = std::move(reader.body());
    ++answered_;
    // Closing also discards buffered bytes; the next write() then opens a new connection.
    if (!reader.keepAlive() || status == 101) close();
    return resp;
  }
}

}  // namespace varno::relay
