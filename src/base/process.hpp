#pragma once
// Child processes started from the search path, never through a shell.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace varno::process {

enum class Output {
  kCapture,      // collected into the result
  kPassThrough,  // inherited from this process
  kDiscard,
  kMergeIntoStdout,  // stderr only: goes wherever stdout goes
};

struct Command {
  std::string program;            // looked up on PATH (absolute entries only) when it has no slash
  std::vector<std::string> args;  // without the program name
  std::optional<std::string> stdinData;  // fed to the child, then closed; nullopt: /dev/null
  Output stdoutMode = Output::kCapture;
  Output stderrMode = Output::kCapture;
  std::string workingDir;                       // empty: this process's
  std::map<std::string, std::string> extraEnv;  // added to (or replacing in) the environment
};

struct Outcome {
  int exitCode = 0;  // exit status, or 128 + signal number when killed by a signal
  std::string stdoutText;
  std::string stderrText;
};

// Runs the command to completion. Both pipes are drained while stdin is fed, so a child that
// writes a lot to both never deadlocks; input the child does not read is dropped. Fails only
// when the child cannot be started: `exec: "name": executable file not found in $PATH` (error
// kind "not_found"), "fork/exec /path: permission denied", "chdir /dir: no such file or
// directory"; a non-zero exit is an outcome. The child gets no blocked signals and SIGPIPE at
// its default. Safe to call from several threads at once.
Result<Outcome> run(const Command& cmd);

// The interface commands use, so that tests can replace the process runner.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Outcome> run(const Command& cmd) = 0;
};
Runner& systemRunner();

}  // namespace varno::process
