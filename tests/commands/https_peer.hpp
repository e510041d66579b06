#pragma once
// A scripted HTTPS peer on 127.0.0.1 for command tests about the wire: every request gets the
// answer set last, and each is recorded with its raw request target (the path as sent, escapes
// intact). The certificates come from a throwaway CA made once per test program; point
// SSL_CERT_FILE at caFile() so that the program trusts the peer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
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

// A command's streams for one call, read back by the test.
struct Session {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Context ctx{&in, &out, &err};
};

// A test with a peer the program trusts and a home folder of its own; fixtures add their
// settings after calling SetUp() (and return when it skipped).
class HttpsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tls = HttpsPeer::certificates();
    if (!tls) GTEST_SKIP() << "openssl is not available";
    peer_ = std::make_unique<HttpsPeer>(*tls);
    env_.set("SSL_CERT_FILE", tls->caFile);
    env_.set("SSL_CERT_DIR", std::nullopt);
    env_.set("HOME", home_.str());
  }

  TempDir home_;
  EnvGuard env_;
  std::unique_ptr<HttpsPeer> peer_;
};

}  // namespace varno::testing
