#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::TempDir;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

TEST(WriteFileAtomic, CreatesWithTheDefaultModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir.path() / "state.json";
  ASSERT_TRUE(writeFileAtomic(path.string(), "first"));
  EXPECT_EQ(TempDir::readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsTheExistingMode) {
  TempDir dir;
  auto path = dir.write("state.json", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomic(path.string(), "new"));
  EXPECT_EQ(TempDir::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  auto victim = dir.write("victim", "keep");
  auto link = dir.path() / "state.json";
  std::filesystem::create_symlink(victim, link);
  ASSERT_TRUE(writeFileAtomic(link.string(), "new"));
  EXPECT_EQ(TempDir::readFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(TempDir::readFile(link), "new");
}

TEST(WriteFileAtomic, FailsInAMissingFolder) {
  TempDir dir;
  auto st = writeFileAtomic((dir.path() / "no" / "state.json").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no/state.json.tmp-"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace varno
