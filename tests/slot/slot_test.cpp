/*
 * Checks, mostly from tables, how a path yields a slot name and port, how a slot yields a user
 * name, which interface address counts as the LAN address, and how a listen flag is bound and
 * shown. Most functions under test get their whole input as arguments, so a new case is just a new
 * row. The exception is the lookup from the working directory, which has to change process-wide
 * state and put it back.
 */
#include "slot/slot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace varno::slot {
namespace {

using net::Interface;
using net::InterfaceAddress;

// The walk goes from the last component towards the root and stops at the first with the prefix
// and a usable number. Others are passed over: varno-slot-0 below varno-slot-2 gives varno-slot-2.
TEST(SlotInfoFromPath, Walk) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no worktree
    // In the rows that succeed the port is 19998 plus the number, so slot 1 gives 19999 and 07
    // gives 20005. Failing rows leave it 0, which is not compared.
    int64_t port;
  };
  const Case cases[] = {
      {"/home/u/varno-slot-3/tools/x", "varno-slot-3", 20001},
      {"/home/u/varno-slot-1", "varno-slot-1", 19999},
      {"/home/u/varno-slot-2/", "varno-slot-2", 20000},
      {"/w/varno-slot-2/sub/varno-slot-3/y", "varno-slot-3", 20001},  // innermost wins
      {"/w/varno-slot-2/varno-slot-0/x", "varno-slot-2", 20000},      // 0 does not count
      {"/w/varno-slot-0/x", nullptr, 0},
      {"/w/varno-slot-3-old", "varno-slot-3-old", 20001},
      {"/w/varno-slot-3-old/a/b", "varno-slot-3-old", 20001},
      {"/w/varno-slot-07", "varno-slot-07", 20005},
      {"/w/varno-slot-x", nullptr, 0},
      {"/w/varno-slot-", nullptr, 0},
      {"/w/slot-3", nullptr, 0},
      {"/w/my-varno-slot-3", nullptr, 0},
      {"/w/varno-slot-+4", "varno-slot-+4", 20002},  // the scan takes one sign
      {"/w/varno-slot--4", nullptr, 0},
      {"/w/varno-slot- 5", "varno-slot- 5", 20003},        // and blanks before the number
      {"/w/varno-slot-99999999999999999999", nullptr, 0},  // does not fit in 64 bits
      {"varno-slot-4/src", "varno-slot-4", 20002},         // relative paths walk up to "."
      {"src/x", nullptr, 0},
      {"/w//varno-slot-6//a/./b/..", "varno-slot-6", 20004},
      {"/", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = slotInfoFromPath(c.path);
    // ASSERT ends the test on a mismatch because the next lines read the error or the value this
    // row promises. The streamed text is evaluated only on failure, when r->name exists.
    if (c.name == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.path << " gave " << r->name;
      EXPECT_EQ(r.error().message(),
                std::string("not inside a varno-slot-N worktree (current path: ") + c.path + ")");
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->name, c.name) << c.path;
      EXPECT_EQ(r->port, c.port) << c.path;
    }
  }
}

TEST(CurrentSlotInfo, UsesWorkingDirectory) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "varno-slot-5" / "deep";
  std::filesystem::create_directories(dir);
  // The working directory belongs to the whole process. Both lookups are therefore made first and
  // the old directory restored before the first ASSERT, which could return early and leave later
  // tests in the temporary folder.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto r = currentSlotInfo();
  std::filesystem::current_path(tmp.path());
  auto outside = currentSlotInfo();
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->name, "varno-slot-5");
  EXPECT_EQ(r->port, 20003);
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().message().find(tmp.str()), std::string::npos);
}

// An empty op gives the slot name plus "-bot". Otherwise the name is claude-, op and the trailing
// number, or the whole slot name where there is none: varno-slot-3-12 gives 12, varno-slot-3-old
// stays whole.
TEST(SlotUsername, Cases) {
  struct Case {
    const char* op;
    const char* slot;
    const char* want;
  };
  const Case cases[] = {
      {"", "varno-slot-2", "varno-slot-2-bot"},
      {"", "builder", "builder-bot"},
      {"jrv", "varno-slot-2", "claude-jrv-2"},
      {"jrv", "varno-slot-07", "claude-jrv-07"},
      {"jrv", "builder", "claude-jrv-builder"},
      {"JRV", "varno-slot-3-old", "claude-JRV-varno-slot-3-old"},
      {"jrv", "varno-slot-3-12", "claude-jrv-12"},
      {"jrv", "slot12", "claude-jrv-slot12"},  // the hyphen is part of the pattern
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotUsername(c.op, c.slot), c.want) << c.op << " " << c.slot;
  }
  EXPECT_EQ(numberSuffix("varno-slot-42"), "42");
  // The suffix must be a hyphen followed by digits alone up to the end. In a-4x2 the x breaks the
  // run, slot42 has no hyphen, and varno-slot- has no digit.
  for (const char* none : {"varno-slot-", "slot42", "a-4x2", "-", ""}) {
    EXPECT_EQ(numberSuffix(none), std::nullopt) << none;
  }
}

InterfaceAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                    InterfaceAddress::Kind kind = InterfaceAddress::Kind::kIPWithPrefix) {
  return {kind, {a, b, c, d}};
}
// Short lists are filled with zero bytes at the end, since an IPv6 address has 16; a caller must
// write leading zeros itself, as ::1 does below.
InterfaceAddress v6(std::vector<unsigned char> ip) {
  ip.resize(16, 0);
  return {InterfaceAddress::Kind::kIPWithPrefix, std::move(ip)};
}
InterfaceAddress mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {InterfaceAddress::Kind::kIP, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}

TEST(LanIP, ChoosesFirstUsableIPv4) {
  const auto loopback6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto global6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  struct Case {
    const char* what;
    // Going by the rows, an interface is written as its name, up, loopback, whether listing its
    // addresses failed, and the addresses. The three flags are bare bools, so their order matters.
    std::vector<Interface> list;
    const char* want;  // nullptr: fails
  };
  const std::vector<Case> cases = {
      {"empty", {}, nullptr},
      {"only loopback interface",
       {{"lo", true, true, false, {v4(127, 0, 0, 1), loopback6}}},
       nullptr},
      {"loopback flag wins over address",
       {{"lo", true, true, false, {v4(10, 0, 0, 1)}},
        {"eth0", true, false, false, {v4(10, 0, 0, 2)}}},
       "10.0.0.2"},
      {"down interface skipped",
       {{"eth0", false, false, false, {v4(192, 168, 1, 5)}},
        {"eth1", true, false, false, {v4(192, 168, 1, 6)}}},
       "192.168.1.6"},
      {"IPv6 only", {{"eth0", true, false, false, {global6}}}, nullptr},
      {"IPv6 then IPv4 on one interface",
       {{"eth0", true, false, false, {global6, v4(172, 16, 0, 9)}}},
       "172.16.0.9"},
      {"IPv4-mapped counts as IPv4",
       {{"eth0", true, false, false, {mapped(10, 1, 2, 3)}}},
       "10.1.2.3"},
      {"loopback addresses on a normal interface skipped",
       {{"eth0", true, false, false, {v4(127, 0, 1, 1), mapped(127, 0, 0, 1), loopback6}},
        {"eth1", true, false, false, {v4(10, 9, 9, 9, InterfaceAddress::Kind::kIP)}}},
       "10.9.9.9"},
      {"failed address listing skipped",
       {{"eth0", true, false, true, {v4(10, 0, 0, 7)}},
        {"eth1", true, false, false, {v4(10, 0, 0, 8)}}},
       "10.0.0.8"},
      {"other address kinds yield nothing",
       {{"eth0", true, false, false, {v4(10, 0, 0, 7, InterfaceAddress::Kind::kOther)}},
        {"wg0", true, false, false, {v4(100, 64, 0, 1)}}},
       "100.64.0.1"},
      {"first interface wins",
       {{"wg0", true, false, false, {v4(100, 64, 0, 1)}},
        {"eth0", true, false, false, {v4(192, 168, 0, 2)}}},
       "100.64.0.1"},
      {"odd address length skipped",
       {{"eth0", true, false, false, {{InterfaceAddress::Kind::kIP, {1, 2}}}}},
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = lanIPFrom(c.list);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.what << " gave " << *r;
      EXPECT_EQ(r.error().message(), "no non-loopback IPv4 address found") << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
}

// --listen as the role binds it and as its start-up line names it before ":<port>".
TEST(ListenAddress, BoundAndShown) {
  struct Case {
    std::string flag, bound, shown;
  } cases[] = {
      {"", "0.0.0.0", ""},
      {"0.0.0.0", "0.0.0.0", ""},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1", "[::1]"},
      {"::", "::", "[::]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenAddress(c.flag), c.bound) << c.flag;
    EXPECT_EQ(shownListenAddress(listenAddress(c.flag)), c.shown) << c.flag;
  }
}

}  // namespace
}  // namespace varno::slot
