// `varno --version` and `varno version`: the version, the commit and the build type of the
// binary, from the build itself.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/process.hpp"
#include "support/binary.hpp"

namespace varno {
namespace {

using testing::runVarno;

TEST(VersionTest, FlagAndCommandNameVersionCommitAndBuildType) {
  auto flag = runVarno({"--version"});
  auto command = runVarno({"version"});
  EXPECT_EQ(flag.exitCode, 0) << flag.err;
  EXPECT_EQ(command.exitCode, 0) << command.err;
  EXPECT_EQ(flag.out, command.out);
  EXPECT_TRUE(std::regex_match(
      flag.out, std::regex(R"(varno version \d+\.\d+\.\d+ \(commit \S+, \S+ build\)\n)")))
      << flag.out;
  // The commit the binary was built from (the checkout the tests run in).
  process::Command git;
  git.program = "git";
  git.args = {"-C", VARNO_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"};
  auto head = process::run(git);
  if (head && head->exitCode == 0) {
    std::string hash = head->stdoutText.substr(0, 12);
    EXPECT_NE(flag.out.find(hash), std::string::npos) << flag.out << " lacks " << hash;
  }
}

}  // namespace
}  // namespace varno
