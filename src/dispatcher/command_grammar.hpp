#pragma once
// The "/claude" command grammar: what a comment or chat message asks of the agents. Kept apart
// from the dispatcher so that its fuzz target builds without the role around it.
#include <string>
#include <string_view>

namespace varno::dispatcher {

struct ClaudeCommand {
  std::string intent;
  bool isStop = false;
  bool found = false;
};
// The first "/claude" (any letter case, anywhere in a line) and the first non-empty line after
// it. A "/claude" on a quoted line (">") or inside a fenced code block is not a command.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace varno::dispatcher
