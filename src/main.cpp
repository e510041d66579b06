// The entry: builds the whole command tree, runs the command the arguments name, and maps the
// outcome to the exit status (0, or exactly 1 on any failure).
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <new>

#include "agent/commands.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "commands/registrars.hpp"
#include "dispatcher/commands.hpp"
#include "relay/commands.hpp"

// The command tree is built at every start: some 800 small allocations, most of which live until
// the process ends. glibc's malloc spends about a sixth of a one-shot command's start-up on them,
// so until the tree is built they come from one static block instead, handed out in order;
// freeing such a block does nothing. The block is closed before the command runs (and so before
// any thread starts), after which every allocation is malloc's. The sanitizers keep their own.
#ifndef VARNO_SYSTEM_ALLOCATOR
namespace {
alignas(std::max_align_t) unsigned char startupBlock[256 * 1024];
size_t startupUsed = 0;
bool startupOpen = true;

bool fromStartupBlock(const void* p) {
  const auto* c = static_cast<const unsigned char*>(p);
  return c >= startupBlock && c < startupBlock + sizeof startupBlock;
}
}  // namespace

void* operator new(std::size_t n) {
  if (startupOpen) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    const size_t size = n == 0 ? kAlign : (n + kAlign - 1) / kAlign * kAlign;
    if (size <= sizeof startupBlock - startupUsed) {
      void* p = startupBlock + startupUsed;
      startupUsed += size;
      return p;
    }
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (!fromStartupBlock(p)) std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#endif

int main(int argc, char** argv) {
  using namespace varno;
  // The tree lives as long as the process: freeing it node by node on the way out would cost
  // a short command about a fifth of its run.
  auto& root = *new cli::Command(
      {.use = "varno", .shortHelp = "DRQM varno monorepo toolkit", .version = cli::versionText()});

  registerAgentCommands(root);
  registerCILogsCommands(root);
  registerCIWorkflowCommands(root);
  registerCommentCommands(root);
  registerCodesearchCommands(root);
  registerDispatcherCommands(root);
  registerForgejoMirrorCommands(root);
  registerForgejoProvisionCommands(root);
  registerIssueCommands(root);
  registerKeycloakCommands(root);
  registerMatrixMessageCommands(root);
  registerMatrixProvisionCommands(root);
  registerPRCommands(root);
  registerRelayCommands(root);
  cli::addDefaultCommands(root);
#ifndef VARNO_SYSTEM_ALLOCATOR
  startupOpen = false;
#endif

  cli::Context ctx{.in = &std::cin,
                   .out = &std::cout,
                   .err = &std::cerr,
                   .stdoutIsTerminal = isatty(STDOUT_FILENO) == 1,
                   .stderrIsTerminal = isatty(STDERR_FILENO) == 1};
  cli::Args args(argv + 1, argv + argc);
  auto st = root.execute(args, ctx);
  std::cout.flush();
  if (!st) {
    // The framework has written a plain report whole; any other error is repeated here.
    if (!st.error().is(cli::kPlainError)) std::cerr << ctx.errorText(st.error().message()) << "\n";
    return 1;
  }
  return 0;
}
