#include "net/http_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/system.hpp"
#include "base/text.hpp"
#include "net/curl_api.hpp"
#include "net/url.hpp"

namespace varno::net {
namespace {

using detail::CurlApi;

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

using text::equalFold;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using text::quote;

Error transportError(std::string_view method, const std::string& url, std::string_view cause) {
  return errorf("{} {}: {}", method, redactedURL(url), cause);
}

// "host:port" of a URL as its errors name the peer, the scheme's port filled in.
std::string peerOf(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return url;
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

// "15 s", "1.5 s", "200 ms".
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  if (ms >= 1000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{} ms", ms);
}

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB) return fmt::format("{} MiB", (bytes + kMiB - 1) / kMiB);
  return fmt::format("{} bytes", bytes);
}

// The first header whose name or value could end the header line early (or start another).
const std::pair<std::string, std::string>* unsafeHeader(const Headers& headers) {
  for (const auto& kv : headers) {
    for (const std::string* part : {&kv.first, &kv.second}) {
      for (char c : *part) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return &kv;
      }
    }
  }
  return nullptr;
}

struct CurlEasy {
  const CurlApi& api;
  CURL* h = api.easy_init();
  ~CurlEasy() {
    if (h) api.easy_cleanup(h);
  }
};
struct CurlMulti {
  const CurlApi& api;
  CURLM* m = api.multi_init();
  ~CurlMulti() {
    if (m) api.multi_cleanup(m);
  }
};
struct CurlList {
  const CurlApi& api;
  curl_slist* list = nullptr;
  ~CurlList() { api.slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = api.slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct Exchange {
  Response response;
  const std::stop_token* stop = nullptr;
  size_t maxBody = 0;
  bool tooLarge = false;
  const std::function<bool(const std::string&)>* refuse = nullptr;
  std::string refused;  // the address a connection was refused to
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  char numeric[NI_MAXHOST] = {0};
  if (::getnameinfo(&address->addr, address->addrlen, numeric, sizeof numeric, nullptr, 0,
                    NI_NUMERICHOST) != 0 ||
      (*ex->refuse)(numeric)) {
    ex->refused = numeric[0] ? numeric : "an unreadable address";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->maxBody != 0 && ex->response.body.size() + size * n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  ex->response.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new response (after an interim one) starts
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->stop->stop_requested() ? 1 : 0;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

void dropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& kv) {
    for (auto n : names) {
      if (equalFold(kv.first, n)) return true;
    }
    return false;
  });
}

// A pool of connections kept open between requests (a libcurl share object holding the
// connection cache and the name lookups), for the transports of keptAliveTransport(). libcurl
// calls the lock functions around every use, from whichever thread makes the request.
class ConnectionPool {
 public:
  explicit ConnectionPool(const CurlApi& api) : api_(api), share_(api.share_init()) {
    if (!share_) return;
    api_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    api_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    api_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionPool() {
    if (share_) api_.share_cleanup(share_);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->mu_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->mu_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;

  const CurlApi& api_;
  CURLSH* share_;
  std::mutex mu_[kLocks];
};

// One request as performOnce sends it.
struct OneRequest {
  const std::string& method;
  const std::string& url;
  const Headers& headers;
  const std::string& body;
  bool sendBody;
  long timeoutMs;  // what is left of the deadline; 0: none
  size_t maxBody;
  const std::stop_token& stop;
  const std::function<bool(const std::string&)>& refuse;
  CURLSH* share;  // null: the connection ends with the request
};

// The headers as libcurl takes them: no "Expect: 100-continue" round trip, and no form content
// type the caller did not ask for.
bool headerList(CurlList& list, const OneRequest& r) {
  bool ok = true;
  for (const auto& [k, v] : r.headers) {
    ok = ok && list.append(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!hasHeader(r.headers, "Expect")) ok = ok && list.append("Expect:");
  if (r.sendBody && !hasHeader(r.headers, "Content-Type")) ok = ok && list.append("Content-Type:");
  return ok;
}

// Proxies come from the environment as libcurl reads it, except that loopback is never proxied
// (as in other clients): a proxy cannot reach this machine's own services.
std::string noProxyList() {
  std::string noProxy = sys::getenv("no_proxy").value_or(sys::getenv("NO_PROXY").value_or(""));
  if (noProxy != "*") {
    noProxy += std::string(noProxy.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
  }
  return noProxy;
}

void setMethod(const CurlApi& api, CURL* h, const OneRequest& r) {
  if (r.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.sendBody) {
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

// Everything the easy handle needs for one request; the strings it points to outlive it.
void configure(const CurlApi& api, CURL* h, const OneRequest& r, Exchange& ex, curl_slist* headers,
               char* errbuf, const std::string& noProxy) {
  api.easy_setopt(h, CURLOPT_URL, r.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the caller
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_USERAGENT, "varno");
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (ex.refuse) {
    api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  }
  if (r.share) api.easy_setopt(h, CURLOPT_SHARE, r.share);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.timeoutMs > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  auto caFile = sys::getenv("SSL_CERT_FILE");
  auto caDir = sys::getenv("SSL_CERT_DIR");
  if (caFile) api.easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  if (caDir) api.easy_setopt(h, CURLOPT_CAPATH, caDir->c_str());
  api.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  setMethod(api, h, r);
}

// How a transfer ended: libcurl's code, or cancelled by a stop request.
struct Ended {
  CURLcode rc = CURLE_OK;
  bool canceled = false;
};

// Drives the transfer to its end; an error only when the multi interface itself fails.
Result<Ended> transfer(const CurlApi& api, CURLM* m, CURL* h, const std::stop_token& stop) {
  Ended end;
  // A stop request wakes the poll below at once instead of at the next progress tick.
  std::stop_callback wake(stop, [&api, m] { api.multi_wakeup(m); });
  for (;;) {
    int running = 0;
    CURLMcode mc = api.multi_perform(m, &running);
    if (mc != CURLM_OK) return fail(Error(api.multi_strerror(mc)));
    if (running == 0) break;
    if (stop.stop_requested()) {
      end.canceled = true;
      return end;
    }
    mc = api.multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return fail(Error(api.multi_strerror(mc)));
  }
  int left = 0;
  end.rc = CURLE_FAILED_INIT;
  while (CURLMsg* msg = api.multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) end.rc = msg->data.result;
  }
  return end;
}

// A failed transfer in plain words: the peer that could not be reached and why.
Error transferError(const CurlApi& api, CURL* h, CURLcode rc, const Exchange& ex,
                    const std::string& url, const char* errbuf, const std::string& timedOut) {
  if (ex.tooLarge) return errorf("answer larger than {}", sizeText(ex.maxBody));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error(timedOut);
  if (!ex.refused.empty()) return errorf("cannot reach {}: {} is refused", peerOf(url), ex.refused);
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    api.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) {
      return errorf("cannot reach {}: {}", peerOf(url), sys::errnoText(static_cast<int>(osErr)));
    }
    return errorf("cannot reach {}", peerOf(url));
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    if (auto u = parseURL(url)) return errorf("cannot reach {}: no such host", u->host);
  }
  return Error(errbuf[0] ? std::string(trim(errbuf)) : api.easy_strerror(rc));
}

// One request/response without following redirects. On failure the error is the bare cause
// ("connection refused"); the caller adds the method and URL.
Result<Response> performOnce(const CurlApi& api, OneRequest r,
                             std::optional<Clock::time_point> deadline,
                             std::chrono::milliseconds timeout) {
  const std::string timedOut =
      fmt::format("no answer from {} within {}", peerOf(r.url), durationText(timeout));
  static constexpr std::string_view kCanceled = "canceled";
  if (r.stop.stop_requested()) return fail(Error(std::string(kCanceled)));
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return fail(Error(timedOut));
    r.timeoutMs = static_cast<long>(left.count());
  }

  CurlEasy easy{api};
  CurlMulti multi{api};
  if (!easy.h || !multi.m) return fail(errorf("cannot initialise libcurl"));
  Exchange ex;
  ex.stop = &r.stop;
  ex.maxBody = r.maxBody;
  if (r.refuse) ex.refuse = &r.refuse;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlList list{api};
  if (!headerList(list, r)) return fail(errorf("out of memory"));
  const std::string noProxy = noProxyList();
  configure(api, easy.h, r, ex, list.list, errbuf, noProxy);

  if (api.multi_add_handle(multi.m, easy.h) != CURLM_OK) {
    return fail(errorf("cannot start request"));
  }
  auto end = transfer(api, multi.m, easy.h, r.stop);
  api.multi_remove_handle(multi.m, easy.h);
  if (!end) return fail(end.error());
  if (end->canceled || end->rc == CURLE_ABORTED_BY_CALLBACK) {
    return fail(Error(std::string(kCanceled)));
  }
  if (ex.tooLarge || end->rc != CURLE_OK) {
    return fail(transferError(api, easy.h, end->rc, ex, r.url, errbuf, timedOut));
  }
  long status = 0;
  api.easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

// The redirect target resolved against the URL that answered.
Result<std::string> resolveReference(const CurlApi& api, const std::string& base,
                                     const std::string& location) {
  CURLU* u = api.url();
  if (!u) return fail(errorf("out of memory"));
  std::string out;
  CURLUcode rc = api.url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = api.url_set(u, CURLUPART_URL, location.c_str(), 0);
  char* full = nullptr;
  if (rc == CURLUE_OK) rc = api.url_get(u, CURLUPART_URL, &full, 0);
  if (rc == CURLUE_OK) {
    out = full;
    api.free(full);
  }
  api.url_cleanup(u);
  if (rc != CURLUE_OK) return fail(Error(api.url_strerror(rc)));
  return out;
}

std::string defaultPort(const URL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// Credentials and cookies follow a redirect only to the same host and port or a subdomain of
// it, so that a redirect cannot hand a token to somebody else.
bool keepsCredentials(const std::string& from, const std::string& to) {
  auto a = parseURL(from);
  auto b = parseURL(to);
  if (!a || !b) return false;
  if (defaultPort(*a) != defaultPort(*b)) return false;
  std::string ah = a->host, bh = b->host;
  for (auto* s : {&ah, &bh}) {
    for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (ah == bh) return true;
  return bh.size() > ah.size() && bh.ends_with(ah) && bh[bh.size() - ah.size() - 1] == '.';
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(bool keepAlive = false) : keepAlive_(keepAlive) {}

  Result<Response> roundTrip(const Request& req) override {
    std::string method = req.method.empty() ? "GET" : upper(req.method);
    const std::string op = method;  // errors always name the first request's method
    if (const auto* bad = unsafeHeader(req.headers)) {
      return fail(transportError(
          op, req.url,
          fmt::format("header {} holds a control character; nothing sent", quote(bad->first))));
    }
    std::optional<Clock::time_point> deadline;
    if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

    // libcurl is loaded by the first request, not at start-up.
    auto api = detail::curlApi();
    if (!api) return fail(transportError(op, req.url, api.error().message()));

    std::string url = req.url;
    Headers headers = req.headers;
    std::string body = req.body;
    bool sendBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

    for (int redirects = 0;; ++redirects) {
      auto parsed = parseURL(url);
      if (!parsed) return fail(transportError(op, url, parsed.error().message()));
      if (parsed->scheme != "http" && parsed->scheme != "https") {
        return fail(
            transportError(op, url, "unsupported protocol scheme " + quote(parsed->scheme)));
      }
      OneRequest one{method,           url,      headers,           body,        sendBody, 0,
                     req.maxBodyBytes, req.stop, req.refuseAddress, share(**api)};
      auto resp = performOnce(**api, one, deadline, req.timeout);
      if (!resp) return fail(transportError(op, url, resp.error().message()));

      int st = resp->status;
      bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
      std::string location = resp->header("Location");
      if (!redirect || location.empty() || !req.followRedirects) return resp;

      auto next = resolveReference(**api, url, location);
      if (!next) {
        return fail(transportError(
            op, url,
            "failed to parse Location header " + quote(location) + ": " + next.error().message()));
      }
      if (redirects + 1 >= kMaxRedirects) {
        return fail(transportError(op, *next, "stopped after 10 redirects"));
      }
      if (st != 307 && st != 308) {
        // Like other clients: after 301/302/303 anything but GET and HEAD turns into a GET
        // without the body.
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
        sendBody = false;
        dropHeaders(headers, {"Content-Type", "Content-Length"});
      }
      if (!keepsCredentials(req.url, *next)) {
        dropHeaders(headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
      }
      url = std::move(*next);
    }
  }

 private:
  // The pool of a kept-alive transport, made with its first request (libcurl is loaded then).
  CURLSH* share(const CurlApi& api) {
    if (!keepAlive_) return nullptr;
    std::call_once(poolMade_, [&] { pool_ = std::make_unique<ConnectionPool>(api); });
    return pool_->share();
  }

  bool keepAlive_;
  std::once_flag poolMade_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::shared_ptr<Transport> curlTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

std::shared_ptr<Transport> keptAliveTransport() {
  return std::make_shared<CurlTransport>(/*keepAlive=*/true);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<Transport> transport)
    : timeout_(timeout), transport_(transport ? std::move(transport) : curlTransport()) {}

Result<Response> HttpClient::request(std::string method, std::string url, Headers headers,
                                     std::string body, std::stop_token stop) const {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = timeout_;
  req.stop = std::move(stop);
  req.maxBodyBytes = maxBodyBytes_;
  req.followRedirects = followRedirects_;
  req.refuseAddress = refuseAddress_;
  auto resp = transport_->roundTrip(req);
  // Transports that do not watch the cap themselves (test stubs) are held to it here.
  if (resp && maxBodyBytes_ != 0 && resp->body.size() > maxBodyBytes_) {
    return fail(transportError(upper(req.method.empty() ? "GET" : req.method), req.url,
                               "answer larger than " + sizeText(maxBodyBytes_)));
  }
  return resp;
}

std::string bodyExcerpt(std::string_view body) {
  body = trim(body);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  if (body.size() <= kExcerptBytes) return text::escapeControls(body);
  size_t cut = kExcerptBytes;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return text::escapeControls(body.substr(0, cut)) + "...";
}

}  // namespace varno::net
