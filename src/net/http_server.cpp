#include "net/http_server.hpp"

// cpp-httplib parses requests and writes responses; accepting, connection threads, keep-alive
// and shutdown are ours, so that every connection has its own thread (a handler waiting on a
// lock never holds up another path), idle connections never delay a shutdown, and no
// descriptor is closed while another thread may still use its number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varno::net {
namespace {

constexpr int kIoTimeoutMs = 5000;    // reading a request, writing an answer
constexpr int kIdleTimeoutMs = 5000;  // a keep-alive connection waiting for its next request
constexpr size_t kMaxRequestsPerConnection = 100;
constexpr size_t kFlushAt = 64 * 1024;
constexpr const char* kAnyPath = "[\\s\\S]*";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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

// A connection for httplib's request parser. Reads are buffered (the parser asks for one byte
// at a time) and kept across the requests of a connection; writes are collected and leave
// together when the answer is complete, so that a small answer is one segment.
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return pos_ < len_ || waitReady(fd_, POLLIN, kIoTimeoutMs); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (!out_.empty() && !flush()) return -1;  // e.g. "100 Continue" before the body
    while (pos_ >= len_) {
      if (!waitReady(fd_, POLLIN, kIoTimeoutMs)) return -1;
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return n < 0 ? -1 : 0;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    if (out_.size() >= kFlushAt && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  bool flush() {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          waitReady(fd_, POLLOUT, kIoTimeoutMs)) {
        continue;
      }
      out_.clear();
      return false;
    }
    out_.clear();
    return true;
  }

  bool hasBuffered() const { return pos_ < len_; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  char buf_[16 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string out_;
};

// Exposes httplib's request processing (parse, read the body, route, write the answer) for
// connections we accept ourselves.
class Engine : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// Whether a request body follows that httplib must read before the handler runs. A request
// without Content-Length or chunked encoding has no body.
bool bodyFollows(const httplib::Request& req) {
  const auto& m = req.method;
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return false;
  if (req.has_header("Transfer-Encoding")) return true;
  std::string cl = req.get_header_value("Content-Length");
  for (char c : cl) {
    if (c != '0') return true;  // a length other than zero, or one httplib must reject
  }
  return false;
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
  Engine engine;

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

  Impl() {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    engine.set_keep_alive_timeout(kIdleTimeoutMs / 1000);
    engine.set_keep_alive_max_count(kMaxRequestsPerConnection);
    // Requests without a body are answered before httplib looks at the body; requests with
    // one reach the same dispatch through catch-all routes once httplib has read the body.
    engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (bodyFollows(req)) return httplib::Server::HandlerResponse::Unhandled;
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    engine.Post(kAnyPath, all);
    engine.Put(kAnyPath, all);
    engine.Patch(kAnyPath, all);
    engine.Delete(kAnyPath, all);
  }

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    ServerRequest sr;
    sr.method = req.method;
    sr.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) sr.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds the peer's address as pseudo-headers; the record has its own fields.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      sr.headers.emplace_back(k, v);
    }
    sr.body = req.body;
    sr.remoteAddr = req.remote_addr;
    sr.remotePort = req.remote_port;

    std::shared_ptr<const Handler> h;
    {
      std::shared_lock lk(routesMu);
      if (auto it = routes.find(sr.path); it != routes.end()) h = it->second;
    }
    ServerResponse out;
    if (!h) {
      out.text(404, "404 page not found");
      out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    } else {
      try {
        (*h)(sr, out);
      } catch (...) {
        out = ServerResponse{};
        out.text(500, "internal server error");
      }
    }
    res.status = out.status;
    if (!out.body.empty() || !out.contentType.empty()) {
      res.set_header("Content-Type",
                     out.contentType.empty() ? "text/plain; charset=utf-8" : out.contentType);
    }
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.body = std::move(out.body);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Waits for the next request on a connection; false when idle too long or stopping.
  bool waitForRequest(int fd, const SocketStream& strm, int timeoutMs) {
    if (strm.hasBuffered()) return !stopping;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents != 0) return false;
      return true;
    }
  }

  void connection(int fd, uint64_t id) {
    SocketStream strm(fd);
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!waitForRequest(fd, strm, served == 0 ? kIoTimeoutMs : kIdleTimeoutMs)) break;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        ++active;
      }
      bool last = stopping || served + 1 == kMaxRequestsPerConnection;
      bool peerCloses = false;
      bool ok = engine.process_request(strm, last, peerCloses, nullptr);
      ok = strm.flush() && ok;
      {
        std::lock_guard lk(mu);
        if (--active == 0) cv.notify_all();
      }
      if (!ok || peerCloses || last) break;
    }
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
