#pragma once
// A logger whose lines a test can search afterwards (from any thread).
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace varno::testing {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  log::Logger logger() {
    return log::Logger([this](std::string_view text) {
      std::lock_guard lock(mu);
      // Lines logged together arrive in one piece.
      while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
      }
    });
  }
  // How many lines hold `s`.
  size_t count(std::string_view s) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.find(s) != std::string::npos; }));
  }
  bool contains(std::string_view s) { return count(s) > 0; }
};

}  // namespace varno::testing
