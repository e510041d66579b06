#pragma once
// Slot identity. A slot's worktree directory is named varno-slot-N; its name (the whole
// directory name) keys its credentials and WAKEUP log, and its wakeup listener listens on
// N + 19998. Also the account-name rule of the provisioning commands and the LAN address used
// in callback URLs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/lan.hpp"

namespace varno::slot {

struct Info {
  std::string name;
  int64_t port = 0;
};

// The wakeup listener port of slot N.
inline constexpr int64_t kPortBase = 19998;

// The decimal digits after a name's last hyphen when nothing else follows them ("7" of
// "varno-slot-7"); nullopt when the name does not end that way.
std::optional<std::string_view> numberSuffix(std::string_view name);

// Walks from `path` up to the root and returns the innermost directory named varno-slot-N
// (N > 0) with port N + 19998. Pure text: nothing on disk is examined.
Result<Info> slotInfoFromPath(std::string_view path);
// slotInfoFromPath of the working directory.
Result<Info> currentSlotInfo();

// The user name of a slot's service accounts: "<slot>-bot" without an operator, otherwise
// "claude-<operator>-<N>" (N as written in the slot name) or "claude-<operator>-<slot>".
std::string slotUsername(std::string_view operatorName, std::string_view slot);

// The first non-loopback IPv4 address of an interface that is up, in dotted-decimal form.
Result<std::string> lanIP();
// The same choice over a given interface list (what lanIP() uses).
Result<std::string> lanIPFrom(const std::vector<net::Interface>& interfaces);

// What a role's `--listen ADDRESS` binds: the address without the brackets of an IPv6 literal;
// "0.0.0.0" (every interface) when empty.
std::string listenAddress(std::string_view flag);
// The address as a start-up line names it before ":<port>": nothing for every interface
// ("0.0.0.0"), an IPv6 literal in brackets.
std::string shownListenAddress(std::string_view listenAddress);
// The host of the role's own URL when it is not given: its LAN address (`lanIP`, asked only then)
// when it listens on every interface ("0.0.0.0", "::"), else the address it listens on, an IPv6
// one in brackets.
Result<std::string> selfHost(std::string_view listenAddress,
                             const std::function<Result<std::string>()>& lanIP);

}  // namespace varno::slot
