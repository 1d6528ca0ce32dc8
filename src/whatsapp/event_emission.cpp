/*
 * Wraps an event's JSON text with its generation and sequence by plain concatenation, without
 * parsing or escaping it, and turns every outcome of the host's emission other than queued into
 * one error.
 */
#include "whatsapp/event_emission.hpp"

namespace vk::whatsapp {

std::string whatsapp_event_text(std::uint64_t generation, std::uint64_t sequence,
                                std::string_view event_json) {
  constexpr std::string_view kGeneration = "{\"bridgeGeneration\":";
  constexpr std::string_view kSequence = ",\"eventSequence\":";
  constexpr std::string_view kEvent = ",\"event\":";
  const std::string g = std::to_string(generation);
  const std::string n = std::to_string(sequence);
  std::string text;
  // The final 1 is the closing brace. Generation 3, sequence 7 and the event {} give
  // {"bridgeGeneration":3,"eventSequence":7,"event":{}}.
  text.reserve(kGeneration.size() + g.size() + kSequence.size() + n.size() + kEvent.size() +
               event_json.size() + 1);
  text += kGeneration;
  text += g;
  text += kSequence;
  text += n;
  text += kEvent;
  text += event_json;
  text += '}';
  return text;
}

Expected<void, BridgeError> emit_whatsapp_event(const BridgeHost& host, std::uint64_t generation,
                                                std::uint64_t sequence, std::string_view event_json,
                                                EmitWake wake) {
  const EmitOutcome outcome =
      host.emit_to_window(kMainWindowLabel, kWhatsAppEventName,
                          whatsapp_event_text(generation, sequence, event_json), wake);
  // The caller gets the same code whatever the reason for the refusal was.
  if (outcome != EmitOutcome::Queued) return unexpected(BridgeError(kUpstream));
  return {};
}

}  // namespace vk::whatsapp
