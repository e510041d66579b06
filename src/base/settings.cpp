#include "base/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "base/build_settings.hpp"
#include "base/system.hpp"

namespace varno::settings {

namespace {

// An empty variable counts as unset, so `VARNO_X= varno ...` falls back to the built-in value.
std::string fromEnv(const char* name, const char* fallback) {
  return sys::getenv(name).value_or(fallback);
}

// The host[:port] of a URL, without user information; the text itself when it has no scheme.
// (The URL parser lives above this layer, and this is all the settings need.)
std::string urlHost(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace

Settings load() {
  Settings s;
  s.forgejoHost = fromEnv("VARNO_FORGEJO_HOST", base::build::kForgejoHost);
  s.relayURL = fromEnv("VARNO_RELAY_URL", base::build::kRelayURL);
  s.matrixHomeserver = fromEnv("VARNO_MATRIX_HOMESERVER", base::build::kMatrixHomeserver);
  s.matrixDomain = fromEnv("VARNO_MATRIX_DOMAIN", base::build::kMatrixDomain);
  if (s.matrixDomain.empty()) s.matrixDomain = urlHost(s.matrixHomeserver);
  s.sourcebotHost = fromEnv("VARNO_SOURCEBOT_HOST", base::build::kSourcebotHost);
  s.emailDomain = fromEnv("VARNO_EMAIL_DOMAIN", base::build::kEmailDomain);
  return s;
}

const Settings& get() {
  static const Settings settings = load();
  return settings;
}

}  // namespace varno::settings
