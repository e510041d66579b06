#include <cstdlib>
#include <string>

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

std::optional<std::string> Context::getenv(std::string_view name) const {
  if (env) return env(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string Context::outsideText(std::string_view s) const {
  return stdoutIsTerminal ? text::escapeForTerminal(s) : std::string(s);
}

}  // namespace varno::cli
