#pragma once
// The relay's registrations: who wants which events. A registration lives until 36 hours after
// its last renewal (callers renew every 12), and the table is kept in a state file written
// atomically, so that a restarted relay forgets nobody.
//
// Registering has no authentication of its own, so callers are limited to networks the
// operator names (`--register-from`); Network and allowedCaller serve that check.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "events/events.hpp"
#include "relay/store.hpp"

namespace varno::relay {

// ---- caller networks ------------------------------------------------------------------------

// An IPv4 or IPv6 network; IPv4 is kept in its IPv4-mapped IPv6 form so that one comparison
// serves both (and a peer seen as ::ffff:a.b.c.d matches an IPv4 network).
struct Network {
  std::array<uint8_t, 16> addr{};
  int prefix = 0;  // in bits of the 128-bit form
  bool contains(const std::array<uint8_t, 16>& ip) const;
};

// "10.0.0.0/8", "::1/128", "fc00::/7"; a plain address is a single host.
Result<Network> parseNetwork(std::string_view cidr);
// Loopback and the private ranges: 127/8, 10/8, 172.16/12, 192.168/16, ::1, fc00::/7.
std::vector<std::string> defaultRegisterFrom();
// Whether the peer address (text as the server reports it) lies in one of the networks.
bool allowedCaller(const std::vector<Network>& networks, std::string_view peer);

// ---- matching -------------------------------------------------------------------------------

// A registration wants an event of its repository; one with an issue only that events,
// one with a branch only that branch's events; one with neither every event of the repository.
bool matches(const events::AgentRegistration& reg, const events::WakeupEvent& evt);

// What a registration body must hold: repo as owner/name, an http(s) url that checkTargetURL
// takes, issue not negative, and a host that is no link-local or unspecified address.
Status validateRegistration(const events::AgentRegistration& reg);
// Whether a URL can be written into the head of a delivery: it parses, names a host, and its
// host, path and query (the last two once their escapes are decoded) hold no blank, control
// character or DEL (no byte at or below 0x20, nor 0x7f). A target server decodes the request
// line, so that a "%0d%0a" in a registered path would otherwise end the line there and let the
// registrant write header fields or whole requests of their own. Bytes above 0x7f are taken;
// they leave percent-encoded (escapedTarget).
Status checkTargetURL(std::string_view url);
// The request target of a delivery to `url`: its path ("/" when it has none) and query as they
// were registered, escapes kept as they are, with every byte that a request line may not carry
// (bytes above 0x7f among them) percent-encoded. Never the decoded path.
std::string escapedTarget(std::string_view url);
// `url` with its path and query as escapedTarget writes them (for clients that take a URL).
std::string escapedURL(std::string_view url);
// A URL's host as a Host header may carry it: bytes above 0x7f percent-encoded.
std::string escapedHost(std::string_view host);
// Whether a numeric address (IPv4 in any form resolvers read, IPv6 with or without a zone) is
// link-local or unspecified, and so never a delivery target.
bool forbiddenTarget(std::string host);

// ---- the table ------------------------------------------------------------------------------

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr auto kRegistrationLifetime = std::chrono::hours(36);
static_assert(Limits{}.registrationsFor == kRegistrationLifetime,
              "the store forgets registrations when the registry does");
inline constexpr size_t kMaxRegistrations = 4096;
inline constexpr std::string_view kErrTableFull = "table_full";  // the kind of add()'s error

struct Registration {
  events::AgentRegistration reg;
  std::chrono::system_clock::time_point renewedAt;
  // Removed, and kept until then so that the events it wants wait for its return.
  std::optional<std::chrono::system_clock::time_point> parkedUntil;
  std::chrono::system_clock::time_point expiresAt() const {
    return renewedAt + kRegistrationLifetime;
  }
};

class Registry {
 public:
  // stateFile empty: nothing is kept across restarts. clock null: the system clock.
  explicit Registry(std::string stateFile, Clock clock = {});

  // Keeps the table in the store from now on; the state file (JSON, as older relays kept it)
  // is read once, at the first load(), and then left in place. A wildcard registration (no
  // issue, no branch) removed is parked for `parkFor` (0: removed at once): events that match
  // it are still queued for it, to be delivered if it registers again in time.
  void useStore(Store* store, std::chrono::seconds parkFor);

  // Reads the store (with one: importing the state file the first time) or the state file; a
  // missing file is an empty table, expired entries are left out. An entry that
  // validateRegistration refuses (kept by an older version) is left out too, and told to
  // `dropped` with the reason.
  using Dropped = std::function<void(const events::AgentRegistration&, const Error&)>;
  Status load(const Dropped& dropped = {});
  // Reads the table from the store again (another relay on a shared store changed it).
  Status refresh(const Dropped& dropped = {});
  // Adds or renews (the whole record is the key) and saves. Fails when the table is full or
  // the file cannot be written (the table then keeps the change; the next save retries).
  Status add(const events::AgentRegistration& reg);
  // Removes (or parks) the record; false when it was not registered. Saves when something was
  // removed. `parked` says whether it was parked.
  Result<bool> remove(const events::AgentRegistration& reg, bool* parked = nullptr);
  // Live registrations in key order (parked ones are not).
  std::vector<Registration> list();
  // The URLs of the live and parked registrations that want the event, in key order.
  std::vector<std::string> matchingURLs(const events::WakeupEvent& evt);
  // Whether the URL has parked registrations and no live one.
  bool parkedOnly(std::string_view url);
  // Reads a state file as older relays kept it: a missing file is an empty table.
  static Result<std::vector<Registration>> readStateFile(const std::string& path,
                                                         const Dropped& dropped = {});

  // {"registrations":[{"repo",...,"url","renewed_at","expires_at"}]}
  static std::string encode(const std::vector<Registration>& regs, int indent);

 private:
  void pruneLocked();
  Status save();  // with saveMu_ held
  Status loadFromStore(const Dropped& dropped);

  std::string stateFile_;
  Store* store_ = nullptr;
  std::chrono::seconds parkFor_{0};
  Clock clock_;
  std::mutex saveMu_;  // taken before mu_, by changes until their save is done
  std::mutex mu_;
  std::vector<Registration> regs_;  // kept sorted by key
};

}  // namespace varno::relay
