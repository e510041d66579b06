/*
 * Gives commands their access to HTTP, processes, the clock and the environment. A runner, clock
 * or environment lookup set on the context replaces the system's own, and text for a terminal is
 * escaped while redirected output keeps its bytes.
 */
#include <cstdlib>
#include <string>

#include "base/system.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"

namespace varno::cli {

net::HttpClient Context::http(std::chrono::milliseconds timeout) const {
  return net::HttpClient(timeout, transport);
}

process::Runner& Context::processes() const { return runner ? *runner : process::systemRunner(); }

std::chrono::system_clock::time_point Context::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Once env is set it answers alone: a name it lacks is not looked up in the real environment.
std::optional<std::string> Context::getenv(std::string_view name) const {
  if (env) return env(name);
  return sys::getenv(name);
}

std::string Context::outsideText(std::string_view s) const {
  return stdoutIsTerminal ? text::escapeForTerminal(s) : std::string(s);
}

std::string Context::errorText(std::string_view s) const {
  return stderrIsTerminal ? text::escapeForTerminal(s) : std::string(s);
}

}  // namespace varno::cli
