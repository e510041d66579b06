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
// The first "/claude" (any letter case, anywhere) and the first non-empty line after it.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace varno::dispatcher
