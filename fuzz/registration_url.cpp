// A registered URL on its way into a delivery's request line: no crash, the request target is
// always one token of visible ASCII starting with "/", whatever the URL, and a URL the relay
// takes has a host without blanks or control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "relay/registry.hpp"

namespace {

bool visible(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string target = varno::relay::escapedTarget(url);
  if (target.empty() || target[0] != '/' || !visible(target)) std::abort();
  if (varno::relay::checkTargetURL(url)) {
    auto u = varno::net::parseURL(url);
    if (!u || u->host.empty() || !visible(varno::relay::escapedHost(u->host))) std::abort();
  }
  return 0;
}
