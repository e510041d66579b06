// The wakeup-event decoder on arbitrary bytes: no crash, the same answer (or error) as reading
// the whole document and then the event from it, and an event that decodes survives its own
// encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "events/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ev = varno::events::decodeWakeupEvent(bytes);
  auto doc = varno::json::parseDocument(bytes);
  auto slow = doc ? varno::events::WakeupEvent::fromJSON(*doc) : varno::fail(doc.error());
  if (ev.has_value() != slow.has_value()) std::abort();
  if (ev ? *ev != *slow : ev.error().message() != slow.error().message()) std::abort();
  if (!ev) return 0;
  auto again = varno::events::decodeWakeupEvent(ev->encode());
  if (!again || again->encode() != ev->encode()) std::abort();
  (void)varno::events::decodeAgentRegistration(bytes);
  return 0;
}
