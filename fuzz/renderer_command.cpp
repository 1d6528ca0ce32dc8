// Fuzz entry: a command the page asks the WhatsApp bridge to pass on, read
// from JSON text as the command's argument arrives.
// Properties: a record that reads holds exactly the values of its JSON object
// (the envelope's payload the same JSON value, each payload field its member,
// an optional field present exactly when its key is). A command the forwarding
// checks accept is one of the four renderer types with v 1, and is written as
// one line whose text reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "whatsapp/connector_writer.hpp"
#include "whatsapp/renderer_command.hpp"
#include "whatsapp/renderer_forwarding.hpp"

namespace {

using vk::json::Value;

bool holds_text(const Value& object, const char* key, const std::string& text) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == text;
}

bool holds_unsigned(const Value& value, std::uint64_t number) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == number;
}

void check_payloads(const Value& payload) {
  using namespace vk::whatsapp;
  if (read_empty_payload(payload)) VK_FUZZ_CHECK(payload.is_object() && payload.empty());
  if (const auto get = read_get_messages_payload(payload)) {
    VK_FUZZ_CHECK(holds_text(payload, "threadId", get->thread_id));
    VK_FUZZ_CHECK(get->limit.has_value() == payload.contains("limit"));
    if (get->limit) VK_FUZZ_CHECK(holds_unsigned(payload.at("limit"), *get->limit));
    VK_FUZZ_CHECK(payload.size() == 1 + (get->limit ? 1 : 0));
  }
  if (const auto send = read_send_message_payload(payload)) {
    VK_FUZZ_CHECK(holds_text(payload, "threadId", send->thread_id));
    VK_FUZZ_CHECK(holds_text(payload, "body", send->body));
    VK_FUZZ_CHECK(send->reply_to_id.has_value() == payload.contains("replyToId"));
    if (send->reply_to_id) VK_FUZZ_CHECK(holds_text(payload, "replyToId", *send->reply_to_id));
    VK_FUZZ_CHECK(payload.size() == 2 + (send->reply_to_id ? 1 : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto command = vk::json::read_json(vk::fuzz::as_text(data, size));
  if (!command) return 0;
  check_payloads(*command);
  if (const auto id = vk::whatsapp::check_renderer_command(*command)) {
    const auto accepted = vk::whatsapp::read_renderer_command_envelope(*command);
    VK_FUZZ_CHECK(accepted && accepted->v == 1 && accepted->id == *id);
    const std::string& type = accepted->type;
    VK_FUZZ_CHECK(type == "REFRESH" || type == "LIST_THREADS" || type == "GET_MESSAGES" ||
                  type == "SEND_MESSAGE");
    const auto line = vk::whatsapp::encode_connector_line(*command);
    VK_FUZZ_CHECK(line && line->back() == '\n');
    const auto again = vk::json::read_json(std::string_view(*line).substr(0, line->size() - 1));
    VK_FUZZ_CHECK(again && vk::json::json_values_equal(*again, *command));
  }
  const auto envelope = vk::whatsapp::read_renderer_command_envelope(*command);
  if (!envelope) return 0;
  VK_FUZZ_CHECK(command->size() == 4);
  VK_FUZZ_CHECK(holds_unsigned(command->at("v"), envelope->v));
  VK_FUZZ_CHECK(holds_text(*command, "id", envelope->id));
  VK_FUZZ_CHECK(holds_text(*command, "type", envelope->type));
  VK_FUZZ_CHECK(vk::json::json_values_equal(command->at("payload"), envelope->payload));
  check_payloads(envelope->payload);
  return 0;
}
