/*
 * Lists the machine's real network interfaces and checks that names are unique and addresses well
 * formed, so it needs a host with IPv4 loopback up.
 */
#include "net/lan.hpp"

#include <gtest/gtest.h>

#include <set>

namespace varno::net {
namespace {

TEST(ListInterfaces, ReportsLoopbackOncePerInterface) {
  auto list = listInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::set<std::string> names;
  bool loopbackV4 = false;
  for (const auto& itf : *list) {
    EXPECT_TRUE(names.insert(itf.name).second) << "interface listed twice: " << itf.name;
    for (const auto& a : itf.addresses) {
      EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << itf.name;
      EXPECT_EQ(a.kind, InterfaceAddress::Kind::kIPWithPrefix) << itf.name;
      if (itf.loopback && itf.up && a.ip == std::vector<unsigned char>{127, 0, 0, 1}) {
        loopbackV4 = true;
      }
    }
  }
  EXPECT_TRUE(loopbackV4) << "no up loopback interface with 127.0.0.1";
}

}  // namespace
}  // namespace varno::net
