#pragma once
// One kept-alive HTTP/1.1 connection to one target, used by a single task. A delivery to a
// target that answers in a millisecond would otherwise spend most of its time opening and
// closing TCP connections, and then waiting a round trip per delivery; so several requests may
// be written before the first answer is read (pipelining), and the answers are read in the order
// of the requests. With one connection per target, deliveries to one target go in order and
// never wait on another target's socket.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace varno::relay {

class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Every request goes to `url` (http:// only; an other URL fails each request); `timeout` is
  // how long an answer may take, as error messages name it.
  Connection(std::string url, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The head of a POST with these header fields and a body of `bodySize` bytes.
  Result<std::string> head(const net::Headers& headers, size_t bodySize) const;

  // Writes whole requests, each a head and a body, in as few system calls as the socket takes,
  // opening the connection first when none is open. Returns how many requests were written
  // whole; fewer than given (with the cause in `problem`) when opening or writing failed, after
  // which nothing more is written on this connection until it is closed (answers to requests
  // already written can still be read).
  struct Request {
    std::string_view head;
    std::string_view body;
  };
  size_t write(const std::vector<Request>& requests, Deadline deadline, const std::stop_token& stop,
               std::string& problem);

  // Reads the answer to the oldest request written and not yet answered: its status, body and
  // of its header fields only Location and Retry-After. Interim (1xx) answers are skipped. After an
  // answer that does not keep the connection, or a failure, the connection is closed. `closedEarly`
  // tells that the peer closed the connection before a byte of this answer came (a kept connection
  // the peer had given up on).
  Result<net::Response> read(Deadline deadline, const std::stop_token& stop, bool& closedEarly);

  bool isOpen() const { return fd_ >= 0; }
  // False once a write failed: the connection only serves the answers still due.
  bool writable() const { return fd_ >= 0 && writable_; }
  // Answers read on the connection opened last (still counted once it closed).
  size_t answered() const { return answered_; }
  void close();

 private:
  bool open(Deadline deadline, const std::stop_token& stop, std::string& problem);
  std::string failure(std::string_view cause) const;
  std::string waitProblem(int wait) const;

  std::string url_;
  std::optional<net::URL> parsed_;
  std::string peer_;         // host:port
  std::string requestLine_;  // "POST /path HTTP/1.1\r\nHost: ...\r\n"
  int fd_ = -1;
  bool writable_ = true;
  size_t answered_ = 0;
  std::chrono::milliseconds timeout_;
  std::string in_;  // bytes received and not yet parsed; from in_[inPos_]
  size_t inPos_ = 0;
};

}  // namespace varno::relay
