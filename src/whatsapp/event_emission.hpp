#pragma once
// Handing a validated connector event to the page: the record
// {"bridgeGeneration","eventSequence","event"} as compact JSON text, emitted
// as "vk://whatsapp-event" to the window "main" alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp {

inline constexpr std::string_view kWhatsAppEventName = "vk://whatsapp-event";
inline constexpr std::string_view kMainWindowLabel = "main";

// {"bridgeGeneration":G,"eventSequence":N,"event":E}, compact, keys in this
// order; `event_json` is the forwarded event's compact text, taken as is.
[[nodiscard]] std::string whatsapp_event_text(std::uint64_t generation, std::uint64_t sequence,
                                              std::string_view event_json);

// Emits the record to the window "main" through the host, waking the thread
// that delivers events as `wake` says (see BridgeHost::emit_to_window).
// No window "main", or a refused emission: "VK-WA-LOCAL-UPSTREAM". Returns
// once the event is queued; never waits for the page. Callable from any
// thread, under the bridge's writer lock (emission never waits for the main
// thread).
[[nodiscard]] Expected<void, BridgeError> emit_whatsapp_event(const BridgeHost& host,
                                                              std::uint64_t generation,
                                                              std::uint64_t sequence,
                                                              std::string_view event_json,
                                                              EmitWake wake = EmitWake::Now);

}  // namespace vk::whatsapp
