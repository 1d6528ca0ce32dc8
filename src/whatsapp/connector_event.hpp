#pragma once
// The connector's events: one JSON envelope {v, id, type, payload} per line of
// its standard output, read into typed records that hold only valid values,
// and written back as the event the page receives. The page never sees the
// connector's own text, only the rewrite of the validated record.
//
// Everything here is pure: no lock, no state, no thread; all functions are
// re-entrant. Every refusal is the one code "VK-WA-LOCAL-PROTOCOL"; which rule
// failed is not kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "json/value.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/connector_state.hpp"
#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp {

enum class ThreadKind : std::uint8_t { Direct, Group, Broadcast, Unknown };
enum class MessageDirection : std::uint8_t { Inbound, Outbound };
enum class MessageKind : std::uint8_t {
  Text,
  Image,
  Document,
  Audio,
  Video,
  Sticker,
  Revoked,
  ViewOnce,
  Unsupported,
};
enum class DeliveryStatus : std::uint8_t { Received, Failed, Pending, Sent, Delivered, Read };
enum class SendStatus : std::uint8_t { Queued, Sending, Sent, Delivered, Read, Failed, Cancelled };
enum class BatchState : std::uint8_t { Queued, Sending, Paused, Completed, Failed, Cancelled };

template <>
struct WireNames<ThreadKind> {
  static constexpr std::array<std::string_view, 4> names = {"direct", "group", "broadcast",
                                                            "unknown"};
};
template <>
struct WireNames<MessageDirection> {
  static constexpr std::array<std::string_view, 2> names = {"inbound", "outbound"};
};
template <>
struct WireNames<MessageKind> {
  static constexpr std::array<std::string_view, 9> names = {"text",    "image",     "document",
                                                            "audio",   "video",     "sticker",
                                                            "revoked", "view_once", "unsupported"};
};
template <>
struct WireNames<DeliveryStatus> {
  static constexpr std::array<std::string_view, 6> names = {"received", "failed",    "pending",
                                                            "sent",     "delivered", "read"};
};
template <>
struct WireNames<SendStatus> {
  static constexpr std::array<std::string_view, 7> names = {
      "queued", "sending", "sent", "delivered", "read", "failed", "cancelled"};
};
template <>
struct WireNames<BatchState> {
  static constexpr std::array<std::string_view, 6> names = {"queued",    "sending", "paused",
                                                            "completed", "failed",  "cancelled"};
};

// Image, document, audio, video and sticker: the kinds that carry `media`.
[[nodiscard]] constexpr bool is_media_kind(MessageKind kind) noexcept {
  return kind == MessageKind::Image || kind == MessageKind::Document ||
         kind == MessageKind::Audio || kind == MessageKind::Video || kind == MessageKind::Sticker;
}

// The payload records. Field order is the record's declaration order; the
// comment after each field gives its key and the limit a read record meets.
// A `std::optional` field is an optional key, a `RequiredNullable` field a key
// that must be present and may be null.

struct HelloPayload {
  std::uint64_t protocol_version = 0;     // protocolVersion: the pinned 1
  std::string connector_version;          // connectorVersion: "0.1.0"
  std::string whatsapp_web_js_version;    // whatsappWebJsVersion: "1.34.7"
  std::string browser_version;            // browserVersion: "146.0.7680.31"
  std::vector<std::string> capabilities;  // capabilities: the five required, in order
  bool operator==(const HelloPayload&) const = default;
};

struct StateChangedPayload {
  ConnectorState state = ConnectorState::Disconnected;  // state
  std::optional<std::string> reason_code;               // reasonCode: a bridge error code
  bool operator==(const StateChangedPayload&) const = default;
};

struct QrChangedPayload {
  std::string qr;                         // qr: 1..16,384 bytes
  std::uint64_t expires_at = 0;           // expiresAt: 1..2^53-1, Unix milliseconds
  std::optional<std::uint64_t> sequence;  // sequence: at most 2^53-1
  bool operator==(const QrChangedPayload&) const = default;
};

struct SyncProgressPayload {
  std::uint64_t completed_threads = 0;                 // completedThreads: < 2^53
  RequiredNullable<std::uint64_t> estimated_threads;   // estimatedThreads: < 2^53
  std::uint64_t completed_messages = 0;                // completedMessages: < 2^53
  RequiredNullable<std::uint64_t> estimated_messages;  // estimatedMessages: < 2^53
  bool first_page_ready = false;                       // firstPageReady
  bool operator==(const SyncProgressPayload&) const = default;
};

struct ThreadUpsertedPayload {
  std::string id;                                   // id: 1..65,536 bytes
  ThreadKind kind = ThreadKind::Unknown;            // kind
  std::string display_name;                         // displayName: 0..65,536 bytes
  std::uint64_t unread_count = 0;                   // unreadCount: < 2^53
  RequiredNullable<std::uint64_t> last_message_at;  // lastMessageAt: < 2^53
  std::optional<std::string> last_message_id;       // lastMessageId: 1..65,536 bytes
  std::optional<bool> archived;                     // archived
  std::optional<bool> muted;                        // muted
  bool operator==(const ThreadUpsertedPayload&) const = default;
};

struct MediaPayload {
  RequiredNullable<std::string> mime_type;           // mimeType: 1..65,536 bytes
  RequiredNullable<std::string> file_name;           // fileName: 1..65,536 bytes
  RequiredNullable<std::uint64_t> size_bytes;        // sizeBytes: < 2^53
  RequiredNullable<std::uint64_t> width;             // width: 1..2^53-1
  RequiredNullable<std::uint64_t> height;            // height: 1..2^53-1
  RequiredNullable<std::uint64_t> duration_seconds;  // durationSeconds: < 2^53
  bool operator==(const MediaPayload&) const = default;
};

struct MessageUpsertedPayload {
  std::string id;                                          // id: 1..65,536 bytes
  std::string thread_id;                                   // threadId: 1..65,536 bytes
  std::string sender_id;                                   // senderId: 1..65,536 bytes
  MessageDirection direction = MessageDirection::Inbound;  // direction
  MessageKind kind = MessageKind::Text;                    // kind
  std::string body;                                        // body: 0..65,536 bytes
  RequiredNullable<std::uint64_t> sent_at;                 // sentAt: < 2^53
  DeliveryStatus delivery = DeliveryStatus::Received;      // delivery
  RequiredNullable<std::string> reply_to_id;               // replyToId: 1..65,536 bytes
  std::optional<MediaPayload> media;  // media: present exactly for a media kind
  bool operator==(const MessageUpsertedPayload&) const = default;
};

struct MessageRevokedPayload {
  std::string id;                           // id: 1..65,536 bytes
  std::string thread_id;                    // threadId: 1..65,536 bytes
  std::optional<std::uint64_t> revoked_at;  // revokedAt: < 2^53
  bool operator==(const MessageRevokedPayload&) const = default;
};

struct SendStatusPayload {
  std::string client_request_id;           // clientRequestId: a protocol identifier
  SendStatus status = SendStatus::Queued;  // status
  std::optional<std::string> thread_id;    // threadId: 1..65,536 bytes
  std::optional<std::string> message_id;   // messageId: 1..65,536 bytes
  std::optional<std::uint64_t> at;         // at: < 2^53
  std::optional<std::string> error_code;   // errorCode: a bridge error code
  bool operator==(const SendStatusPayload&) const = default;
};

struct BatchProgressPayload {
  std::string batch_id;                             // batchId: a protocol identifier
  BatchState state = BatchState::Queued;            // state
  std::uint64_t total = 0;                          // total: < 2^53
  std::uint64_t completed = 0;                      // completed: < 2^53
  std::uint64_t sent = 0;                           // sent: < 2^53
  std::uint64_t failed = 0;                         // failed: < 2^53
  std::uint64_t cancelled = 0;                      // cancelled: < 2^53
  std::optional<std::string> current_recipient_id;  // currentRecipientId: 1..65,536 bytes
  bool operator==(const BatchProgressPayload&) const = default;
};

struct ConnectorErrorPayload {
  std::string code;                            // code: a bridge error code
  std::optional<std::string> recovery_action;  // recoveryAction: 1..256 bytes
  std::optional<bool> fatal;                   // fatal
  bool operator==(const ConnectorErrorPayload&) const = default;
};

// The ten event types; the order is that of the variants of ConnectorPayload.
enum class ConnectorEventType : std::uint8_t {
  Hello,
  StateChanged,
  QrChanged,
  SyncProgress,
  ThreadUpserted,
  MessageUpserted,
  MessageRevoked,
  SendStatus,
  BatchProgress,
  ConnectorError,
};

template <>
struct WireNames<ConnectorEventType> {
  static constexpr std::array<std::string_view, 10> names = {
      "HELLO",           "STATE_CHANGED",    "QR_CHANGED",      "SYNC_PROGRESS",
      "THREAD_UPSERTED", "MESSAGE_UPSERTED", "MESSAGE_REVOKED", "SEND_STATUS",
      "BATCH_PROGRESS",  "CONNECTOR_ERROR"};
};

// One validated payload; the variant's index is its ConnectorEventType.
using ConnectorPayload =
    std::variant<HelloPayload, StateChangedPayload, QrChangedPayload, SyncProgressPayload,
                 ThreadUpsertedPayload, MessageUpsertedPayload, MessageRevokedPayload,
                 SendStatusPayload, BatchProgressPayload, ConnectorErrorPayload>;

// One validated event with its envelope's `v` (always 1) and `id`. A plain
// value: it owns its texts and moves from the reader to the writer.
struct ConnectorEvent {
  std::uint64_t v = 1;
  std::string id;
  ConnectorPayload payload;

  [[nodiscard]] ConnectorEventType type() const noexcept {
    return static_cast<ConnectorEventType>(payload.index());
  }
  bool operator==(const ConnectorEvent&) const = default;
};

// One line read as an envelope, before any of its values is judged.
struct RawEventEnvelope {
  std::uint64_t v = 0;
  std::string id;
  std::string type;
  json::Value payload;  // any JSON value
};

// Arrays and objects in a connector line nest at most this deep, the envelope
// object counting as the first level.
inline constexpr std::size_t kConnectorLineMaxDepth = 127;

// Reads one line (the frame's text, without its line end) as a
// RawEventEnvelope: one JSON object, with only JSON white space around it,
// holding exactly the keys "v" (an unsigned integer), "id" and "type" (texts)
// and "payload" (any value, null included). A key given twice in the envelope
// is refused; inside the payload the last occurrence wins. No other check.
[[nodiscard]] Expected<RawEventEnvelope, BridgeError> read_raw_event_envelope(
    std::string_view line);

// Reads a payload by the rules of its event type: a JSON object whose keys are
// exactly fields of the record (no other key, every required and nullable key
// present, no optional key holding null), each value of its field's type, the
// limits of each field, the media rule of MESSAGE_UPSERTED and, for HELLO, the
// pinned runtime. Takes the payload by value and moves its texts out.
[[nodiscard]] Expected<ConnectorPayload, BridgeError> read_connector_payload(
    ConnectorEventType type, json::Value payload);

// One line into a validated event: the envelope, then `v` equal to 1, an `id`
// that passes is_protocol_identifier, a `type` equal to one of the ten names,
// and the payload by the rules of its type. The QR's expiry against the
// bridge's clock is not judged here.
[[nodiscard]] Expected<ConnectorEvent, BridgeError> read_connector_event(std::string_view line);

// Appends the event the page receives, {"id","payload","type","v"}: the
// payload written from the record (only its fields; an optional field only
// when present; a nullable field as null when null; `media` with all six keys;
// keys in ascending byte order), never copied from the connector's text.
// Reading the result back with read_connector_event gives the same event.
// An event that is not a validated record (an enumeration value outside its
// members) is a fatal fault: "validated WhatsApp event must serialize".
void append_forwarded_event(std::string& out, const ConnectorEvent& event);
[[nodiscard]] std::string forwarded_event_text(const ConnectorEvent& event);

}  // namespace vk::whatsapp
