/*
 * Runs an httplib server on a system-chosen loopback port in its own thread, so tests can script
 * replies and inspect what was asked. Routed requests pass through one function, which records the
 * request, wakes waiters, then runs the matching handler, the default or a 404. One mutex guards
 * the records, handlers and stop flag, since tests and worker threads share them. Stopping wakes
 * parked handlers before it joins the thread.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varno::testing {
namespace {

// In these regexes "." does not match a line break; this class does, so a path decoded to contain
// one still reaches the handler.
constexpr const char* kAnyPath = "[\\s\\S]*";

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) { init(); }

FakeServer::FakeServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str())),
      scheme_("https") {
  init();
}

void FakeServer::init() {
  auto& s = *server_;
  // Enough workers for tests that park a few handlers; idle keep-alive connections hold one
  // for at most a second, which bounds how long the destructor can wait for them.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_timeout(1);
  auto all = [this](const httplib::Request& req, httplib::Response& res) {
    serveRequest(req, res);
  };
  s.Get(kAnyPath, all);  // GET and HEAD
  s.Post(kAnyPath, all);
  s.Put(kAnyPath, all);
  s.Patch(kAnyPath, all);
  s.Delete(kAnyPath, all);
  s.Options(kAnyPath, all);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // This can throw, so it comes before the thread starts: a constructor that throws skips the
  // destructor, and destroying a joinable std::thread ends the program.
  holdPort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the loop runs; wait for it (bounded).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A second socket on the port, bound beside the server's own (httplib binds with SO_REUSEPORT)
// but never listening: once the server stops, connections are refused, and no other server
// can take the port while this one lives.
void FakeServer::holdPort() {
  holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  if (holder_ < 0 || ::setsockopt(holder_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(holder_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("fake server: cannot hold its port");
  }
}

FakeServer::~FakeServer() {
  stop();
  if (holder_ >= 0) ::close(holder_);
}

void FakeServer::stop() {
  {
    // Set under the lock so that a waiter cannot miss it between its check and its sleep. Parked
    // handlers must wake before the join below, which waits for them.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[{method, path}] = std::make_shared<Handler>(std::move(h));
}

void FakeServer::setDefault(Handler h) {
  std::lock_guard lk(mu_);
  default_ = std::make_shared<Handler>(std::move(h));
}

void FakeServer::serveRequest(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // The query is cut from the raw target, so it keeps its percent-encoding, while req.path is
  // already decoded.
  if (auto pos = req.target.find('?'); pos != std::string::npos) {
    rec.query = req.target.substr(pos + 1);
  }
  rec.body = req.body;
  rec.headers = req.headers;
  rec.headers.erase("REMOTE_ADDR");
  rec.headers.erase("REMOTE_PORT");
  std::shared_ptr<Handler> h;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(rec));
    auto it = handlers_.find({req.method, req.path});
    // The record keeps HEAD as its method even when the GET handler answers, so requests("GET",
    // path) does not count it.
    if (it == handlers_.end() && req.method == "HEAD") it = handlers_.find({"GET", req.path});
    h = it != handlers_.end() ? it->second : default_;
  }
  cv_.notify_all();
  // Runs without the lock, since a handler may park in waitOrStopped(), which takes it. The shared
  // pointer keeps the handler alive if on() replaces it meanwhile.
  if (h) {
    (*h)(req, res);
  } else {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& method,
                                                  const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeServer::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void FakeServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// n counts from the start or the last clearRequests(): with two recorded, waiting for one more
// takes 3. Returns false when the bound passes first.
bool FakeServer::waitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return requests_.size() >= n; });
}

// True as soon as stop() has set the flag, also for later calls, since it is not reset; false once
// d has passed.
bool FakeServer::waitOrStopped(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopping_; });
}

}  // namespace varno::testing
