#pragma once
// Deployment settings: read once from the VARNO_* environment variables, with the values fixed
// at build time as fall-backs. An empty variable counts as unset.
#include <string>

namespace varno::settings {

struct Settings {
  std::string forgejoHost;       // VARNO_FORGEJO_HOST, host[:port]
  std::string relayURL;          // VARNO_RELAY_URL
  std::string matrixHomeserver;  // VARNO_MATRIX_HOMESERVER, a URL
  std::string matrixDomain;      // VARNO_MATRIX_DOMAIN; unset: host[:port] of the homeserver
  std::string sourcebotHost;     // VARNO_SOURCEBOT_HOST
  std::string emailDomain;       // VARNO_EMAIL_DOMAIN

  std::string forgejoURL() const { return "https://" + forgejoHost; }
};

// The settings of this process (read from the environment on first use).
const Settings& get();
// Reads them afresh from the environment (tests that change variables call this).
Settings load();

}  // namespace varno::settings
