#pragma once
// Runs a command through a command tree, as the program does, with its output captured.
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace varno::testing {

// What a command gave: its outcome and what it wrote.
struct RunResult {
  Status status;
  std::string out, err;
  std::string message() const { return status ? "" : status.error().message(); }
};

using Registrar = void (*)(cli::Command&);

// Runs `varno <argv>` on a tree that `registrars` fill, with empty input; `configure` may set
// the context's services (transport, clock, terminal) first.
inline RunResult runCommand(std::initializer_list<Registrar> registrars,
                            const std::vector<std::string>& argv,
                            const std::function<void(cli::Context&)>& configure = {}) {
  cli::Command root({.use = "varno", .shortHelp = "DRQM varno monorepo toolkit"});
  for (auto reg : registrars) reg(root);
  std::istringstream in;
  std::ostringstream out, err;
  cli::Context ctx{.in = &in, .out = &out, .err = &err};
  if (configure) configure(ctx);
  auto st = root.execute(argv, ctx);
  return {st, out.str(), err.str()};
}

}  // namespace varno::testing
