#pragma once
// Throwaway TLS certificates for the fake servers' https (support/fake_server.hpp).
#include <filesystem>
#include <optional>
#include <string>

namespace varno::testing {

// Certificate files for a TLS fake server.
struct TlsFiles {
  std::string certFile;  // server certificate (PEM), for the name "localhost" and 127.0.0.1
  std::string keyFile;   // its private key (PEM)
  std::string caFile;    // the CA that signed it (PEM); give this to SSL_CERT_FILE
};

// Creates a throwaway CA and a server certificate signed by it in `dir` with the openssl
// command; nullopt when openssl is missing or fails (tests then GTEST_SKIP).
std::optional<TlsFiles> makeTestCertificates(const std::filesystem::path& dir);
// One such CA for the whole test program: the set in $VARNO_TEST_CERTIFICATES when it is there
// (CTest makes one for its whole run), else one made on first use and kept until the end.
const std::optional<TlsFiles>& sharedTestCertificates();

}  // namespace varno::testing
