// The "/claude" comment parser on arbitrary comments: no crash, and a found intent is one line
// of the comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dispatcher/command_grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view comment(reinterpret_cast<const char*>(data), size);
  auto cmd = varno::dispatcher::parseClaudeCommand(comment);
  if (!cmd.found && (cmd.isStop || !cmd.intent.empty())) std::abort();
  if (cmd.intent.find('\n') != std::string::npos) std::abort();
  return 0;
}
