/*
 * Checks the line logger through sinks that collect each write in a vector, so the tests can count
 * writes as well as read their text. Lines printed outside a Together reach the sink at once;
 * those printed inside one are held per logger until its scope closes, which is why most
 * assertions come after the inner block. The last two tests go down to file descriptors and use
 * pipes to see the bytes that are really sent.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace varno::log {
namespace {

// The result is 20 characters long (ten of date, a space, eight of time, a space), which is where
// the test below cuts each line.
std::string localStamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(Logger, PrefixesLocalTimeAndEndsEachLineOnce) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  // The clock is read on both sides of the calls because the second can tick over between them; a
  // line may carry either stamp.
  time_t before = time(nullptr);
  logger.print("dispatcher: listening on :18081");
  logger.print("already ends\n");
  logger.printf("slot {} busy with #{}", "varno-slot-1", 42);
  logger.print("");
  time_t after = time(nullptr);

  ASSERT_EQ(lines.size(), 4u);
  // The dot does not match a newline, so a full match also proves that the line holds a single
  // one, at its end.
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  const std::string bodies[] = {"dispatcher: listening on :18081\n", "already ends\n",
                                "slot varno-slot-1 busy with #42\n", "\n"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    std::string prefix = lines[i].substr(0, 20);
    EXPECT_TRUE(prefix == localStamp(before) || prefix == localStamp(after)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), bodies[i]);
  }
}

// Lines logged together leave in one piece per logger (copies of a logger are the same one),
// each line whole; other threads' lines, and lines after the group, leave on their own.
TEST(Logger, LinesLoggedTogetherLeaveInOneWritePerLogger) {
  std::vector<std::string> a, b;
  Logger first([&](std::string_view l) { a.emplace_back(l); });
  Logger second([&](std::string_view l) { b.emplace_back(l); });
  Logger copy = first;
  size_t linesBefore = 0;
  {
    Together together;
    first.print("one");
    second.print("other");
    copy.print("two\n");
    std::thread([&] { first.print("elsewhere"); }).join();
    EXPECT_EQ(a.size(), 1u);  // only the other thread's, so far
    EXPECT_TRUE(b.empty());
    Together::afterLines([&] { linesBefore = a.size() + b.size(); });
    EXPECT_EQ(linesBefore, 0u);
  }
  // Three writes: "elsewhere", then "one" and "two" as a single piece, and "other" in the second
  // logger's sink.
  EXPECT_EQ(linesBefore, 3u);  // what waited for the lines ran once they had left
  Together::afterLines([&] { linesBefore = 0; });
  EXPECT_EQ(linesBefore, 0u);  // without a Together, at once
  first.print("after");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 1u);
  const std::regex two(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\n)");
  EXPECT_NE(a[0].find("elsewhere\n"), std::string::npos);
  EXPECT_TRUE(std::regex_match(a[1], two)) << a[1];
  EXPECT_NE(a[2].find("after\n"), std::string::npos);
  EXPECT_NE(b[0].find("other\n"), std::string::npos);
}

// A group's lines leave in pieces that a pipe keeps whole among other writers: whole lines, at
// most PIPE_BUF bytes each, unless one line alone is longer.
TEST(Logger, LinesLoggedTogetherLeaveInPiecesAPipeKeepsWhole) {
  std::vector<std::string> writes;
  Logger logger([&](std::string_view l) { writes.emplace_back(l); });
  {
    Together together;
    // A line is 20 bytes of stamp, 7 or 8 of "line N ", 80 of x and a newline: 10890 bytes for the
    // hundred, so at least three writes where PIPE_BUF is 4096.
    for (int i = 0; i < 100; ++i) logger.printf("line {} {}", i, std::string(80, 'x'));
    logger.print(std::string(2 * PIPE_BUF, 'y'));
  }
  ASSERT_GT(writes.size(), 2u);
  size_t lines = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n');
    if (i + 1 < writes.size()) {
      EXPECT_LE(w.size(), static_cast<size_t>(PIPE_BUF));
    }
    lines += static_cast<size_t>(std::count(w.begin(), w.end(), '\n'));
  }
  EXPECT_EQ(lines, 101u);
  EXPECT_GT(writes.back().size(), static_cast<size_t>(2 * PIPE_BUF));
}

TEST(Logger, WriteAllDeliversEverythingThroughPartialWrites) {
  for (bool nonBlocking : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    if (nonBlocking) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string data(1 << 20, 'x');
    // A letter at each 4096-byte step ('a', 'o', 'c' and so on) makes a lost or swapped block show
    // in the comparison, which plain x bytes would hide.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    writeAll(fds[1], data);
    // The reader's loop ends only when the write end is closed, so joining before this would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(Logger, DefaultSinkWritesWholeLinesToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  Logger().print("to stderr");
  // Putting the old descriptor back also drops the pipe's copy at 2. With fds[1] closed as well, a
  // read from an empty pipe returns 0 instead of blocking.
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} to stderr\n)")))
      << line;
}

}  // namespace
}  // namespace varno::log
