#include "relay/registry.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "net/url.hpp"

namespace varno::relay {

namespace {

std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text, bool* wasV4 = nullptr) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    if (wasV4) *wasV4 = true;
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    if (wasV4) *wasV4 = false;
    return out;
  }
  return std::nullopt;
}

auto key(const events::AgentRegistration& r) { return std::tie(r.repo, r.issue, r.branch, r.url); }

std::string formatTime(std::chrono::system_clock::time_point tp) {
  auto t = timeutil::fromSystem(tp);
  t.offsetSeconds = 0;  // the file is read on other machines and in other zones alike
  return timeutil::formatRFC3339(t);
}

// A URL as written, split where parseURL splits it: the scheme and authority, the path and the
// query (the fragment left off).
struct RawParts {
  std::string_view head, path, query;
};

RawParts rawParts(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t start = 0;
  if (auto sep = url.find("://"); sep != std::string_view::npos &&
                                  url.substr(0, sep).find_first_of("/?") == std::string::npos) {
    start = std::min(url.find_first_of("/?", sep + 3), url.size());
  }
  RawParts p{.head = url.substr(0, start)};
  std::string_view rest = url.substr(start);
  auto q = rest.find('?');
  p.path = rest.substr(0, q);
  if (q != std::string_view::npos) p.query = rest.substr(q + 1);
  return p;
}

bool blankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The first blank or control byte of s once its %XX escapes are decoded (a "%" without two hex
// digits after it stands for itself); -1 when there is none.
int firstBlankOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && text::hexValue(s[i + 1]) >= 0 &&
        text::hexValue(s[i + 2]) >= 0) {
      c = static_cast<unsigned char>(text::hexValue(s[i + 1]) * 16 + text::hexValue(s[i + 2]));
      i += 2;
    }
    if (blankOrControl(c)) return c;
  }
  return -1;
}

// What a request target may carry as it is (RFC 3986's path and query characters, and "%" of
// the escapes kept); every other byte is percent-encoded.
bool keptInTarget(unsigned char c, bool query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    case '?':
      return query;
    default:
      return false;
  }
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void appendEscaped(std::string& out, std::string_view s, bool query) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInTarget(c, query))
      out += ch;
    else
      appendPercent(out, c);
  }
}

std::string escapedPathAndQuery(const RawParts& p, bool originForm) {
  std::string out;
  // A request target is origin-form: it starts with "/" (a URL without an authority has none).
  if (originForm && !p.path.starts_with('/')) out += '/';
  appendEscaped(out, p.path, false);
  if (!p.query.empty()) {
    out += '?';
    appendEscaped(out, p.query, true);
  }
  return out;
}

}  // namespace

bool Network::contains(const std::array<uint8_t, 16>& ip) const {
  int bits = prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

Result<Network> parseNetwork(std::string_view cidr) {
  auto slash = cidr.find('/');
  std::string_view host = cidr.substr(0, slash);
  bool v4 = false;
  auto ip = parseIP(host, &v4);
  if (!ip) return fail(errorf("invalid network {}: not an IP address", text::quote(cidr)));
  int maxBits = v4 ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    auto n = text::parseDecimal(cidr.substr(slash + 1));
    if (!n || *n < 0 || *n > maxBits) {
      return fail(errorf("invalid network {}: bad prefix length", text::quote(cidr)));
    }
    bits = static_cast<int>(*n);
  }
  Network net{.addr = *ip, .prefix = v4 ? bits + 96 : bits};
  return net;
}

std::vector<std::string> defaultRegisterFrom() {
  return {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"};
}

bool allowedCaller(const std::vector<Network>& networks, std::string_view peer) {
  // Some servers report IPv6 peers in brackets or with a zone.
  if (text::hasPrefix(peer, "[") && text::hasSuffix(peer, "]"))
    peer = peer.substr(1, peer.size() - 2);
  if (auto pct = peer.find('%'); pct != std::string_view::npos) peer = peer.substr(0, pct);
  auto ip = parseIP(peer);
  if (!ip) return false;
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& n) { return n.contains(*ip); });
}

bool matches(const events::AgentRegistration& reg, const events::WakeupEvent& evt) {
  // Owner and repository names are case-insensitive on the forge.
  if (!text::equalFold(reg.repo, evt.repo)) return false;
  if (reg.issue != 0 && reg.issue != evt.issue) return false;
  if (!reg.branch.empty() && reg.branch != evt.branch) return false;
  return true;
}

// Link-local addresses (169.254/16, fe80::/10: cloud metadata services among them) and the
// unspecified ones (0.0.0.0, ::, which reach this machine) are never delivery targets. IPv4 is
// read the way resolvers read it, so "0", "2852039166" and "0xa9.0xfe.0xa9.0xfe" are caught too.
bool forbiddenTarget(std::string host) {
  auto v4 = [](uint32_t a) { return a == 0 || (a >> 16) == 0xA9FE; };
  in_addr a4{};
  if (::inet_aton(host.c_str(), &a4) != 0) return v4(ntohl(a4.s_addr));
  // A zone ("fe80::1%25eth0", "%eth0") names an interface, not another address.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  const auto* b = a6.s6_addr;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  bool zeroHead = true;
  for (int i = 0; i < 10; ++i) zeroHead = zeroHead && b[i] == 0;
  // ::, the IPv4-compatible ::a.b.c.d and the IPv4-mapped ::ffff:a.b.c.d.
  if (zeroHead && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return v4(a);
  }
  return false;
}

Status validateRegistration(const events::AgentRegistration& reg) {
  auto parts = text::split(reg.repo, '/');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return fail(errorf("repo must be owner/name, got {}", text::quote(reg.repo)));
  }
  if (!text::hasPrefix(reg.url, "http://") && !text::hasPrefix(reg.url, "https://")) {
    return fail(errorf("url must be an http or https URL, got {}", text::quote(reg.url)));
  }
  if (reg.url.size() > 2048) return fail(errorf("url too long"));
  if (auto st = checkTargetURL(reg.url); !st) return st;
  if (auto u = net::parseURL(reg.url); u && forbiddenTarget(u->host)) {
    return fail(errorf("url must not name a link-local or unspecified address, got {}",
                       text::quote(reg.url)));
  }
  if (reg.issue < 0) return fail(errorf("issue must not be negative"));
  return ok();
}

Status checkTargetURL(std::string_view url) {
  auto u = net::parseURL(url);
  if (!u) return fail(wrap("invalid url", u.error()));
  if (u->host.empty()) return fail(errorf("url must name a host, got {}", text::quote(url)));
  auto refuse = [&](std::string_view part, int byte) {
    return fail(
        errorf("url {} must not hold the byte 0x{:02X}, got {}", part, byte, text::quote(url)));
  };
  for (unsigned char c : u->host) {
    if (blankOrControl(c)) return refuse("host", c);
  }
  const RawParts raw = rawParts(url);
  if (int c = firstBlankOrControl(raw.path); c >= 0) return refuse("path (decoded)", c);
  if (int c = firstBlankOrControl(raw.query); c >= 0) return refuse("query (decoded)", c);
  return ok();
}

std::string escapedTarget(std::string_view url) { return escapedPathAndQuery(rawParts(url), true); }

std::string escapedURL(std::string_view url) {
  const RawParts raw = rawParts(url);
  return std::string(raw.head) + escapedPathAndQuery(raw, false);
}

std::string escapedHost(std::string_view host) {
  std::string out;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x7f || blankOrControl(c))
      appendPercent(out, c);
    else
      out += ch;
  }
  return out;
}

Registry::Registry(std::string stateFile, Clock clock)
    : stateFile_(std::move(stateFile)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string Registry::encode(const std::vector<Registration>& regs, int indent) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : regs) {
    json::Ordered o = r.reg.toJSON();
    o["renewed_at"] = formatTime(r.renewedAt);
    o["expires_at"] = formatTime(r.expiresAt());
    list.push_back(std::move(o));
  }
  json::Ordered doc = json::Ordered::object();
  doc["registrations"] = std::move(list);
  return json::encode(doc, indent);
}

Result<std::vector<Registration>> Registry::readStateFile(const std::string& path,
                                                          const Dropped& dropped) {
  std::vector<Registration> regs;
  if (path.empty()) return regs;
  // Registrations decide where a repository's events go: a link or someone else's file planted
  // at the path is refused rather than read (and later replaced), and a FIFO cannot hang the
  // start.
  auto fd = fileutil::openOwnFileForReading(path);
  if (!fd && fd.error().is("not_found")) return regs;  // first start
  // Any other failure stops the start: running on with an empty table would overwrite the
  // registrations on the next save.
  if (!fd && fd.error().is("not_own_file")) return fail(wrap("refusing state file", fd.error()));
  if (!fd) return fail(wrapf(fd.error(), "reading {}", path));
  // The file names every listener's address: ours alone, whatever mode it was left with (the
  // atomic writer keeps the mode of the file it replaces).
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::fchmod(fd->get(), st.st_mode & 0700) != 0) {
    return fail(errorf("chmod {}: {}", path, sys::errnoText(errno)));
  }
  auto bytes = sys::readAll(fd->get(), path);
  if (!bytes) return fail(wrapf(bytes.error(), "reading {}", path));
  auto doc = json::parseDocument(*bytes);
  if (!doc) return fail(wrapf(doc.error(), "reading {}", path));
  if (auto st = json::requireObject(*doc); !st) return fail(wrapf(st.error(), "reading {}", path));
  const json::Value* list = json::member(*doc, "registrations");
  if (list && list->is_array()) {
    for (const auto& item : *list) {
      auto reg = events::AgentRegistration::fromJSON(item);
      if (!reg) return fail(wrapf(reg.error(), "reading {}", path));
      std::string renewed;
      if (auto st = json::getString(item, "renewed_at", renewed); !st) {
        return fail(wrapf(st.error(), "reading {}", path));
      }
      auto t = timeutil::parseRFC3339(renewed);
      if (!t) return fail(wrapf(t.error(), "reading {}", path));
      // A target the relay no longer takes (kept by an older version: a link-local address, a
      // URL that would break the request line) is dropped rather than delivered to until it
      // expires.
      if (auto valid = validateRegistration(*reg); !valid) {
        if (dropped) dropped(*reg, valid.error());
        continue;
      }
      regs.push_back(Registration{*reg, timeutil::toSystem(*t)});
    }
  }
  std::sort(regs.begin(), regs.end(),
            [](const Registration& a, const Registration& b) { return key(a.reg) < key(b.reg); });
  return regs;
}

void Registry::useStore(Store* store, std::chrono::seconds parkFor) {
  store_ = store;
  parkFor_ = parkFor;
}

// The key under which the store remembers that it took the state file's registrations.
constexpr std::string_view kImportedKey = "imported_state_file";

Status Registry::loadFromStore(const Dropped& dropped) {
  auto imported = store_->meta(std::string(kImportedKey));
  if (!imported) return fail(imported.error());
  if (imported->empty() && !stateFile_.empty()) {
    auto old = readStateFile(stateFile_, dropped);
    if (!old) return fail(old.error());
    for (const auto& r : *old) {
      if (auto st = store_->putRegistration({.reg = r.reg, .renewedAt = r.renewedAt}); !st) {
        return st;
      }
    }
    if (auto st = store_->setMeta(std::string(kImportedKey), stateFile_); !st) return st;
  }
  return refresh(dropped);
}

Status Registry::refresh(const Dropped& dropped) {
  if (!store_) return ok();
  auto stored = store_->registrations();
  if (!stored) return fail(stored.error());
  std::vector<Registration> regs;
  for (const auto& r : *stored) {
    if (auto valid = validateRegistration(r.reg); !valid) {
      if (dropped) dropped(r.reg, valid.error());
      // Gone from the store too, so that no start names it again; should that fail, it is
      // only skipped again the next time.
      (void)store_->removeRegistration(r.reg, std::nullopt);
      continue;
    }
    regs.push_back(Registration{r.reg, r.renewedAt, r.parkedUntil});
  }
  std::sort(regs.begin(), regs.end(),
            [](const Registration& a, const Registration& b) { return key(a.reg) < key(b.reg); });
  std::lock_guard lock(mu_);
  regs_ = std::move(regs);
  pruneLocked();
  return ok();
}

Status Registry::load(const Dropped& dropped) {
  if (store_) return loadFromStore(dropped);
  auto regs = readStateFile(stateFile_, dropped);
  if (!regs) return fail(regs.error());
  std::lock_guard lock(mu_);
  regs_ = std::move(*regs);
  pruneLocked();
  return ok();
}

void Registry::pruneLocked() {
  auto now = clock_();
  std::erase_if(regs_, [&](const Registration& r) {
    return r.expiresAt() <= now || (r.parkedUntil && *r.parkedUntil <= now);
  });
}

Status Registry::save() {
  if (store_ || stateFile_.empty()) return ok();
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    bytes = encode(regs_, 2) + "\n";
  }
  // Written outside the table's lock: matching an event never waits for the disk.
  return fileutil::writeFileAtomic(stateFile_, bytes, 0600);
}

Status Registry::add(const events::AgentRegistration& reg) {
  // Changes and their saves take turns, so the file always ends with the latest table.
  std::lock_guard saving(saveMu_);
  Registration saved;
  {
    std::lock_guard lock(mu_);
    pruneLocked();
    auto it =
        std::lower_bound(regs_.begin(), regs_.end(), reg,
                         [](const Registration& a, const auto& r) { return key(a.reg) < key(r); });
    if (it != regs_.end() && key(it->reg) == key(reg)) {
      it->renewedAt = clock_();
      it->parkedUntil.reset();
    } else {
      if (regs_.size() >= kMaxRegistrations) {
        Error full = errorf("registration table full");
        full.setKind(std::string(kErrTableFull));
        return fail(std::move(full));
      }
      it = regs_.insert(it, Registration{reg, clock_()});
    }
    if (store_) saved = *it;
  }
  if (store_) return store_->putRegistration({.reg = saved.reg, .renewedAt = saved.renewedAt});
  return save();
}

Result<bool> Registry::remove(const events::AgentRegistration& reg, bool* parked) {
  std::lock_guard saving(saveMu_);
  std::optional<std::chrono::system_clock::time_point> parkUntil;
  {
    std::lock_guard lock(mu_);
    pruneLocked();
    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& r) {
      return key(r.reg) == key(reg) && !r.parkedUntil;
    });
    if (it == regs_.end()) return false;
    // A wildcard's events (a dispatcher's, a listener's) wait for its return a while: it is
    // most likely being restarted.
    if (store_ && parkFor_.count() > 0 && reg.issue == 0 && reg.branch.empty()) {
      parkUntil = clock_() + parkFor_;
      it->parkedUntil = parkUntil;
    } else {
      regs_.erase(it);
    }
  }
  if (parked) *parked = parkUntil.has_value();
  if (store_) {
    if (auto st = store_->removeRegistration(reg, parkUntil); !st) return fail(st.error());
    return true;
  }
  if (auto st = save(); !st) return fail(st.error());
  return true;
}

bool Registry::parkedOnly(std::string_view url) {
  std::lock_guard lock(mu_);
  pruneLocked();
  bool parked = false;
  for (const auto& r : regs_) {
    if (r.reg.url != url) continue;
    if (!r.parkedUntil) return false;
    parked = true;
  }
  return parked;
}

std::vector<Registration> Registry::list() {
  std::lock_guard lock(mu_);
  pruneLocked();
  std::vector<Registration> out;
  for (const auto& r : regs_) {
    if (!r.parkedUntil) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Registry::matchingURLs(const events::WakeupEvent& evt) {
  std::lock_guard lock(mu_);
  pruneLocked();
  std::vector<std::string> out;
  for (const auto& r : regs_) {
    if (matches(r.reg, evt)) out.push_back(r.reg.url);
  }
  return out;
}

}  // namespace varno::relay
