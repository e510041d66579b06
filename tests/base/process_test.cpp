/*
 * Starts real child processes, most of them small shell scripts, and checks what run reports about
 * them. A Command goes in with program, arguments, input, output modes, directory and environment;
 * the result holds an exit code and captured text, or an error if the program could not be
 * started. Several tests change state of the whole process, such as descriptor 1, the working
 * directory or the signal mask, and put it back before checking results.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace varno::process {
namespace {

// The script travels as one argument, so the shell that interprets it is the child itself.
Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(Process, CapturesOutputAndExitCodes) {
  struct Case {
    std::string script;
    int code;
    std::string out;
    std::string err;
  };
  // Death by a signal is reported as 128 plus its number: SIGTERM is 15 and gives 143, SIGKILL is
  // 9 and gives 137.
  const Case cases[] = {
      {"echo hi; echo oops >&2", 0, "hi\n", "oops\n"},
      {"printf 'a b'; exit 3", 3, "a b", ""},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
      {"kill -KILL $$", 128 + SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.code) << c.script;
    EXPECT_EQ(r->stdoutText, c.out) << c.script;
    EXPECT_EQ(r->stderrText, c.err) << c.script;
  }
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  Command c;
  c.program = "printf";
  // printf repeats its format for each remaining argument, so the brackets show where each one
  // begins and ends. The empty last argument must still arrive, as [].
  c.args = {"[%s]", "$HOME", "a b", "*", "; echo no", ""};
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdoutText, "[$HOME][a b][*][; echo no][]");
}

TEST(Process, MissingProgramIsAnError) {
  Command c;
  c.program = "varno-no-such-program";
  auto r = run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(exec: "varno-no-such-program": executable file not found in $PATH)");
  EXPECT_TRUE(r.error().is("not_found"));

  // A name with a slash is run as given, without a PATH search, hence the different message.
  c.program = "/nonexistent/prog";
  r = run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  // sh itself can be found, so this failure can come only from the working directory.
  c = sh("true");
  c.workingDir = "/nonexistent-dir";
  r = run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(Process, IgnoresProgramsInRelativePathEntries) {
  testing::TempDir dir;
  auto prog = dir.write("varno-rel-prog", "#!/bin/sh\necho ran\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  testing::EnvGuard env{{"PATH", std::string(".:") + getenv("PATH")}};
  Command c;
  c.program = "varno-rel-prog";
  c.workingDir = dir.str();
  char* old = get_current_dir_name();
  // Moving here makes the "." entry of PATH point at the program, so the run can fail only because
  // relative entries are ignored. The same directory as an absolute entry works below.
  ASSERT_EQ(chdir(dir.str().c_str()), 0);
  auto r = run(c);
  ASSERT_EQ(chdir(old), 0);
  free(old);
  EXPECT_FALSE(r);

  env.set("PATH", dir.str() + ":" + getenv("PATH"));
  r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdoutText, "ran\n");
}

TEST(Process, FeedsLargeInputWhileDrainingBothPipes) {
  // The child writes 1 MiB to each stream before it reads anything: without draining while
  // feeding, both sides would block on full pipes.
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Command c = sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; cat");
  c.stdinData = input;
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  // 2 MiB: the zeros written first, then the input echoed by cat.
  ASSERT_EQ(r->stdoutText.size(), 2u << 20);
  EXPECT_EQ(r->stdoutText.substr(0, 1 << 20), std::string(1 << 20, '\0'));
  EXPECT_TRUE(r->stdoutText.substr(1 << 20) == input);
  EXPECT_EQ(r->stderrText.size(), 1u << 20);
}

TEST(Process, ChildThatIgnoresInputDoesNotKillUs) {
  // The child closes its input at once, so feeding 4 MiB hits a broken pipe. By default the
  // SIGPIPE this raises would end the test process.
  Command c = sh("exec 0<&-; echo done");
  c.stdinData = std::string(4 << 20, 'x');
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdoutText, "done\n");
  EXPECT_EQ(r->exitCode, 0);
  // No SIGPIPE is left pending for this thread.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, StdinDefaultsToDevNullAndEmptyInputIsClosed) {
  // No input and empty input are different settings, but cat must see the end of its input in
  // both; a pipe left open would hang the test.
  for (auto in : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Command c = sh("cat; echo end");
    c.stdinData = in;
    auto r = run(c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdoutText, "end\n");
  }
}

TEST(Process, OutputModes) {
  // The stderr line between two stdout lines shows that merging keeps the order of writing.
  Command c = sh("echo out; echo err >&2; echo out2");
  c.stderrMode = Output::kMergeIntoStdout;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "out\nerr\nout2\n");
  EXPECT_EQ(r->stderrText, "");

  c.stdoutMode = Output::kDiscard;
  c.stderrMode = Output::kCapture;
  r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "");
  EXPECT_EQ(r->stderrText, "err\n");

  // Pass-through writes to this process's own descriptor 1.
  testing::TempDir dir;
  int file = open((dir.str() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int saved = dup(1);
  dup2(file, 1);
  c.stdoutMode = Output::kPassThrough;
  c.stderrMode = Output::kDiscard;
  r = run(c);
  // Descriptor 1 is put back before the checks, so that test output does not land in the file.
  dup2(saved, 1);
  close(saved);
  close(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(dir.read("out"), "out\nout2\n");
}

TEST(Process, WorkingDirAndEnvironment) {
  testing::TempDir dir;
  testing::EnvGuard env{{"VARNO_PROC_KEEP", "kept"}, {"VARNO_PROC_OVER", "old"}};
  Command c = sh("pwd; echo $VARNO_PROC_KEEP $VARNO_PROC_OVER $VARNO_PROC_NEW");
  c.workingDir = dir.str();
  c.extraEnv = {{"VARNO_PROC_OVER", "new"}, {"VARNO_PROC_NEW", "x y"}};
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  // pwd may print the path with symbolic links resolved, so the expected one is resolved too.
  char* real = realpath(dir.str().c_str(), nullptr);
  EXPECT_EQ(r->stdoutText, std::string(real) + "\nkept new x y\n");
  free(real);
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Threads that block signals for their own handling must not pass the mask on.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // If the child inherited the blocked mask, the signal would stay pending and the script would go
  // on to print "survived".
  auto r = run(sh("kill -TERM $$; echo survived"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 128 + SIGTERM);
  EXPECT_EQ(r->stdoutText, "");
}

// The descriptors of this process that a child may legitimately inherit.
std::set<int> inheritableFds() {
  std::set<int> fds{0, 1, 2};
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    // A descriptor without FD_CLOEXEC stays open across exec, so a child may hold it through no
    // fault of run.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

TEST(Process, ConcurrentRunsLeakNoDescriptors) {
  // A pipe end that leaks into a sibling's child keeps its reader waiting on that sibling.
  std::set<int> allowed = inheritableFds();
  std::vector<std::string> listings(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // $$ is the shell, so its own descriptors are listed. cat then keeps the shell alive until
      // its input closes, which makes the runs overlap.
      Command c = sh("ls /proc/$$/fd; cat >/dev/null");
      c.stdinData = std::string(100000, 'x');
      auto r = systemRunner().run(c);
      // Each thread writes its own element, so no lock is needed, and the join comes before
      // reading. An error text is not a number and fails the parse below, which prints it.
      listings[i] = r ? r->stdoutText : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& listing : listings) {
    ASSERT_FALSE(listing.empty());
    for (const auto& line : text::split(text::trimSpace(listing), '\n')) {
      auto fd = text::parseDecimal(line);
      ASSERT_TRUE(fd) << listing;
      EXPECT_TRUE(allowed.count(static_cast<int>(*fd))) << "leaked fd " << *fd;
    }
  }
}

}  // namespace
}  // namespace varno::process
