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

// The machine form of the same, and the entry's share in --json: the field list of `--json`
// alone is written once, and libjq is opened only by a command given --jq.
TEST(VersionTest, JsonFieldsAndJqLoadedOnlyWhenAsked) {
  auto all = runVarno({"version", "--json", "build_type,version"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_TRUE(std::regex_match(all.out,
                               std::regex(R"(\{"build_type":"\S+","version":"\d+\.\d+\.\d+"\}\n)")))
      << all.out;

  auto alone = runVarno({"version", "--json"});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err,
            "Specify one or more comma-separated fields for `--json`:\n  version\n  commit\n  "
            "describe\n  build_type\n");

  // The dynamic loader names every library it opens.
  auto plain = runVarno({"version", "--json", "*"}, {{"LD_DEBUG", "files"}});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.err.find("libjq"), std::string::npos) << plain.err;
  auto filtered = runVarno({"version", "--json", "*", "--jq", ".version"}, {{"LD_DEBUG", "files"}});
  ASSERT_EQ(filtered.exitCode, 0) << filtered.err;
  EXPECT_NE(filtered.err.find("libjq.so.1"), std::string::npos) << filtered.err;
  EXPECT_TRUE(std::regex_match(filtered.out, std::regex(R"(\d+\.\d+\.\d+\n)"))) << filtered.out;
}

}  // namespace
}  // namespace varno
