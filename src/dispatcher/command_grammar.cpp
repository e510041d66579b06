#include "dispatcher/command_grammar.hpp"

#include "base/text.hpp"

namespace varno::dispatcher {

namespace {

// Offset of the first ASCII-case-insensitive occurrence of needle, or npos.
size_t findFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (text::equalFold(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  constexpr std::string_view kCommand = "/claude";
  size_t at = findFold(comment, kCommand);
  if (at == std::string_view::npos) return {};
  auto rest = text::trimSpace(comment.substr(at + kCommand.size()));
  // Leading line breaks are gone, so "/claude" at a line's end takes the next non-empty line.
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  rest = text::trimSpace(rest);
  if (text::equalFold(rest, "stop") || text::equalFold(rest, "cancel")) {
    return {.isStop = true, .found = true};
  }
  return {.intent = std::string(rest), .found = true};
}

}  // namespace varno::dispatcher
