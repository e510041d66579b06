#pragma once
// The built varno binary running in the background, its standard error appended to a file (so
// that a process started again on the same file adds to it), killed with SIGKILL if a test
// leaves it running. The environment is this process's without the VARNO_ settings, plus
// `env` ("NAME=value").
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace varno::testing {

class BackgroundVarno {
 public:
  BackgroundVarno(const std::vector<std::string>& args, const std::string& errFile,
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> argStrings = {VARNO_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("VARNO_", 0) != 0) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  BackgroundVarno(const BackgroundVarno&) = delete;
  BackgroundVarno& operator=(const BackgroundVarno&) = delete;
  ~BackgroundVarno() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the signal and waits for the end.
  void kill(int sig) {
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// `varno relay run ARGS...`.
class RelayProcess : public BackgroundVarno {
 public:
  RelayProcess(std::vector<std::string> args, const std::string& errFile)
      : BackgroundVarno(withCommand(std::move(args)), errFile) {}

 private:
  static std::vector<std::string> withCommand(std::vector<std::string> args) {
    args.insert(args.begin(), {"relay", "run"});
    return args;
  }
};

}  // namespace varno::testing
