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

// Whether a line opens or closes a fenced code block: ``` or ~~~ after at most three spaces.
bool isFence(std::string_view line) {
  size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 3) return false;
  line.remove_prefix(indent);
  return line.starts_with("```") || line.starts_with("~~~");
}

// Offset of the first "/claude" that the comment's author wrote as a command: not on a quoted
// line (someone else's words, as a reply quotes them) and not inside a fenced code block.
size_t findCommand(std::string_view comment, std::string_view command) {
  bool fenced = false;
  size_t start = 0;
  while (start < comment.size()) {
    size_t end = comment.find('\n', start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view line = comment.substr(start, end - start);
    if (isFence(line)) {
      fenced = !fenced;
    } else if (!fenced && !text::trimSpace(line).starts_with('>')) {
      if (size_t at = findFold(line, command); at != std::string_view::npos) return start + at;
    }
    start = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  constexpr std::string_view kCommand = "/claude";
  size_t at = findCommand(comment, kCommand);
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
