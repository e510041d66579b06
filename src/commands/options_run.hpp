#pragma once
// Glue between a command, its options record and its run function. The record is shared by the
// flag bindings and the run; a test passes its own run function to see what the flags produced
// without running the command (gh's runF).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"

namespace varno::commands {

// The largest JSON answer a one-shot command takes from a service (Forgejo, Sourcebot, Matrix):
// an endless answer fails at this size with a clear error instead of growing the command.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

template <class Options>
using OptionsRun = std::function<Status(const cli::Context&, const Options&, const cli::Args&)>;

// Makes cmd call run with the record's values as parsed for this invocation.
template <class Options>
void setOptionsRun(cli::Command& cmd, std::shared_ptr<Options> opts, OptionsRun<Options> run) {
  cmd.setRun([opts = std::move(opts), run = std::move(run)](
                 cli::Command& c, const cli::Args& args) { return run(c.ctx(), *opts, args); });
}

// A --host value as the commands use it: every trailing "/" removed, so that "host/" and
// "host//" name the host (a base URL loses its trailing "/" before use, and the token is looked
// up for the host itself).
inline std::string withoutTrailingSlashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

// Like setOptionsRun, for a record with a --host: the run sees it without trailing "/".
template <class Options>
void setHostOptionsRun(cli::Command& cmd, std::shared_ptr<Options> opts, OptionsRun<Options> run) {
  cmd.setRun(
      [opts = std::move(opts), run = std::move(run)](cli::Command& c, const cli::Args& args) {
        opts->host = withoutTrailingSlashes(opts->host);
        return run(c.ctx(), *opts, args);
      });
}

// A command's --json and --jq, as its options record holds them (null where a test builds the
// record itself): whether this run prints JSON.
using JsonOutputPtr = std::shared_ptr<const cli::JsonOutput>;
inline bool jsonEnabled(const JsonOutputPtr& json) { return json && json->enabled(); }

// The run of a command whose behaviour does not exist yet.
inline Status notImplemented(std::string_view commandPath) {
  return fail(errorf("{} is not implemented yet", commandPath));
}

}  // namespace varno::commands
