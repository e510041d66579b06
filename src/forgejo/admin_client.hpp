#pragma once
// The account-provisioning client: Forgejo's admin API under an admin token, and the one call
// that acts as the new account itself (token creation, with basic credentials). Every request
// carries Content-Type and Accept "application/json", also without a body, and has the
// provisioning family's 15 s time-out. The client judges no status; each operation judges its
// own and says what failed in its own words.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace varno::forgejo {

class AdminClient {
 public:
  // host: host[:port] as typed; the base URL is "https://" + host without trailing "/"s.
  AdminClient(std::shared_ptr<net::Transport> transport, std::string_view host,
              std::string adminToken);

  // Whether an account's login equals user exactly. Only the first page of the admin search
  // (at most 50 users) is examined.
  Result<bool> userExists(std::string_view user) const;
  Status createUser(std::string_view user, std::string_view email, std::string_view password) const;
  Status setPassword(std::string_view user, std::string_view password) const;
  // A new token as the account itself, named "varno-slot-<unixSeconds>", with the scopes
  // write:repository, write:issue and read:user. Returns its sha1.
  Result<std::string> generateToken(std::string_view user, std::string_view password,
                                    int64_t unixSeconds) const;
  // Write access for user; 422 (already a collaborator, or the owner) counts as success.
  Status addCollaborator(std::string_view owner, std::string_view repo,
                         std::string_view user) const;

 private:
  struct Basic {
    std::string_view user;
    std::string_view password;
  };
  Result<net::Response> request(std::string method, std::string_view apiPath, std::string body,
                                const Basic* basic = nullptr) const;

  std::shared_ptr<net::Transport> transport_;
  std::string base_;
  std::string adminToken_;
};

// The 62 characters of generated passwords: a-z, A-Z, 0-9.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kPasswordLength = 32;

// A fresh password of 32 characters, each drawn uniformly from the alphabet with bytes from
// getrandom(2); bytes that would bias the draw are rejected, not folded in by modulo.
Result<std::string> generatePassword();

}  // namespace varno::forgejo
