#include "support/certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "support/temp_dir.hpp"

namespace varno::testing {
namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The files makeTestCertificates writes in `dir`.
TlsFiles testCertificateFiles(const std::filesystem::path& dir) {
  return {(dir / "server.pem").string(), (dir / "server.key").string(), (dir / "ca.pem").string()};
}

}  // namespace

const std::optional<TlsFiles>& sharedTestCertificates() {
  static const std::optional<TlsFiles> files = []() -> std::optional<TlsFiles> {
    // Under CTest one set serves the whole run (the test_certificates fixture makes it): made
    // per test process, the four openssl runs were a tenth of the suite's CPU time.
    if (const char* made = std::getenv("VARNO_TEST_CERTIFICATES"); made && *made) {
      TlsFiles f = testCertificateFiles(made);
      std::error_code ec;
      if (std::filesystem::exists(f.certFile, ec) && std::filesystem::exists(f.keyFile, ec) &&
          std::filesystem::exists(f.caFile, ec)) {
        return f;
      }
    }
    static TempDir* dir = new TempDir();  // lives as long as the program
    return makeTestCertificates(dir->path());
  }();
  return files;
}

std::optional<TlsFiles> makeTestCertificates(const std::filesystem::path& dir) {
  if (!run("openssl version")) return std::nullopt;
  TlsFiles f = testCertificateFiles(dir);
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  bool ok = run("openssl req -x509" + ec + " -keyout " + q(dir / "ca.key") + " -out " +
                q(f.caFile) + " -days 2 -subj '/CN=varno test CA'") &&
            run("openssl req" + ec + " -keyout " + q(f.keyFile) + " -out " + q(dir / "server.csr") +
                " -subj '/CN=localhost'") &&
            run("openssl x509 -req -in " + q(dir / "server.csr") + " -CA " + q(f.caFile) +
                " -CAkey " + q(dir / "ca.key") + " -CAcreateserial -out " + q(f.certFile) +
                " -days 2 -extfile " + q(dir / "server.ext"));
  if (!ok) return std::nullopt;
  return f;
}

}  // namespace varno::testing
