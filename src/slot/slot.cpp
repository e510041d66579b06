/*
 * Derives a slot's name and port from the text of a path, its account name from the slot name, and
 * the addresses a role binds, shows and gives out. slotInfoFromPath() climbs with parentDir()
 * until baseName() yields a usable slot name; currentSlotInfo() feeds it the working directory.
 * lanIP() hands the machine's interfaces to lanIPFrom(), while selfHost() asks the resolver it is
 * given. No state is kept between calls.
 */
#include "slot/slot.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/system.hpp"
#include "base/text.hpp"

namespace varno::slot {

namespace {

constexpr std::string_view kSlotPrefix = "varno-slot-";

// Lexical path cleaning: collapses repeated slashes, drops "." elements and resolves ".."
// against the preceding element; "" becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that has nothing to cancel is kept in a relative path and dropped at the root:
      // "a/../../b" becomes "../b", but "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The last element of a path, trailing slashes removed; "." for "" and "/" for all slashes.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t k = p.rfind('/');
  return k == std::string_view::npos ? p : p.substr(k + 1);
}

// Everything but the last element, cleaned.
std::string parentDir(std::string_view p) {
  // The slash stays in the piece that is cleaned, so the parent of "/a" is "/" and not ".". "/"
  // and "." are their own parents, which is what ends the climb in slotInfoFromPath().
  size_t k = p.rfind('/');
  return cleanPath(k == std::string_view::npos ? std::string_view{} : p.substr(0, k + 1));
}

std::optional<int64_t> slotNumber(std::string_view base) {
  if (!text::hasPrefix(base, kSlotPrefix)) return std::nullopt;
  return text::scanDecimalPrefix(base.substr(kSlotPrefix.size()));
}

bool isLoopback4(const unsigned char* ip4) { return ip4[0] == 127; }

// The IPv4 form of an address: itself when 4 bytes, the tail of an IPv4-mapped IPv6 address.
std::optional<std::vector<unsigned char>> to4(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (int k = 0; k < 10; ++k) {
    if (ip[k] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::vector<unsigned char>(ip.begin() + 12, ip.end());
}

}  // namespace

std::optional<std::string_view> numberSuffix(std::string_view name) {
  auto hyphen = name.rfind('-');
  if (hyphen == std::string_view::npos || hyphen + 1 == name.size()) return std::nullopt;
  // The result is a view into `name`, valid only as long as the caller's characters are. Leading
  // zeros stay: "varno-slot-07" gives "07".
  auto digits = name.substr(hyphen + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

Result<Info> slotInfoFromPath(std::string_view path) {
  std::string p(path);
  for (;;) {
    // `base` points into `p`, so it is copied into Info and must not be used once `p` is replaced
    // below.
    std::string_view base = baseName(p);
    // A slot name whose number is zero or too large is passed over and the climb goes on. For
    // "/w/varno-slot-3/varno-slot-7/src" the inner directory wins, with port 7 + 19998 = 20005.
    if (auto n = slotNumber(base); n && *n > 0) {
      // The port is only range-checked when the listener binds; keep the sum from overflowing.
      if (*n <= INT64_MAX - kPortBase) return Info{std::string(base), *n + kPortBase};
    }
    std::string parent = parentDir(p);
    if (parent == p) {
      return fail(errorf("not inside a varno-slot-N worktree (current path: {})", path));
    }
    p = std::move(parent);
  }
}

Result<Info> currentSlotInfo() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    // ERANGE means only that the path did not fit, so the buffer doubles and the call is repeated;
    // any other error is final.
    if (errno != ERANGE) {
      return fail(wrap("getting working directory", Error(sys::errnoText(errno))));
    }
    buf.resize(buf.size() * 2);
  }
  return slotInfoFromPath(buf.data());
}

std::string slotUsername(std::string_view operatorName, std::string_view slot) {
  if (operatorName.empty()) return std::string(slot) + "-bot";
  auto number = numberSuffix(slot);
  return "claude-" + std::string(operatorName) + "-" + std::string(number ? *number : slot);
}

Result<std::string> lanIPFrom(const std::vector<net::Interface>& interfaces) {
  // List order decides: the first address that fits is returned, with no ranking among interfaces.
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || iface.addressesFailed) continue;
    for (const auto& addr : iface.addresses) {
      if (addr.kind == net::InterfaceAddress::Kind::kOther) continue;
      auto ip4 = to4(addr.ip);
      if (!ip4 || isLoopback4(ip4->data())) continue;  // IPv6 (::1 included) or 127/8
      return fmt::format("{}.{}.{}.{}", (*ip4)[0], (*ip4)[1], (*ip4)[2], (*ip4)[3]);
    }
  }
  return fail(errorf("no non-loopback IPv4 address found"));
}

Result<std::string> lanIP() {
  auto interfaces = net::listInterfaces();
  if (!interfaces) return fail(interfaces.error());
  return lanIPFrom(*interfaces);
}

std::string listenAddress(std::string_view flag) {
  if (flag.size() >= 2 && flag.front() == '[' && flag.back() == ']') {
    flag = flag.substr(1, flag.size() - 2);
  }
  return flag.empty() ? std::string("0.0.0.0") : std::string(flag);
}

std::string shownListenAddress(std::string_view listenAddress) {
  if (listenAddress == "0.0.0.0") return "";
  // A colon marks an IPv6 literal, whose brackets keep its own colons apart from the one before
  // the port. "::" is shown too, as "[::]".
  if (listenAddress.find(':') != std::string_view::npos) {
    return "[" + std::string(listenAddress) + "]";
  }
  return std::string(listenAddress);
}

Result<std::string> selfHost(std::string_view listenAddress,
                             const std::function<Result<std::string>()>& lanIP) {
  // Expects the address without brackets, as listenAddress() returns it. An error from the
  // resolver is passed on unchanged.
  if (listenAddress.empty() || listenAddress == "0.0.0.0" || listenAddress == "::") return lanIP();
  if (listenAddress.find(':') != std::string_view::npos)
    return "[" + std::string(listenAddress) + "]";
  return std::string(listenAddress);
}

}  // namespace varno::slot
