// Makes the test CA and server certificate that the test programs share during one CTest run
// (the test_certificates fixture):  varno_test_certificates DIR
// Without the openssl command it makes nothing and still succeeds: each test then tries on its
// own and skips, as it would outside CTest.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/certificates.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varno_test_certificates DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "varno_test_certificates: cannot make %s: %s\n", argv[1],
                 ec.message().c_str());
    return 1;
  }
  if (!varno::testing::makeTestCertificates(dir)) {
    std::filesystem::remove_all(dir, ec);
    std::fprintf(stderr, "varno_test_certificates: no certificates (openssl missing or failed)\n");
  }
  return 0;
}
