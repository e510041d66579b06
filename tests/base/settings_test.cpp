/*
 * Checks how load combines environment variables with built-in values, how the Matrix domain is
 * derived when none is given, and that get keeps its first result. Each test sets its variables
 * through EnvGuard before calling load, which reads the environment anew on each call.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "support/temp_dir.hpp"

namespace varno::settings {
namespace {

using testing::EnvGuard;

const char* const kVars[] = {"VARNO_FORGEJO_HOST",      "VARNO_RELAY_URL",
                             "VARNO_MATRIX_HOMESERVER", "VARNO_MATRIX_DOMAIN",
                             "VARNO_SOURCEBOT_HOST",    "VARNO_EMAIL_DOMAIN"};

TEST(Settings, EnvironmentOverridesBuiltInValues) {
  EnvGuard env;
  env.set("VARNO_FORGEJO_HOST", "git.example.org:3000");
  env.set("VARNO_RELAY_URL", "http://127.0.0.1:9999");
  env.set("VARNO_MATRIX_HOMESERVER", "https://hs.example.org");
  env.set("VARNO_MATRIX_DOMAIN", "example.org");
  env.set("VARNO_SOURCEBOT_HOST", "search.example.org");
  env.set("VARNO_EMAIL_DOMAIN", "mail.example.org");
  Settings s = load();
  EXPECT_EQ(s.forgejoHost, "git.example.org:3000");
  EXPECT_EQ(s.forgejoURL(), "https://git.example.org:3000");
  EXPECT_EQ(s.relayURL, "http://127.0.0.1:9999");
  EXPECT_EQ(s.matrixHomeserver, "https://hs.example.org");
  EXPECT_EQ(s.matrixDomain, "example.org");
  EXPECT_EQ(s.sourcebotHost, "search.example.org");
  EXPECT_EQ(s.emailDomain, "mail.example.org");
}

TEST(Settings, UnsetOrEmptyFallsBackToBuildValues) {
  for (bool empty : {false, true}) {
    EnvGuard env;
    for (const char* v : kVars) {
      // A variable set to an empty string must behave like one that is not set.
      env.set(v, empty ? std::optional<std::string>("") : std::nullopt);
    }
    Settings s = load();
    EXPECT_EQ(s.forgejoHost, base::build::kForgejoHost);
    EXPECT_EQ(s.relayURL, base::build::kRelayURL);
    EXPECT_EQ(s.matrixHomeserver, base::build::kMatrixHomeserver);
    EXPECT_EQ(s.sourcebotHost, base::build::kSourcebotHost);
    EXPECT_EQ(s.emailDomain, base::build::kEmailDomain);
    // Compared with no constant, since the domain may be derived from the homeserver.
    EXPECT_FALSE(s.matrixDomain.empty());
  }
}

TEST(Settings, MatrixDomainDefaultsToHomeserverHost) {
  struct Case {
    const char* homeserver;
    const char* want;
  };
  const Case cases[] = {
      {"https://matrix.example.org", "matrix.example.org"},
      {"https://matrix.example.org/", "matrix.example.org"},
      {"http://hs.example.org:8448/_matrix?x=1", "hs.example.org:8448"},
      {"https://user:pw@hs.example.org/path", "hs.example.org"},
      {"hs.example.org", "hs.example.org"},
  };
  for (const auto& c : cases) {
    EnvGuard env{{"VARNO_MATRIX_HOMESERVER", c.homeserver}, {"VARNO_MATRIX_DOMAIN", ""}};
    EXPECT_EQ(load().matrixDomain, c.want) << c.homeserver;
  }
}

TEST(Settings, GetReadsOnce) {
  // Must run before the variable changes; the same address and host afterwards show that nothing
  // was loaded again.
  const Settings& first = get();
  EnvGuard env{{"VARNO_FORGEJO_HOST", "changed.example.org"}};
  EXPECT_EQ(&get(), &first);
  EXPECT_EQ(get().forgejoHost, first.forgejoHost);
}

}  // namespace
}  // namespace varno::settings
