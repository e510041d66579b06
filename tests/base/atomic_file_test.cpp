/*
 * Checks on a real temporary folder that writeFileAtomic replaces a file whole, with the right
 * mode and without following links, and that openOwnFileForReading accepts only regular files. The
 * write tests look at three things: the content, the mode, and the names left in the folder, which
 * would give away a forgotten temporary file.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varno::fileutil {
namespace {

namespace fs = std::filesystem;
using varno::testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be examined
// gives 0, which matches none of the expected modes.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Only the target itself is left in the folder (and what the test planted).
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted for comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, NewFilesArePrivateWhateverTheUmask) {
  TempDir dir;
  auto path = (dir.path() / "state.json").string();
  // With a umask of 0 the system removes no permission bits, so 0600 has to come from the function
  // itself. The umask belongs to the whole process and is put back before any ASSERT can leave the
  // test.
  mode_t old = ::umask(0);
  auto st = writeFileAtomic(path, "one");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(TempDir::readFile(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(writeFileAtomic((dir.path() / "shared").string(), "x", 0644));
  EXPECT_EQ(modeOf(dir.path() / "shared"), 0644u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"shared", "state.json"}));
}

TEST(WriteFileAtomic, AnExistingFileKeepsItsMode) {
  TempDir dir;
  auto path = dir.write("f", "old");
  // 0640 differs from the 0600 a new file gets, so a replaced file that lost its mode would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomic(path.string(), "new"));
  EXPECT_EQ(TempDir::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(WriteFileAtomic, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  auto victim = dir.write("victim", "precious");
  auto path = dir.path() / "state.json";
  // At the fixed temporary name an older writer used, and at the target itself.
  fs::create_symlink(victim, path.string() + ".tmp");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(writeFileAtomic(path.string(), "mine"));
  EXPECT_EQ(TempDir::readFile(victim), "precious");
  // The rename replaced the link itself with a regular file, which is why the victim kept its
  // text.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(TempDir::readFile(path), "mine");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"state.json", "state.json.tmp", "victim"}));
}

TEST(WriteFileAtomic, AFailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  auto path = dir.write("f", "old");
  // A folder in the way of the rename: the write fails after the temporary was made.
  auto blocked = dir.path() / "sub";
  // A file cannot be renamed over a folder, so the failure comes at the last step.
  fs::create_directories(blocked / "inner");
  auto st = writeFileAtomic(blocked.string(), "new");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix, leaving the end of the temporary name open.
  EXPECT_EQ(st.error().message().rfind("rename " + blocked.string() + ".tmp-", 0), 0u)
      << st.error().message();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"f", "sub"}));
  EXPECT_EQ(TempDir::readFile(path), "old");

  auto missing = writeFileAtomic((dir.path() / "no" / "such").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("open " + (dir.path() / "no" / "such").string(), 0),
            0u);
}

TEST(OpenOwnFileForReading, OnlyOwnRegularFiles) {
  TempDir dir;
  auto file = dir.write("f", "data");
  auto fd = openOwnFileForReading(file.string());
  ASSERT_TRUE(fd) << fd.error().message();
  auto bytes = varno::sys::readAll(fd->get(), file.string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "data");

  // The link leads to the very file accepted above, so it is refused for being a link.
  fs::create_symlink(file, dir.path() / "link");
  auto link = openOwnFileForReading((dir.path() / "link").string());
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is("not_own_file"));

  fs::create_directory(dir.path() / "d");
  auto folder = openOwnFileForReading((dir.path() / "d").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().is("not_own_file"));

  // A plain open of a FIFO for reading blocks until a writer comes, and here none ever does.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto fifo = openOwnFileForReading((dir.path() / "fifo").string());  // must not hang
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().is("not_own_file"));

  auto none = openOwnFileForReading((dir.path() / "none").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is("not_found"));
}

}  // namespace
}  // namespace varno::fileutil
