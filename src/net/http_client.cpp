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

// One request/response without following redirects. On failure the error is the bare cause
// ("connection refused"); the caller adds the method and URL.
Result<Response> performOnce(const CurlApi& api, const std::string& method, const std::string& url,
                             const Headers& headers, const std::string& body, bool sendBody,
                             std::optional<Clock::time_point> deadline,
                             std::chrono::milliseconds timeout, size_t maxBody,
                             const std::stop_token& stop,
                             const std::function<bool(const std::string&)>& refuse) {
  const std::string timedOut =
      fmt::format("no answer from {} within {}", peerOf(url), durationText(timeout));
  static constexpr std::string_view kCanceled = "canceled";
  if (stop.stop_requested()) return fail(Error(std::string(kCanceled)));
  long timeoutMs = 0;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return fail(Error(timedOut));
    timeoutMs = static_cast<long>(left.count());
  }

  CurlEasy easy{api};
  CurlMulti multi{api};
  if (!easy.h || !multi.m) return fail(errorf("cannot initialise libcurl"));
  CURL* h = easy.h;
  Exchange ex;
  ex.stop = &stop;
  ex.maxBody = maxBody;
  if (refuse) ex.refuse = &refuse;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlList list{api};
  bool ok = true;
  for (const auto& [k, v] : headers) {
    ok = ok && list.append(v.empty() ? k + ";" : k + ": " + v);
  }
  // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
  if (!hasHeader(headers, "Expect")) ok = ok && list.append("Expect:");
  if (sendBody && !hasHeader(headers, "Content-Type")) ok = ok && list.append("Content-Type:");
  if (!ok) return fail(errorf("out of memory"));

  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the caller
  api.easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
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
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (timeoutMs > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  auto caFile = sys::getenv("SSL_CERT_FILE");
  auto caDir = sys::getenv("SSL_CERT_DIR");
  if (caFile) api.easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  if (caDir) api.easy_setopt(h, CURLOPT_CAPATH, caDir->c_str());
  // Proxies come from the environment as libcurl reads it, except that loopback is never
  // proxied (as in other clients): a proxy cannot reach this machine's own services.
  std::string noProxy = sys::getenv("no_proxy").value_or(sys::getenv("NO_PROXY").value_or(""));
  if (noProxy != "*") {
    noProxy += std::string(noProxy.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
  }
  api.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendBody) {
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (api.multi_add_handle(multi.m, h) != CURLM_OK) return fail(errorf("cannot start request"));
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  {
    // A stop request wakes the poll below at once instead of at the next progress tick.
    std::stop_callback wake(stop, [&api, m = multi.m] { api.multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = api.multi_perform(multi.m, &running);
      if (mc != CURLM_OK) {
        api.multi_remove_handle(multi.m, h);
        return fail(Error(api.multi_strerror(mc)));
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      mc = api.multi_poll(multi.m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        api.multi_remove_handle(multi.m, h);
        return fail(Error(api.multi_strerror(mc)));
      }
    }
    if (!canceled) {
      int left = 0;
      rc = CURLE_FAILED_INIT;
      while (CURLMsg* msg = api.multi_info_read(multi.m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
    }
  }
  api.multi_remove_handle(multi.m, h);

  if (canceled || rc == CURLE_ABORTED_BY_CALLBACK) return fail(Error(std::string(kCanceled)));
  if (ex.tooLarge) return fail(errorf("answer larger than {}", sizeText(maxBody)));
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(timedOut));
  if (rc != CURLE_OK && !ex.refused.empty()) {
    return fail(errorf("cannot reach {}: {} is refused", peerOf(url), ex.refused));
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_COULDNT_CONNECT) {
      long osErr = 0;
      api.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
      if (osErr != 0) {
        return fail(
            errorf("cannot reach {}: {}", peerOf(url), sys::errnoText(static_cast<int>(osErr))));
      }
      return fail(errorf("cannot reach {}", peerOf(url)));
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      auto u = parseURL(url);
      if (u) return fail(errorf("cannot reach {}: no such host", u->host));
    }
    return fail(Error(errbuf[0] ? std::string(trim(errbuf)) : api.easy_strerror(rc)));
  }
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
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
      auto resp = performOnce(**api, method, url, headers, body, sendBody, deadline, req.timeout,
                              req.maxBodyBytes, req.stop, req.refuseAddress);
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
