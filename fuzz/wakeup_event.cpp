// The wakeup-event decoder on arbitrary bytes: no crash, and an event that decodes survives
// its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "events/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ev = varno::events::decodeWakeupEvent(bytes);
  if (!ev) return 0;
  auto again = varno::events::decodeWakeupEvent(ev->encode());
  if (!again || again->encode() != ev->encode()) std::abort();
  (void)varno::events::decodeAgentRegistration(bytes);
  return 0;
}
