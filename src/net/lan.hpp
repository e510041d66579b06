#pragma once
// The machine's LAN address, for callback URLs that other machines reach.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace varno::net {

struct InterfaceAddress {
  enum class Kind { kIPWithPrefix, kIP, kOther } kind = Kind::kIP;
  std::vector<unsigned char> ip;  // 4 or 16 bytes
};
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addressesFailed = false;  // listing this interface's addresses failed
  std::vector<InterfaceAddress> addresses;
};

// The machine's interfaces in the order the system reports them (getifaddrs).
Result<std::vector<Interface>> listInterfaces();

}  // namespace varno::net
