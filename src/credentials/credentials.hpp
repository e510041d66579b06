#pragma once
// Tokens for Forgejo, Matrix and Sourcebot, and the local credentials file that the provisioning
// commands fill with per-slot accounts.
//
//   credentialsPath, loadAllCredentials, saveSlotCredentials   the credentials file
//   tokenFromTeaConfig                                        the tea client's logins (read only)
//   resolveToken, resolveForgejoToken, resolveMatrixToken,
//   resolveSourcebotToken                                     token resolution, fixed orders
//   homeDir                                                   $HOME, else the password database
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varno::credentials {

// One entry of the credentials file, keyed by slot name (or "varno-dispatcher").
struct SlotCredentials {
  std::string forgejoToken;     // "forgejo_token"
  std::string forgejoUsername;  // "forgejo_username"
  std::string matrixToken;      // "matrix_token"
  std::string matrixMXID;       // "matrix_mxid"

  bool operator==(const SlotCredentials&) const = default;
};

using Map = std::map<std::string, SlotCredentials>;

// The key of the dispatcher's Matrix account.
inline constexpr std::string_view kDispatcherKey = "varno-dispatcher";

// The user's home directory: $HOME when set and non-empty, else the password database.
Result<std::string> homeDir();

// $VARNO_CREDENTIALS_PATH when set and non-empty, else ~/.config/varno/credentials.json
// (.config/varno/credentials.json when there is no home directory).
std::string credentialsPath();

// Every entry of the credentials file; a missing file is no entries. A file that does not hold
// a JSON object of objects (or null) fails with "parsing <path>: <cause>".
Result<Map> loadAllCredentials();

// Merges the non-empty values into the entry for `key` and rewrites the file, keeping every
// other entry. Safe against concurrent saves from other threads and other processes (a lock file
// beside the credentials file); the new content is written to a temporary file and renamed over
// the old one, so the file is never half-written. A file that cannot be read is left untouched
// and its error returned.
Status saveSlotCredentials(std::string_view key, std::string_view forgejoToken,
                           std::string_view forgejoUsername, std::string_view matrixToken,
                           std::string_view matrixMXID);

// The token of the first tea login whose URL's host name (without port or brackets) equals
// `host` (whose own ":port" and brackets are left out of the comparison), searching
// ~/.config/tea/config.yml and then
// ~/Library/Application Support/tea/config.yml; "" when none matches. The first match ends the
// search even when its token is empty.
std::string tokenFromTeaConfig(std::string_view host);
// The same lookup in one configuration file's text: the first matching login's token; nullopt
// when no login matches or the text is not a tea configuration.
std::optional<std::string> tokenFromTeaYAML(std::string_view yaml, std::string_view host);

// A token goes into a request header as it is, so one that holds a control character (a line
// break could add header fields of its own) is refused. `source` names where it came from
// ("FORGEJO_TOKEN", "--admin-token", ...); the error never shows the value:
// "the token from FORGEJO_TOKEN holds a control character; check its value" (error kind
// "bad_token").
Status checkToken(std::string_view token, std::string_view source);

// A token from the file a `...-file` flag names, so that it never shows in the process list:
// surrounding white space removed; an unreadable or empty file, or a token with a control
// character, fails with a text that names the flag and the path but never the content.
Result<std::string> tokenFromFile(const std::string& path, std::string_view flag);

// Each resolver below returns the first token its order yields; a token that fails checkToken
// is an error naming its source, never skipped in favour of the next source.
//
// FORGEJO_TOKEN, then tea.
Result<std::string> resolveToken(std::string_view host);
// FORGEJO_TOKEN, then the current slot's forgejo_token, then tea.
Result<std::string> resolveForgejoToken(std::string_view host);
// MATRIX_TOKEN, then the current slot's matrix_token, then MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken();
// SOURCEBOT_TOKEN, then ~/.config/varno/sourcebot-token (trimmed).
Result<std::string> resolveSourcebotToken();

}  // namespace varno::credentials
