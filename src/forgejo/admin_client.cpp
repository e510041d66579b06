/*
 * Provisions accounts over Forgejo's REST API: looks a user up, creates it or resets its password,
 * mints an access token for it and adds it to a repository, with a generator for random passwords
 * beside it. The client's methods build a JSON body, send it through request(), and turn an
 * unexpected status into an error that names the step. Minting a token logs in as the account
 * itself, so it needs the password that createUser or setPassword has put in place.
 */
#include "forgejo/admin_client.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "forgejo/client.hpp"
#include "net/url.hpp"

namespace varno::forgejo {

namespace {

std::string trimmed(const net::Response& resp) { return std::string(text::trimSpace(resp.body)); }

}  // namespace

// Every trailing slash goes, so a base ending in "//" loses both. The empty check comes first
// because back() on an empty string is undefined.
AdminClient::AdminClient(std::shared_ptr<net::Transport> transport, std::string_view host,
                         std::string adminToken)
    : transport_(std::move(transport)), base_(baseURL(host)), adminToken_(std::move(adminToken)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// A null `basic` selects the admin token. Otherwise user and password are joined by a colon and
// encoded, so "a" and "b" send "Basic YTpi". The status is left to the callers, since the expected
// one differs: 200, 201 or 204.
Result<net::Response> AdminClient::request(std::string method, std::string_view apiPath,
                                           std::string body, const Basic* basic) const {
  net::Request req;
  req.method = std::move(method);
  req.url = apiURL(base_, apiPath);
  // The token call authenticates as the account, so it must not also carry the admin token.
  if (basic) {
    req.headers.emplace_back(
        "Authorization",
        "Basic " + base64::encode(std::string(basic->user) + ":" + std::string(basic->password)));
  } else {
    req.headers.emplace_back("Authorization", "token " + adminToken_);
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = std::move(body);
  return send(transport_, kProvisioning, std::move(req));
}

// The search only narrows the list; the exact comparison below decides, so "slot10" in the answer
// does not count as "slot1".
Result<bool> AdminClient::userExists(std::string_view user) const {
  auto resp = request("GET", "admin/users?limit=50&search=" + net::queryEscape(user), "");
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("GET admin/users returned HTTP {}", resp->status));
  auto doc = json::parseDocument(resp->body);
  if (!doc) return fail(wrap("parse admin users", doc.error()));
  if (!doc->is_array() && !doc->is_null()) {
    return fail(wrap("parse admin users",
                     errorf("json: cannot unmarshal {} into a list of users", doc->type_name())));
  }
  // A null list means no users: Go, which Forgejo is written in, encodes a nil slice that way.
  if (doc->is_null()) return false;
  bool found = false;
  // The loop goes on after a match, so a malformed entry anywhere in the list fails the call
  // instead of depending on the order.
  for (const auto& u : *doc) {
    if (u.is_null()) continue;
    if (auto st = json::requireObject(u); !st) return fail(wrap("parse admin users", st.error()));
    std::string login;
    if (auto st = json::getString(u, "login", login); !st) {
      return fail(wrap("parse admin users", st.error()));
    }
    if (login == user) found = true;
  }
  return found;
}

Status AdminClient::createUser(std::string_view user, std::string_view email,
                               std::string_view password) const {
  json::Ordered body;
  body["email"] = email;
  body["login_name"] = user;
  // The password has to work at once, because generateToken logs in with it and nobody is there to
  // change it first.
  body["must_change_password"] = false;
  body["password"] = password;
  body["send_notify"] = false;
  body["source_id"] = 0;
  body["username"] = user;
  auto resp = request("POST", "admin/users", json::encode(body));
  if (!resp) return fail(resp.error());
  // Only 201 passes. Unlike addCollaborator, a 422 is an error here.
  if (resp->status != 201) {
    return fail(
        errorf("create user {}: HTTP {}: {}", text::quote(user), resp->status, trimmed(*resp)));
  }
  return ok();
}

// Gives an existing account a password the caller knows, which opens the way to generateToken.
// Success is 200 here, not the 201 of a creation.
Status AdminClient::setPassword(std::string_view user, std::string_view password) const {
  json::Ordered body;
  body["login_name"] = user;
  body["password"] = password;
  body["source_id"] = 0;
  auto resp = request("PATCH", "admin/users/" + net::pathEscape(user), json::encode(body));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(errorf("set password for {}: HTTP {}: {}", text::quote(user), resp->status,
                       trimmed(*resp)));
  }
  return ok();
}

// The time only makes the token's name distinct: 1700000000 gives "varno-slot-1700000000". Two
// calls for one user within the same second ask for the same name.
Result<std::string> AdminClient::generateToken(std::string_view user, std::string_view password,
                                               int64_t unixSeconds) const {
  json::Ordered body;
  body["name"] = fmt::format("varno-slot-{}", unixSeconds);
  body["scopes"] = {"write:repository", "write:issue", "read:user"};
  Basic basic{user, password};
  auto resp =
      request("POST", "users/" + net::pathEscape(user) + "/tokens", json::encode(body), &basic);
  if (!resp) return fail(resp.error());
  if (resp->status != 201) {
    return fail(errorf("generate token for {}: HTTP {}: {}", text::quote(user), resp->status,
                       trimmed(*resp)));
  }
  auto doc = json::parseDocument(resp->body);
  if (!doc) return fail(wrap("parse token response", doc.error()));
  std::string sha1;
  // A null body skips the parsing and leaves sha1 empty, so it ends in the same error as a missing
  // or empty field. An empty token is therefore never returned as a success.
  if (!doc->is_null()) {
    if (auto st = json::requireObject(*doc); !st) {
      return fail(wrap("parse token response", st.error()));
    }
    if (auto st = json::getString(*doc, "sha1", sha1); !st) {
      return fail(wrap("parse token response", st.error()));
    }
  }
  if (sha1.empty()) {
    return fail(errorf("generate token for {}: response missing sha1 field", text::quote(user)));
  }
  return sha1;
}

Status AdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                    std::string_view user) const {
  json::Ordered body;
  body["permission"] = "write";
  auto resp = request(
      "PUT", fmt::format("repos/{}/{}/collaborators/{}", owner, repo, net::pathEscape(user)),
      json::encode(body));
  if (!resp) return fail(resp.error());
  // 422 is accepted along with 204, and the caller cannot tell which of the two came back.
  if (resp->status != 204 && resp->status != 422) {
    return fail(errorf("add collaborator {} to {}/{}: HTTP {}: {}", text::quote(user), owner, repo,
                       resp->status, trimmed(*resp)));
  }
  return ok();
}

Result<std::string> generatePassword() {
  // 248 is the largest multiple of 62 that fits in a byte: bytes from 248 up are drawn again,
  // so every character keeps the same chance.
  constexpr unsigned kLimit = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
  // Built in place in the result: g++ 12 sees a false out-of-bounds copy in moving a local
  // string of known length into it.
  Result<std::string> result(std::in_place);
  std::string& out = *result;
  out.reserve(kPasswordLength);
  std::array<unsigned char, 64> buf{};
  while (out.size() < kPasswordLength) {
    // With flags 0 the call waits until the kernel's random pool is ready. It may return fewer
    // bytes than asked or be interrupted by a signal, so only the first n bytes are used and EINTR
    // simply tries again.
    ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("reading random bytes: {}", sys::errnoText(errno)));
    }
    // Leftover bytes are ignored once the password is full; if too many were rejected, the outer
    // loop draws another buffer.
    for (ssize_t i = 0; i < n && out.size() < kPasswordLength; ++i) {
      // With 62 characters, byte 247 maps to index 61, the last one. Byte 248 would wrap to index
      // 0, and 248 to 255 would give the first eight characters a fifth chance where the others
      // have four.
      if (buf[i] >= kLimit) continue;
      out += kPasswordAlphabet[buf[i] % kPasswordAlphabet.size()];
    }
  }
  std::memset(buf.data(), 0, buf.size());
  return result;
}

}  // namespace varno::forgejo
