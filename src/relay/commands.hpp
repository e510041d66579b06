#pragma once
// The relay's commands: `varno relay run` (the role), `relay deliveries`, `relay redeliver`.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace varno {

void registerRelayCommands(cli::Command& root);  // relay run, deliveries, redeliver

namespace relay {
// A duration flag's value: "24h", "15m", "30s", "500ms", "7d", or several ("1h30m").
Result<std::chrono::milliseconds> parseDuration(std::string_view s);
// A --since TIME: RFC 3339 as given, or a duration before `now` in RFC 3339 (UTC).
Result<std::string> sinceTime(std::string_view text, std::chrono::system_clock::time_point now);
}  // namespace relay

}  // namespace varno
