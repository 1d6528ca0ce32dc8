/*
 * Turns JSON values into typed command records. Each reader with fields passes a lambda naming its
 * keys to one shared template, which copies the value, lets a RecordReader fill the record and
 * accepts it only if that reader ends complete. The payload without fields is checked directly.
 */
#include "whatsapp/renderer_command.hpp"

#include "whatsapp/record_io.hpp"

namespace vk::whatsapp {
namespace {

using detail::RecordReader;

tl::unexpected<BridgeError> protocol_error() { return tl::unexpected(BridgeError(kProtocol)); }

// The readers move values out of what they read; the caller keeps the
// command itself, so they read a copy.
template <class Record, class ReadFields>
Expected<Record, BridgeError> read_record(const json::Value& value, ReadFields read_fields) {
  if (!value.is_object()) return protocol_error();
  json::Value copy = value;
  Record record;
  RecordReader f(copy);
  read_fields(f, record);
  // A failed field does not stop the reading; it latches in the reader and is tested once here.
  // Extra keys show up by count: {"threadId":"a","x":1} read as GetMessagesPayload finds one key
  // of two and is refused.
  if (!f.complete()) return protocol_error();
  return record;
}

}  // namespace

Expected<RendererCommandEnvelope, BridgeError> read_renderer_command_envelope(
    const json::Value& command) {
  return read_record<RendererCommandEnvelope>(
      command, [](RecordReader& f, RendererCommandEnvelope& envelope) {
        f.field("v", envelope.v);
        f.field("id", envelope.id);
        f.field("type", envelope.type);
        f.field("payload", envelope.payload);
      });
}

Expected<EmptyPayload, BridgeError> read_empty_payload(const json::Value& payload) {
  // An empty array has no elements either, so emptiness alone would not prove an object.
  if (!payload.is_object() || !payload.empty()) return protocol_error();
  return EmptyPayload{};
}

Expected<GetMessagesPayload, BridgeError> read_get_messages_payload(const json::Value& payload) {
  return read_record<GetMessagesPayload>(payload, [](RecordReader& f, GetMessagesPayload& record) {
    f.field("threadId", record.thread_id);
    f.field("limit", record.limit);
  });
}

Expected<SendMessagePayload, BridgeError> read_send_message_payload(const json::Value& payload) {
  return read_record<SendMessagePayload>(payload, [](RecordReader& f, SendMessagePayload& record) {
    f.field("threadId", record.thread_id);
    f.field("body", record.body);
    f.field("replyToId", record.reply_to_id);
  });
}

}  // namespace vk::whatsapp
