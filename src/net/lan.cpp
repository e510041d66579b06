/*
 * Turns the system's flat list of interface addresses into one record per interface name, with its
 * flags and its IPv4 and IPv6 addresses as raw bytes. Names and bytes are copied out before that
 * list is freed.
 */
#include "net/lan.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/system.hpp"

namespace varno::net {

Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(errorf("route ip+net: getifaddrs: {}", sys::errnoText(errno)));
  }
  std::vector<Interface> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // getifaddrs reports one entry per address; group them per interface, first seen first.
    Interface* itf = nullptr;
    for (auto& i : out) {
      if (i.name == ifa->ifa_name) itf = &i;
    }
    if (!itf) {
      // The vector may move its elements as it grows, so itf holds only for this pass and is
      // looked up again for the next entry.
      out.emplace_back();
      itf = &out.back();
      itf->name = ifa->ifa_name;
      itf->up = (ifa->ifa_flags & IFF_UP) != 0;
      itf->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    }
    // Tested after the interface is recorded, so one without an address is still listed.
    if (!ifa->ifa_addr) continue;
    InterfaceAddress a;
    a.kind = ifa->ifa_netmask ? InterfaceAddress::Kind::kIPWithPrefix : InterfaceAddress::Kind::kIP;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      const auto* p = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      a.ip.assign(p, p + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const auto* p = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
      a.ip.assign(p, p + 16);
    } else {
      continue;  // link-layer entries carry the flags only
    }
    itf->addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace varno::net
