#include "whatsapp/connector_event.hpp"

#include <utility>

#include "json/reader.hpp"
#include "whatsapp/record_io.hpp"
#include "whatsapp/runtime_pins.hpp"

namespace vk::whatsapp {
namespace {

using detail::ObjectWriter;
using detail::RecordReader;

static_assert(std::variant_size_v<ConnectorPayload> == WireNames<ConnectorEventType>::names.size());

constexpr std::size_t kMaxQrBytes = 16'384;
constexpr std::size_t kMaxRecoveryActionBytes = 256;

tl::unexpected<BridgeError> protocol_error() { return tl::unexpected(BridgeError(kProtocol)); }

// Limits. Each also takes a std::optional or RequiredNullable field, which
// meets it when absent or null.
bool text_within(const std::string& text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}
template <class Maybe>
bool text_within(const Maybe& text, std::size_t min, std::size_t max) {
  return !text || text_within(*text, min, max);
}
bool event_text(const auto& text) { return text_within(text, 1, kMaxEventTextBytes); }

bool safe_integer(std::uint64_t value) { return value <= kMaxSafeInteger; }
template <class Maybe>
bool safe_integer(const Maybe& value) {
  return !value || safe_integer(*value);
}
bool not_zero(const RequiredNullable<std::uint64_t>& value) { return !value || *value != 0; }

bool known_code(const std::string& code) { return is_known_bridge_error_code(code).has_value(); }
bool known_code(const std::optional<std::string>& code) { return !code || known_code(*code); }

// The payloads are objects. Reading the record refuses an optional key that
// holds null, so the separate test of the optional keys that the connector's
// contract describes gives no other verdict and is folded into the reading.
// The array form and the single-key enumeration form are not taken.

Expected<ConnectorPayload, BridgeError> read_hello(json::Value& payload) {
  HelloPayload p;
  RecordReader f(payload);
  f.field("protocolVersion", p.protocol_version);
  f.field("connectorVersion", p.connector_version);
  f.field("whatsappWebJsVersion", p.whatsapp_web_js_version);
  f.field("browserVersion", p.browser_version);
  f.field("capabilities", p.capabilities);
  if (!f.complete()) return protocol_error();
  if (p.protocol_version != kPinnedProtocolVersion ||
      p.connector_version != kPinnedConnectorVersion ||
      p.whatsapp_web_js_version != kPinnedWhatsappWebJsVersion ||
      p.browser_version != kPinnedBrowserVersion || !capabilities_match(p.capabilities)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_state_changed(json::Value& payload) {
  StateChangedPayload p;
  RecordReader f(payload);
  f.field("state", p.state);
  f.field("reasonCode", p.reason_code);
  if (!f.complete() || !known_code(p.reason_code)) return protocol_error();
  return p;
}

Expected<ConnectorPayload, BridgeError> read_qr_changed(json::Value& payload) {
  QrChangedPayload p;
  RecordReader f(payload);
  f.field("qr", p.qr);
  f.field("expiresAt", p.expires_at);
  f.field("sequence", p.sequence);
  if (!f.complete() || !text_within(p.qr, 1, kMaxQrBytes) || p.expires_at == 0 ||
      !safe_integer(p.expires_at) || !safe_integer(p.sequence)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_sync_progress(json::Value& payload) {
  SyncProgressPayload p;
  RecordReader f(payload);
  f.field("completedThreads", p.completed_threads);
  f.field("estimatedThreads", p.estimated_threads);
  f.field("completedMessages", p.completed_messages);
  f.field("estimatedMessages", p.estimated_messages);
  f.field("firstPageReady", p.first_page_ready);
  if (!f.complete() || !safe_integer(p.completed_threads) || !safe_integer(p.estimated_threads) ||
      !safe_integer(p.completed_messages) || !safe_integer(p.estimated_messages)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_thread_upserted(json::Value& payload) {
  ThreadUpsertedPayload p;
  RecordReader f(payload);
  f.field("id", p.id);
  f.field("kind", p.kind);
  f.field("displayName", p.display_name);
  f.field("unreadCount", p.unread_count);
  f.field("lastMessageAt", p.last_message_at);
  f.field("lastMessageId", p.last_message_id);
  f.field("archived", p.archived);
  f.field("muted", p.muted);
  if (!f.complete() || !event_text(p.id) || !text_within(p.display_name, 0, kMaxEventTextBytes) ||
      !safe_integer(p.unread_count) || !safe_integer(p.last_message_at) ||
      !event_text(p.last_message_id)) {
    return protocol_error();
  }
  return p;
}

// The nested media record: an object whose six keys are all present and may
// all be null; a width or height of 0 is refused.
bool read_media(json::Value& value, MediaPayload& media) {
  if (!value.is_object()) return false;
  RecordReader f(value);
  f.field("mimeType", media.mime_type);
  f.field("fileName", media.file_name);
  f.field("sizeBytes", media.size_bytes);
  f.field("width", media.width);
  f.field("height", media.height);
  f.field("durationSeconds", media.duration_seconds);
  return f.complete() && event_text(media.mime_type) && event_text(media.file_name) &&
         safe_integer(media.size_bytes) && safe_integer(media.width) &&
         safe_integer(media.height) && safe_integer(media.duration_seconds) &&
         not_zero(media.width) && not_zero(media.height);
}

Expected<ConnectorPayload, BridgeError> read_message_upserted(json::Value& payload) {
  MessageUpsertedPayload p;
  std::optional<json::Value> media;
  RecordReader f(payload);
  f.field("id", p.id);
  f.field("threadId", p.thread_id);
  f.field("senderId", p.sender_id);
  f.field("direction", p.direction);
  f.field("kind", p.kind);
  f.field("body", p.body);
  f.field("sentAt", p.sent_at);
  f.field("delivery", p.delivery);
  f.field("replyToId", p.reply_to_id);
  f.field("media", media);
  if (!f.complete() || !event_text(p.id) || !event_text(p.thread_id) || !event_text(p.sender_id) ||
      !text_within(p.body, 0, kMaxEventTextBytes) || !safe_integer(p.sent_at) ||
      !event_text(p.reply_to_id)) {
    return protocol_error();
  }
  if (media.has_value() != is_media_kind(p.kind)) return protocol_error();
  if (media && !read_media(*media, p.media.emplace())) return protocol_error();
  return p;
}

Expected<ConnectorPayload, BridgeError> read_message_revoked(json::Value& payload) {
  MessageRevokedPayload p;
  RecordReader f(payload);
  f.field("id", p.id);
  f.field("threadId", p.thread_id);
  f.field("revokedAt", p.revoked_at);
  if (!f.complete() || !event_text(p.id) || !event_text(p.thread_id) ||
      !safe_integer(p.revoked_at)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_send_status(json::Value& payload) {
  SendStatusPayload p;
  RecordReader f(payload);
  f.field("clientRequestId", p.client_request_id);
  f.field("status", p.status);
  f.field("threadId", p.thread_id);
  f.field("messageId", p.message_id);
  f.field("at", p.at);
  f.field("errorCode", p.error_code);
  if (!f.complete() || !is_protocol_identifier(p.client_request_id) || !event_text(p.thread_id) ||
      !event_text(p.message_id) || !safe_integer(p.at) || !known_code(p.error_code)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_batch_progress(json::Value& payload) {
  BatchProgressPayload p;
  RecordReader f(payload);
  f.field("batchId", p.batch_id);
  f.field("state", p.state);
  f.field("total", p.total);
  f.field("completed", p.completed);
  f.field("sent", p.sent);
  f.field("failed", p.failed);
  f.field("cancelled", p.cancelled);
  f.field("currentRecipientId", p.current_recipient_id);
  if (!f.complete() || !is_protocol_identifier(p.batch_id) || !safe_integer(p.total) ||
      !safe_integer(p.completed) || !safe_integer(p.sent) || !safe_integer(p.failed) ||
      !safe_integer(p.cancelled) || !event_text(p.current_recipient_id)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_connector_error(json::Value& payload) {
  ConnectorErrorPayload p;
  RecordReader f(payload);
  f.field("code", p.code);
  f.field("recoveryAction", p.recovery_action);
  f.field("fatal", p.fatal);
  if (!f.complete() || !known_code(p.code) ||
      !text_within(p.recovery_action, 1, kMaxRecoveryActionBytes)) {
    return protocol_error();
  }
  return p;
}

// Writers: keys in ascending byte order, which ObjectWriter enforces.

void write_payload(std::string& out, const HelloPayload& p) {
  ObjectWriter w(out);
  w.field("browserVersion", p.browser_version);
  w.field("capabilities", p.capabilities);
  w.field("connectorVersion", p.connector_version);
  w.field("protocolVersion", p.protocol_version);
  w.field("whatsappWebJsVersion", p.whatsapp_web_js_version);
  w.finish();
}

void write_payload(std::string& out, const StateChangedPayload& p) {
  ObjectWriter w(out);
  w.field("reasonCode", p.reason_code);
  w.field("state", p.state);
  w.finish();
}

void write_payload(std::string& out, const QrChangedPayload& p) {
  ObjectWriter w(out);
  w.field("expiresAt", p.expires_at);
  w.field("qr", p.qr);
  w.field("sequence", p.sequence);
  w.finish();
}

void write_payload(std::string& out, const SyncProgressPayload& p) {
  ObjectWriter w(out);
  w.field("completedMessages", p.completed_messages);
  w.field("completedThreads", p.completed_threads);
  w.field("estimatedMessages", p.estimated_messages);
  w.field("estimatedThreads", p.estimated_threads);
  w.field("firstPageReady", p.first_page_ready);
  w.finish();
}

void write_payload(std::string& out, const ThreadUpsertedPayload& p) {
  ObjectWriter w(out);
  w.field("archived", p.archived);
  w.field("displayName", p.display_name);
  w.field("id", p.id);
  w.field("kind", p.kind);
  w.field("lastMessageAt", p.last_message_at);
  w.field("lastMessageId", p.last_message_id);
  w.field("muted", p.muted);
  w.field("unreadCount", p.unread_count);
  w.finish();
}

void write_media(std::string& out, const MediaPayload& m) {
  ObjectWriter w(out);
  w.field("durationSeconds", m.duration_seconds);
  w.field("fileName", m.file_name);
  w.field("height", m.height);
  w.field("mimeType", m.mime_type);
  w.field("sizeBytes", m.size_bytes);
  w.field("width", m.width);
  w.finish();
}

void write_payload(std::string& out, const MessageUpsertedPayload& p) {
  ObjectWriter w(out);
  w.field("body", p.body);
  w.field("delivery", p.delivery);
  w.field("direction", p.direction);
  w.field("id", p.id);
  w.field("kind", p.kind);
  if (p.media) write_media(w.nested("media"), *p.media);
  w.field("replyToId", p.reply_to_id);
  w.field("senderId", p.sender_id);
  w.field("sentAt", p.sent_at);
  w.field("threadId", p.thread_id);
  w.finish();
}

void write_payload(std::string& out, const MessageRevokedPayload& p) {
  ObjectWriter w(out);
  w.field("id", p.id);
  w.field("revokedAt", p.revoked_at);
  w.field("threadId", p.thread_id);
  w.finish();
}

void write_payload(std::string& out, const SendStatusPayload& p) {
  ObjectWriter w(out);
  w.field("at", p.at);
  w.field("clientRequestId", p.client_request_id);
  w.field("errorCode", p.error_code);
  w.field("messageId", p.message_id);
  w.field("status", p.status);
  w.field("threadId", p.thread_id);
  w.finish();
}

void write_payload(std::string& out, const BatchProgressPayload& p) {
  ObjectWriter w(out);
  w.field("batchId", p.batch_id);
  w.field("cancelled", p.cancelled);
  w.field("completed", p.completed);
  w.field("currentRecipientId", p.current_recipient_id);
  w.field("failed", p.failed);
  w.field("sent", p.sent);
  w.field("state", p.state);
  w.field("total", p.total);
  w.finish();
}

void write_payload(std::string& out, const ConnectorErrorPayload& p) {
  ObjectWriter w(out);
  w.field("code", p.code);
  w.field("fatal", p.fatal);
  w.field("recoveryAction", p.recovery_action);
  w.finish();
}

}  // namespace

Expected<RawEventEnvelope, BridgeError> read_raw_event_envelope(std::string_view line) {
  auto root = json::read_json(
      line, {.max_depth = kConnectorLineMaxDepth, .reject_duplicate_top_level_keys = true});
  if (!root || !root->is_object()) return protocol_error();
  RawEventEnvelope envelope;
  RecordReader f(*root);
  f.field("v", envelope.v);
  f.field("id", envelope.id);
  f.field("type", envelope.type);
  f.field("payload", envelope.payload);
  if (!f.complete()) return protocol_error();
  return envelope;
}

Expected<ConnectorPayload, BridgeError> read_connector_payload(ConnectorEventType type,
                                                               json::Value payload) {
  if (!payload.is_object()) return protocol_error();
  switch (type) {
    case ConnectorEventType::Hello:
      return read_hello(payload);
    case ConnectorEventType::StateChanged:
      return read_state_changed(payload);
    case ConnectorEventType::QrChanged:
      return read_qr_changed(payload);
    case ConnectorEventType::SyncProgress:
      return read_sync_progress(payload);
    case ConnectorEventType::ThreadUpserted:
      return read_thread_upserted(payload);
    case ConnectorEventType::MessageUpserted:
      return read_message_upserted(payload);
    case ConnectorEventType::MessageRevoked:
      return read_message_revoked(payload);
    case ConnectorEventType::SendStatus:
      return read_send_status(payload);
    case ConnectorEventType::BatchProgress:
      return read_batch_progress(payload);
    case ConnectorEventType::ConnectorError:
      return read_connector_error(payload);
  }
  return protocol_error();
}

Expected<ConnectorEvent, BridgeError> read_connector_event(std::string_view line) {
  auto envelope = read_raw_event_envelope(line);
  if (!envelope) return tl::unexpected(std::move(envelope.error()));
  if (envelope->v != 1 || !is_protocol_identifier(envelope->id)) return protocol_error();
  const auto type = from_wire_name<ConnectorEventType>(envelope->type);
  if (!type) return protocol_error();
  auto payload = read_connector_payload(*type, std::move(envelope->payload));
  if (!payload) return tl::unexpected(std::move(payload.error()));
  return ConnectorEvent{envelope->v, std::move(envelope->id), std::move(*payload)};
}

void append_forwarded_event(std::string& out, const ConnectorEvent& event) {
  ObjectWriter w(out);
  w.field("id", event.id);
  std::visit([&](const auto& payload) { write_payload(w.nested("payload"), payload); },
             event.payload);
  w.field("type", event.type());
  w.field("v", event.v);
  w.finish();
}

std::string forwarded_event_text(const ConnectorEvent& event) {
  std::string out;
  append_forwarded_event(out, event);
  return out;
}

}  // namespace vk::whatsapp
