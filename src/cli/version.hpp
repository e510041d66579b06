#pragma once
// What this build of the program is: the version of its sources, the commit they came from and
// the build type, as `varno --version`, `varno version`, the roles' start-up lines and their
// /metrics build_info report it.
#include <string>

namespace varno::cli {

struct BuildInfo {
  std::string version;    // the project version, "0.1.0"
  std::string commit;     // the full commit hash, or "unknown" outside a git checkout
  std::string describe;   // `git describe --tags --always --dirty`, or "unknown"
  std::string buildType;  // "RelWithDebInfo", "Release", ...
};

const BuildInfo& buildInfo();

// "0.1.0 (commit 1a2b3c4d5e6f-dirty, RelWithDebInfo build)": the text after "varno version".
std::string versionText();

}  // namespace varno::cli
