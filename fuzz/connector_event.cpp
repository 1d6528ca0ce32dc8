// Fuzz entry: one line of the WhatsApp connector's standard output.
// Properties: a line that reads as an event also reads as an envelope, with
// the same id; the event the page receives reads back as the same event and
// is written the same way again (the page never sees the connector's text,
// only this rewrite, so it must stay within the rules).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "whatsapp/connector_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = vk::fuzz::as_text(data, size);
  const auto raw = vk::whatsapp::read_raw_event_envelope(line);
  const auto event = vk::whatsapp::read_connector_event(line);
  if (!event) return 0;
  VK_FUZZ_CHECK(raw.has_value());
  VK_FUZZ_CHECK(raw->v == 1 && event->v == 1 && raw->id == event->id);
  const std::string forwarded = vk::whatsapp::forwarded_event_text(*event);
  const auto reread = vk::whatsapp::read_connector_event(forwarded);
  VK_FUZZ_CHECK(reread.has_value() && *reread == *event);
  VK_FUZZ_CHECK(vk::whatsapp::forwarded_event_text(*reread) == forwarded);
  return 0;
}
