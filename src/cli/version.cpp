/*
 * Collects the generated version constants into one record, built on first use and shared by later
 * callers, and formats the version text from it.
 */
#include "cli/version.hpp"

#include <fmt/format.h>

#include "varno_version.hpp"

namespace varno::cli {

const BuildInfo& buildInfo() {
  static const BuildInfo info{.version = build_version::kVersion,
                              .commit = build_version::kCommit,
                              .describe = build_version::kDescribe,
                              .buildType = build_version::kBuildType};
  return info;
}

std::string versionText() {
  const auto& b = buildInfo();
  // The "commit" shown is the describe text, so a "-dirty" mark stays visible.
  return fmt::format("{} (commit {}, {} build)", b.version, b.describe, b.buildType);
}

}  // namespace varno::cli
