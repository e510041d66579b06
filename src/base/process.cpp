#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system.hpp"
#include "base/text.hpp"

extern char** environ;

namespace varno::process {

namespace {

using sys::errnoText;
using sys::Fd;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error notFound(const std::string& program) {
  Error e = errorf("exec: {}: executable file not found in $PATH", text::quote(program));
  e.setKind("not_found");
  return e;
}

// Looks the program up the way a shell does, but without one: a name with a slash is used as
// it is, anything else is searched in the directories of PATH. Relative entries (".", empty)
// are skipped: the program runs inside checked-out repositories, and a "git" lying in one of
// them must not run in place of the real one.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  auto path = sys::getenv("PATH");
  if (program.empty() || !path) return fail(notFound(program));
  for (const std::string& dir : text::split(*path, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return fail(notFound(program));
}

// The environment of this process with the command's additions, as NAME=value strings.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (extra.count(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Keeps SIGPIPE blocked on this thread while feeding the child, so a child that exits without
// reading its input gives EPIPE instead of killing us; a SIGPIPE raised meanwhile is consumed
// before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeBlock() {
    if (gotEpipe_ && !wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      struct timespec zero {};
      while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void sawEpipe() { gotEpipe_ = true; }

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool gotEpipe_ = false;
};

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return ok();
}

Result<int> waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait: {}", errnoText(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Fails when the command cannot start at all; otherwise the program's path.
Result<std::string> checkCommand(const Command& cmd) {
  if (cmd.stdoutMode == Output::kMergeIntoStdout) {
    return fail(errorf("exec: {}: stdout cannot be merged into itself", text::quote(cmd.program)));
  }
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  if (!cmd.workingDir.empty()) {
    struct stat st {};
    if (::stat(cmd.workingDir.c_str(), &st) != 0) {
      return fail(errorf("chdir {}: {}", cmd.workingDir, errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errorf("chdir {}: not a directory", cmd.workingDir));
  }
  return path;
}

// The descriptors of one run: the child's ends (closed here once it has started) and ours.
struct Pipes {
  Fd devNull;
  Fd stdinRead, stdinWrite;
  Fd stdoutRead, stdoutWrite;
  Fd stderrRead, stderrWrite;

  void closeChildEnds() {
    stdinRead.reset();
    stdoutWrite.reset();
    stderrWrite.reset();
    devNull.reset();
  }
};

// Every descriptor is created close-on-exec, so children started by other threads at the same
// time never inherit our pipe ends (which would keep them open and hang the reads).
Result<Pipes> openPipes(const Command& cmd) {
  Pipes p;
  p.devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!p.devNull.valid()) return fail(errorf("open /dev/null: {}", errnoText(errno)));
  if (cmd.stdinData) {
    if (auto st = makePipe(p.stdinRead, p.stdinWrite); !st) return fail(st.error());
  }
  if (cmd.stdoutMode == Output::kCapture) {
    if (auto st = makePipe(p.stdoutRead, p.stdoutWrite); !st) return fail(st.error());
  }
  if (cmd.stderrMode == Output::kCapture) {
    if (auto st = makePipe(p.stderrRead, p.stderrWrite); !st) return fail(st.error());
  }
  return p;
}

// Where the child's standard descriptors go, its folder, and its signal state.
void prepareSpawn(SpawnAttrs& spawn, const Command& cmd, const Pipes& p) {
  int childIn = cmd.stdinData ? p.stdinRead.get() : p.devNull.get();
  posix_spawn_file_actions_adddup2(&spawn.actions, childIn, 0);
  if (cmd.stdoutMode == Output::kCapture) {
    posix_spawn_file_actions_adddup2(&spawn.actions, p.stdoutWrite.get(), 1);
  } else if (cmd.stdoutMode == Output::kDiscard) {
    posix_spawn_file_actions_adddup2(&spawn.actions, p.devNull.get(), 1);
  }
  switch (cmd.stderrMode) {
    case Output::kCapture:
      posix_spawn_file_actions_adddup2(&spawn.actions, p.stderrWrite.get(), 2);
      break;
    case Output::kDiscard:
      posix_spawn_file_actions_adddup2(&spawn.actions, p.devNull.get(), 2);
      break;
    case Output::kMergeIntoStdout:
      posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
      break;
    case Output::kPassThrough:
      break;
  }
  if (!cmd.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, cmd.workingDir.c_str());
  }
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this
  // process's threads block or ignore for their own purposes.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<pid_t> spawnChild(const std::string& path, const Command& cmd, const Pipes& p) {
  SpawnAttrs spawn;
  prepareSpawn(spawn, cmd, p);
  std::vector<std::string> argStrings;
  argStrings.reserve(cmd.args.size() + 1);
  argStrings.push_back(cmd.program);
  for (const auto& a : cmd.args) argStrings.push_back(a);
  std::vector<std::string> envStrings = buildEnvironment(cmd.extraEnv);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return fail(errorf("fork/exec {}: {}", path, errnoText(rc)));
  return pid;
}

// Writes what the child's input pipe takes now. A child that stopped reading (EPIPE) or a
// broken pipe ends the feeding: what it did not take is simply not delivered, as with any pipe.
void feed(Fd& in, std::string_view& toFeed, SigpipeBlock& sigpipe) {
  ssize_t w = ::write(in.get(), toFeed.data(), toFeed.size());
  if (w > 0) {
    toFeed.remove_prefix(static_cast<size_t>(w));
    if (toFeed.empty()) in.reset();
  } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    if (errno == EPIPE) sigpipe.sawEpipe();
    in.reset();
  }
}

// Appends what one output pipe holds now; closes it at end of file or on an error.
void drain(Fd& from, std::string& into) {
  char buf[65536];
  ssize_t r = ::read(from.get(), buf, sizeof buf);
  if (r > 0) {
    into.append(buf, static_cast<size_t>(r));
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    from.reset();
  }
}

// Feeds the child's input while draining both outputs, until all three pipes are closed.
Status exchange(Pipes& p, std::string_view toFeed, Outcome& out) {
  if (p.stdinWrite.valid() && toFeed.empty()) p.stdinWrite.reset();
  if (p.stdinWrite.valid()) {
    ::fcntl(p.stdinWrite.get(), F_SETFL, ::fcntl(p.stdinWrite.get(), F_GETFL) | O_NONBLOCK);
  }
  SigpipeBlock sigpipe;
  struct Watched {
    Fd* fd;
    short events;
  };
  while (p.stdinWrite.valid() || p.stdoutRead.valid() || p.stderrRead.valid()) {
    Watched watched[3] = {
        {&p.stdinWrite, POLLOUT}, {&p.stdoutRead, POLLIN}, {&p.stderrRead, POLLIN}};
    struct pollfd fds[3];
    for (int i = 0; i < 3; ++i) {
      // A negative descriptor is skipped by poll and reports no events.
      fds[i] = {watched[i].fd->get(), watched[i].events, 0};
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("poll: {}", errnoText(errno)));
    }
    if (fds[0].revents != 0) feed(p.stdinWrite, toFeed, sigpipe);
    if (fds[1].revents != 0) drain(p.stdoutRead, out.stdoutText);
    if (fds[2].revents != 0) drain(p.stderrRead, out.stderrText);
  }
  return ok();
}

class SystemRunner final : public Runner {
 public:
  Result<Outcome> run(const Command& cmd) override { return process::run(cmd); }
};

}  // namespace

Result<Outcome> run(const Command& cmd) {
  auto path = checkCommand(cmd);
  if (!path) return fail(path.error());
  auto pipes = openPipes(cmd);
  if (!pipes) return fail(pipes.error());
  auto pid = spawnChild(*path, cmd, *pipes);
  if (!pid) return fail(pid.error());
  // Only our ends stay open here, so end of file arrives when the child (and anything it
  // started) closes its side.
  pipes->closeChildEnds();

  Outcome out;
  Status io = exchange(*pipes, cmd.stdinData ? std::string_view(*cmd.stdinData) : "", out);
  pipes->stdinWrite.reset();
  pipes->stdoutRead.reset();
  pipes->stderrRead.reset();
  // The child is reaped whatever happened to the pipes.
  auto code = waitChild(*pid);
  if (!io) return fail(io.error());
  if (!code) return fail(code.error());
  out.exitCode = *code;
  return out;
}

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace varno::process
