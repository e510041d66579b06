/*
 * Exercises the thin layer over the operating system: error texts, reading files and streams,
 * environment lookup, descriptor ownership and the handling of stop signals. Most tests use the
 * real system through a temporary directory, /dev/null or scoped environment variables. The signal
 * test forks and reports back through the child's exit status, so its steps must run in order:
 * begin(), serving(), the signal, then end().
 */
#include "base/system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace varno::sys {
namespace {

using varno::testing::EnvGuard;
using varno::testing::TempDir;

TEST(ErrnoText, LowerCasesTheFirstLetterButKeepsAcronyms) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EREMOTEIO), "remote I/O error");
  // The first letter stays upper case here because "RFS" is an acronym; lowering it blindly would
  // give "rFS".
  EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");
}

TEST(OsError, NamesOperationAndPathAndMarksMissingFiles) {
  Error missing = osError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(missing.is("not_found"));
  Error denied = osError("write", "/x/y", EACCES);
  EXPECT_EQ(denied.message(), "write /x/y: permission denied");
  EXPECT_FALSE(denied.is("not_found"));
}

TEST(ReadFile, WholeFileAndTheFailuresOfOpenAndRead) {
  TempDir dir;
  std::string big(200000, 'x');
  // A reader that treated the data as a C string would stop here, at 123456 of 200000 bytes.
  big[123456] = '\0';  // bytes, not text
  auto file = dir.write("f", big);
  auto bytes = readFile(file.string());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, big);

  auto missing = readFile(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.str() + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().is("not_found"));

  // On Linux a directory can be opened for reading and fails only at the first read, so the
  // message names "read" where the missing file above names "open".
  auto folder = readFile(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.str() + ": is a directory");
}

TEST(ReadAllStream, ReadsToTheEndOrNamesStandardInput) {
  std::istringstream in(std::string("line one\nline two\n") + std::string(40000, 'y'));
  auto all = readAll(in);
  ASSERT_TRUE(all);
  // The two lines are 9 bytes each with their line breaks, hence 18.
  EXPECT_EQ(all->size(), 18u + 40000u);

  std::istringstream broken("data");
  broken.setstate(std::ios::badbit);
  auto failed = readAll(broken);
  ASSERT_FALSE(failed);
  // rfind() with position 0 can match only at the start, so this is a prefix test; the reason
  // after the colon is left open.
  EXPECT_EQ(failed.error().message().rfind("read /dev/stdin: ", 0), 0u);
}

TEST(Getenv, UnsetAndEmptyAreBothAbsent) {
  EnvGuard env{{"VARNO_SYSTEM_TEST_SET", "value"},
               {"VARNO_SYSTEM_TEST_EMPTY", ""},
               {"VARNO_SYSTEM_TEST_UNSET", std::nullopt}};
  EXPECT_EQ(getenv("VARNO_SYSTEM_TEST_SET"), "value");
  EXPECT_EQ(getenv("VARNO_SYSTEM_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(getenv("VARNO_SYSTEM_TEST_UNSET"), std::nullopt);
}

TEST(Fd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // The inner scope ends the life of all three owners, so the checks after it see whether
    // exactly the last one closed the descriptor.
    Fd a(raw);
    Fd b(std::move(a));
    // The moved-from object must give up the number, or its destructor would close a descriptor
    // that b still owns.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD answers only for an open descriptor, so this shows that two moves neither closed it
    // nor lost its close-on-exec flag.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // Cleared so that the EBADF below must come from this fcntl(). The check relies on nothing else
  // opening a file in between, as the kernel hands out the lowest free number again.
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its last owner went away
  EXPECT_EQ(errno, EBADF);

  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // An explicit close() returns the result of the call and leaves the object empty, so its
  // destructor has nothing left to close.
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d.valid());
}

// A role's own wait can end while the signal's onStop is still running (the listener's wait
// returns as soon as its shutdown begins); end() must let onStop finish before the role's objects
// go. Run in a child process, whose signal mask and SIGTERM stay its own.
TEST(StopSignals, EndWaitsForTheStopASignalStarted) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit() on every path, so it never returns into the test runner or
  // flushes output buffers copied from the parent. Codes 10 to 13 tell the parent which step
  // failed.
  if (pid == 0) {
    StopSignals signals;
    if (!signals.begin()) ::_exit(10);
    // The flags pass between onStop and the main flow, hence atomics. The order is: inside is set,
    // the main flow sets release and calls end(), and finished is set last.
    std::atomic<bool> inside{false}, release{false}, finished{false};
    auto onStop = [&] {
      inside = true;
      for (int i = 0; i < 5000 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Keeps onStop busy a little after release, so an end() that did not wait would return while
      // finished is still false and the child would exit with 13.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    };
    if (!signals.serving(onStop)) ::_exit(11);
    ::kill(::getpid(), SIGTERM);
    // end() must be called while onStop is running, so this waits for it to start, for 5000 naps
    // of 1 ms at the least before giving up.
    for (int i = 0; i < 5000 && !inside; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!inside) ::_exit(12);
    // Must come before end(): otherwise end() would wait for onStop while onStop sat out its whole
    // polling loop.
    release = true;
    signals.end();
    ::_exit(finished ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by SIGTERM instead of handling it fails here, since it has no exit code to
  // read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: set-up failed, 12: no stop, 13: end() did not wait";
}

}  // namespace
}  // namespace varno::sys
