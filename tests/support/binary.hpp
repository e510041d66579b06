#pragma once
// Runs the built varno binary as a child process for end-to-end tests.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace varno::testing {

struct BinaryRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs VARNO_BINARY with args; extraEnv is added to this process's environment.
inline BinaryRun runVarno(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extraEnv = {},
                          std::optional<std::string> stdinData = std::nullopt) {
  process::Command cmd;
  cmd.program = VARNO_BINARY;
  cmd.args = args;
  cmd.extraEnv = extraEnv;
  cmd.stdinData = std::move(stdinData);
  auto r = process::run(cmd);
  if (!r) return {-1, "", r.error().message()};
  return {r->exitCode, r->stdoutText, r->stderrText};
}

}  // namespace varno::testing
