// The relay's Forgejo webhook decoder on arbitrary input: the first line names the event type
// (as X-Forgejo-Event does), the rest is the body. No crash, and every event it makes survives
// the wire: what the relay would send decodes back to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "events/events.hpp"
#include "relay/forgejo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view type = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  auto out = varno::relay::eventFromWebhook(type, body);
  if (!out || !out->event) return 0;
  auto wire = out->event->encode();
  auto back = varno::events::decodeWakeupEvent(wire);
  if (!back || back->encode() != wire) std::abort();
  return 0;
}
