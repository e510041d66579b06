#pragma once
// A scripted HTTPS peer on 127.0.0.1 for command tests about the wire: every request gets the
// answer set last, and each is recorded with its raw request target (the path as sent, escapes
// intact). The certificates come from a throwaway CA made once per test program; point
// SSL_CERT_FILE at caFile() so that the program trusts the peer.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace varno::testing {

class HttpsPeer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // raw path and query
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // The test CA and server certificate; nullopt when openssl is missing (tests then skip).
  static const std::optional<TlsFiles>& certificates() { return sharedTestCertificates(); }

  explicit HttpsPeer(const TlsFiles& tls) : srv_(tls) {
    srv_.setDefault([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.target, req.body, req.headers});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }

  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string url() const { return srv_.url(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(srv_.port()); }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
  FakeServer srv_;  // last: it stops serving before the members its handler uses go away
};

}  // namespace varno::testing
