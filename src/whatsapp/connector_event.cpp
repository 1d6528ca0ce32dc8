/*
 * Turns one line of connector output into a validated event and writes such an event back as JSON
 * for the page. Control runs from read_connector_event through the envelope to a reader chosen by
 * event type, which fills its record through the FieldTable for that payload and then checks
 * limits that field types cannot express. Writing goes through the same tables in the other
 * direction. No state is kept between calls. In each reader the fields must be read before
 * complete() is asked, and the limits are checked last.
 */
#include "whatsapp/connector_event.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/reader.hpp"
#include "whatsapp/record_io.hpp"
#include "whatsapp/runtime_pins.hpp"

namespace vk::whatsapp {
namespace {

using detail::ObjectWriter;
using detail::RecordReader;

// ConnectorEvent::type() casts the variant's index to the enumeration, so a payload added without
// a wire name must not compile. Only the counts are compared here; the order of variants,
// enumerators and names still has to be kept equal by hand.
static_assert(std::variant_size_v<ConnectorPayload> == WireNames<ConnectorEventType>::names.size());

constexpr std::size_t kMaxQrBytes = 16'384;
constexpr std::size_t kMaxRecoveryActionBytes = 256;

tl::unexpected<BridgeError> protocol_error() { return tl::unexpected(BridgeError(kProtocol)); }

// Limits. Each also takes a std::optional or RequiredNullable field, which
// meets it when absent or null.
bool text_within(const std::string& text, std::size_t min, std::size_t max) {
  // Both ends are inclusive and size() counts bytes, not characters, so a text in UTF-8 with many
  // non-ASCII letters reaches the limit with fewer characters.
  return text.size() >= min && text.size() <= max;
}
// A plain std::string picks the overload above, since a non-template wins over an equally good
// template; the wrappers land here.
template <class Maybe>
bool text_within(const Maybe& text, std::size_t min, std::size_t max) {
  // Absence passes, so this says nothing about whether the key had to be there; the record reader
  // settles that through the field's type.
  return !text || text_within(*text, min, max);
}
bool event_text(const auto& text) { return text_within(text, 1, kMaxEventTextBytes); }

// The limit keeps integers exact for a reader that holds numbers as doubles, as JavaScript does; a
// larger uint64 could be rounded there.
bool safe_integer(std::uint64_t value) { return value <= kMaxSafeInteger; }
template <class Maybe>
bool safe_integer(const Maybe& value) {
  return !value || safe_integer(*value);
}
// Needed beside safe_integer, which bounds a value from above only and would let 0 through.
bool not_zero(const RequiredNullable<std::uint64_t>& value) { return !value || *value != 0; }

// One field of a payload: its key and its member. Each payload has one table
// of them, in ascending byte order of the keys, that both reads the connector's
// object and writes the page's, so that the two cannot drift apart.
template <class Payload, class T>
struct PayloadField {
  // Lets the tables write PayloadField{"qr", &P::qr} and have both Payload and T deduced from the
  // member pointer.
  constexpr PayloadField(std::string_view field_key, T Payload::*field_member)
      : key(field_key), member(field_member) {}
  // Views a string literal in the tables, so it stays valid for the whole run of the program.
  std::string_view key;
  T Payload::*member;
};

// Declared without a body: a payload type that has no table fails to compile as soon as it is read
// or written.
template <class Payload>
struct FieldTable;

template <>
struct FieldTable<HelloPayload> {
  using P = HelloPayload;
  // The order here decides the order of keys in the output and is independent of the declaration
  // order in the record, where protocol_version comes first.
  static constexpr std::tuple fields{
      PayloadField{"browserVersion", &P::browser_version},
      PayloadField{"capabilities", &P::capabilities},
      PayloadField{"connectorVersion", &P::connector_version},
      PayloadField{"protocolVersion", &P::protocol_version},
      PayloadField{"whatsappWebJsVersion", &P::whatsapp_web_js_version},
  };
};

template <>
struct FieldTable<StateChangedPayload> {
  using P = StateChangedPayload;
  static constexpr std::tuple fields{
      PayloadField{"reasonCode", &P::reason_code},
      PayloadField{"state", &P::state},
  };
};

template <>
struct FieldTable<QrChangedPayload> {
  using P = QrChangedPayload;
  static constexpr std::tuple fields{
      PayloadField{"expiresAt", &P::expires_at},
      PayloadField{"qr", &P::qr},
      PayloadField{"sequence", &P::sequence},
  };
};

template <>
struct FieldTable<SyncProgressPayload> {
  using P = SyncProgressPayload;
  static constexpr std::tuple fields{
      PayloadField{"completedMessages", &P::completed_messages},
      PayloadField{"completedThreads", &P::completed_threads},
      PayloadField{"estimatedMessages", &P::estimated_messages},
      PayloadField{"estimatedThreads", &P::estimated_threads},
      PayloadField{"firstPageReady", &P::first_page_ready},
  };
};

template <>
struct FieldTable<ThreadUpsertedPayload> {
  using P = ThreadUpsertedPayload;
  // Byte order sets upper case before lower case and compares the first differing byte:
  // "lastMessageAt" precedes "lastMessageId" because 'A' is below 'I'.
  static constexpr std::tuple fields{
      PayloadField{"archived", &P::archived},
      PayloadField{"displayName", &P::display_name},
      PayloadField{"id", &P::id},
      PayloadField{"kind", &P::kind},
      PayloadField{"lastMessageAt", &P::last_message_at},
      PayloadField{"lastMessageId", &P::last_message_id},
      PayloadField{"muted", &P::muted},
      PayloadField{"unreadCount", &P::unread_count},
  };
};

template <>
struct FieldTable<MediaPayload> {
  using P = MediaPayload;
  static constexpr std::tuple fields{
      PayloadField{"durationSeconds", &P::duration_seconds},
      PayloadField{"fileName", &P::file_name},
      PayloadField{"height", &P::height},
      PayloadField{"mimeType", &P::mime_type},
      PayloadField{"sizeBytes", &P::size_bytes},
      PayloadField{"width", &P::width},
  };
};

// "media", the nested record, stands between "kind" and "replyToId".
template <>
struct FieldTable<MessageUpsertedPayload> {
  using P = MessageUpsertedPayload;
  // "senderId" comes before "sentAt" because the first difference is 'd' against 't'.
  static constexpr std::tuple fields{
      PayloadField{"body", &P::body},
      PayloadField{"delivery", &P::delivery},
      PayloadField{"direction", &P::direction},
      PayloadField{"id", &P::id},
      PayloadField{"kind", &P::kind},
      PayloadField{"media", &P::media},
      PayloadField{"replyToId", &P::reply_to_id},
      PayloadField{"senderId", &P::sender_id},
      PayloadField{"sentAt", &P::sent_at},
      PayloadField{"threadId", &P::thread_id},
  };
};

template <>
struct FieldTable<MessageRevokedPayload> {
  using P = MessageRevokedPayload;
  static constexpr std::tuple fields{
      PayloadField{"id", &P::id},
      PayloadField{"revokedAt", &P::revoked_at},
      PayloadField{"threadId", &P::thread_id},
  };
};

template <>
struct FieldTable<SendStatusPayload> {
  using P = SendStatusPayload;
  static constexpr std::tuple fields{
      PayloadField{"at", &P::at},
      PayloadField{"clientRequestId", &P::client_request_id},
      PayloadField{"errorCode", &P::error_code},
      PayloadField{"messageId", &P::message_id},
      PayloadField{"status", &P::status},
      PayloadField{"threadId", &P::thread_id},
  };
};

template <>
struct FieldTable<BatchProgressPayload> {
  using P = BatchProgressPayload;
  // A new count must be placed by its key, not beside related counts: "cancelled" stands before
  // "completed", far from "sent".
  static constexpr std::tuple fields{
      PayloadField{"batchId", &P::batch_id},
      PayloadField{"cancelled", &P::cancelled},
      PayloadField{"completed", &P::completed},
      PayloadField{"currentRecipientId", &P::current_recipient_id},
      PayloadField{"failed", &P::failed},
      PayloadField{"sent", &P::sent},
      PayloadField{"state", &P::state},
      PayloadField{"total", &P::total},
  };
};

template <>
struct FieldTable<ConnectorErrorPayload> {
  using P = ConnectorErrorPayload;
  static constexpr std::tuple fields{
      PayloadField{"code", &P::code},
      PayloadField{"fatal", &P::fatal},
      PayloadField{"recoveryAction", &P::recovery_action},
  };
};

// Declared ahead because read_field and write_field call these two, while their bodies go back
// through read_fields and write_fields. The recursion ends after one level, as the media table has
// no media field of its own.
bool read_media(json::Value& value, MediaPayload& media);
void write_media(std::string& out, const MediaPayload& m);

// Reads one field; false only for a nested record that does not read (the
// reader itself records every other failure).
template <class Payload, class T>
bool read_field(RecordReader& f, Payload& p, const PayloadField<Payload, T>& field) {
  // Decided at compile time from the member's type, so the generic branch is not instantiated for
  // the nested record.
  if constexpr (std::is_same_v<T, std::optional<MediaPayload>>) {
    // The nested record is read whole by its own table, after its key.
    std::optional<json::Value> media;
    f.field(field.key, media);
    // An absent key leaves the member empty and counts as success. emplace() creates the record
    // before it is read, so after a failure the payload holds a partly filled one and the caller
    // must discard it.
    return !media || read_media(*media, (p.*field.member).emplace());
  } else {
    // True is returned even if this value was refused; that failure stays in the reader until
    // complete() is asked.
    f.field(field.key, p.*field.member);
    return true;
  }
}

template <class Payload, class T>
void write_field(ObjectWriter& w, const Payload& p, const PayloadField<Payload, T>& field) {
  if constexpr (std::is_same_v<T, std::optional<MediaPayload>>) {
    // An absent record writes no key at all, rather than a null, which the reader would refuse for
    // an optional key.
    if (p.*field.member) write_media(w.nested(field.key), *(p.*field.member));
  } else {
    w.field(field.key, p.*field.member);
  }
}

// Every field of the payload's table read from the object under `f`; false
// when a nested record failed. f.complete() gives the rest of the verdict.
template <class Payload>
bool read_fields(RecordReader& f, Payload& p) {
  bool nested = true;
  // read_field stands left of && so that it runs for each field even after an earlier failure;
  // with the operands swapped, the remaining fields would be skipped. The comma fold goes through
  // the table from left to right.
  std::apply([&](const auto&... field) { ((nested = read_field(f, p, field) && nested), ...); },
             FieldTable<Payload>::fields);
  return nested;
}

// The payload as an object, its keys in ascending byte order.
template <class Payload>
void write_fields(std::string& out, const Payload& p) {
  ObjectWriter w(out);
  // The comma fold guarantees left-to-right evaluation, which is what carries the table's key
  // order into the output.
  std::apply([&](const auto&... field) { (write_field(w, p, field), ...); },
             FieldTable<Payload>::fields);
  w.finish();
}

bool known_code(const std::string& code) { return is_known_bridge_error_code(code).has_value(); }
// An absent code is accepted; one that is present must be in the list of known codes.
bool known_code(const std::optional<std::string>& code) { return !code || known_code(*code); }

// The payloads are objects. Reading the record refuses an optional key that
// holds null, so the separate test of the optional keys that the connector's
// contract describes gives no other verdict and is folded into the reading.
// The array form and the single-key enumeration form are not taken.

Expected<ConnectorPayload, BridgeError> read_hello(json::Value& payload) {
  HelloPayload p;
  // The reader works on the caller's value by reference, so the payload has to outlive it.
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // Both verdicts are needed: nested covers the media record, complete() the failures that the
  // reader has recorded itself.
  if (!nested || !f.complete()) return protocol_error();
  // The versions are compared for equality, not for a minimum: with "1.34.7" pinned, a connector
  // reporting "1.34.8" is refused as a protocol error. Changing the connector's runtime therefore
  // means changing the pins with it.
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
  const bool nested = read_fields(f, p);
  // A state change without a reason code is valid, but an unknown code refuses the whole event
  // instead of being dropped from it.
  if (!nested || !f.complete() || !known_code(p.reason_code)) return protocol_error();
  return p;
}

Expected<ConnectorPayload, BridgeError> read_qr_changed(json::Value& payload) {
  QrChangedPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // Zero is tested apart because safe_integer has no lower bound: an expiresAt of 0 is refused and
  // 1 is accepted. A qr of 16,384 bytes passes and one of 16,385 does not.
  if (!nested || !f.complete() || !text_within(p.qr, 1, kMaxQrBytes) || p.expires_at == 0 ||
      !safe_integer(p.expires_at) || !safe_integer(p.sequence)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_sync_progress(json::Value& payload) {
  SyncProgressPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // Each count is bounded by itself and none is compared with another, so 12 completed threads
  // against an estimate of 10 still read. Code that computes a percentage has to allow for that.
  if (!nested || !f.complete() || !safe_integer(p.completed_threads) ||
      !safe_integer(p.estimated_threads) || !safe_integer(p.completed_messages) ||
      !safe_integer(p.estimated_messages)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_thread_upserted(json::Value& payload) {
  ThreadUpsertedPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // The display name may be empty, hence its minimum of 0, while an empty id or lastMessageId is
  // refused.
  if (!nested || !f.complete() || !event_text(p.id) ||
      !text_within(p.display_name, 0, kMaxEventTextBytes) || !safe_integer(p.unread_count) ||
      !safe_integer(p.last_message_at) || !event_text(p.last_message_id)) {
    return protocol_error();
  }
  return p;
}

// The nested media record: an object whose six keys are all present and may
// all be null; a width or height of 0 is refused.
bool read_media(json::Value& value, MediaPayload& media) {
  // read_connector_payload tests only the outer payload for being an object, so the nested value
  // needs its own test before a reader is built on it.
  if (!value.is_object()) return false;
  RecordReader f(value);
  const bool nested = read_fields(f, media);
  // Null passes each of these limits, so a record with six nulls is valid; a missing key has
  // already made complete() fail.
  return nested && f.complete() && event_text(media.mime_type) && event_text(media.file_name) &&
         safe_integer(media.size_bytes) && safe_integer(media.width) &&
         safe_integer(media.height) && safe_integer(media.duration_seconds) &&
         not_zero(media.width) && not_zero(media.height);
}

Expected<ConnectorPayload, BridgeError> read_message_upserted(json::Value& payload) {
  MessageUpsertedPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // The body may be empty, for instance for an image without a caption, but the ids may not;
  // replyToId is either null or at least one byte long.
  if (!nested || !f.complete() || !event_text(p.id) || !event_text(p.thread_id) ||
      !event_text(p.sender_id) || !text_within(p.body, 0, kMaxEventTextBytes) ||
      !safe_integer(p.sent_at) || !event_text(p.reply_to_id)) {
    return protocol_error();
  }
  // Holds in both directions: an image without media is refused, and so is a text with media. It
  // has to wait until both fields are read, and it relies on read_field leaving the member empty
  // when the key is absent.
  if (p.media.has_value() != is_media_kind(p.kind)) return protocol_error();
  return p;
}

Expected<ConnectorPayload, BridgeError> read_message_revoked(json::Value& payload) {
  MessageRevokedPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // The time of revocation is optional, so a consumer must be ready for an event without it.
  if (!nested || !f.complete() || !event_text(p.id) || !event_text(p.thread_id) ||
      !safe_integer(p.revoked_at)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_send_status(json::Value& payload) {
  SendStatusPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // The request id follows the identifier rule that the envelope's id also meets, whereas thread
  // and message ids are held only to the general text limit.
  if (!nested || !f.complete() || !is_protocol_identifier(p.client_request_id) ||
      !event_text(p.thread_id) || !event_text(p.message_id) || !safe_integer(p.at) ||
      !known_code(p.error_code)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_batch_progress(json::Value& payload) {
  BatchProgressPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // The counts are not checked against total or against each other; a consumer must not assume
  // that sent, failed and cancelled add up to completed.
  if (!nested || !f.complete() || !is_protocol_identifier(p.batch_id) || !safe_integer(p.total) ||
      !safe_integer(p.completed) || !safe_integer(p.sent) || !safe_integer(p.failed) ||
      !safe_integer(p.cancelled) || !event_text(p.current_recipient_id)) {
    return protocol_error();
  }
  return p;
}

Expected<ConnectorPayload, BridgeError> read_connector_error(json::Value& payload) {
  ConnectorErrorPayload p;
  RecordReader f(payload);
  const bool nested = read_fields(f, p);
  // Here the code is a required key, unlike reasonCode or errorCode, so the plain std::string
  // overload of known_code is the one called.
  if (!nested || !f.complete() || !known_code(p.code) ||
      !text_within(p.recovery_action, 1, kMaxRecoveryActionBytes)) {
    return protocol_error();
  }
  return p;
}

void write_media(std::string& out, const MediaPayload& m) { write_fields(out, m); }
}  // namespace

Expected<RawEventEnvelope, BridgeError> read_raw_event_envelope(std::string_view line) {
  // Refusing duplicates at the top level keeps a second "type" or "payload" from silently
  // replacing the first. The depth limit bounds nesting while the line is parsed, before its
  // contents are looked at.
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

// The value is owned by this call, and the readers may take texts out of it by reference because
// nothing uses it afterwards.
Expected<ConnectorPayload, BridgeError> read_connector_payload(ConnectorEventType type,
                                                               json::Value payload) {
  // Tested once here for all ten readers, which build their RecordReader without asking again.
  if (!payload.is_object()) return protocol_error();
  // Each case must return the variant alternative that stands at the index of its type, since
  // ConnectorEvent keeps no separate type and derives it from that index. There is no default
  // label, so a compiler can warn about an enumerator that was left out.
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
  // Reached only when type holds a value outside the enumerators, for example after a cast.
  return protocol_error();
}

Expected<ConnectorEvent, BridgeError> read_connector_event(std::string_view line) {
  auto envelope = read_raw_event_envelope(line);
  if (!envelope) return tl::unexpected(std::move(envelope.error()));
  // Version and id are judged before the payload is read, so a line with another version is
  // refused without interpreting its contents.
  if (envelope->v != 1 || !is_protocol_identifier(envelope->id)) return protocol_error();
  // The name must be resolved first, because it selects the rules by which the payload is read.
  const auto type = from_wire_name<ConnectorEventType>(envelope->type);
  if (!type) return protocol_error();
  // Moves only the payload member out of the envelope; its v and id remain intact for the event
  // built below.
  auto payload = read_connector_payload(*type, std::move(envelope->payload));
  if (!payload) return tl::unexpected(std::move(payload.error()));
  return ConnectorEvent{envelope->v, std::move(envelope->id), std::move(*payload)};
}

void append_forwarded_event(std::string& out, const ConnectorEvent& event) {
  // The envelope's keys follow the same byte order as the payloads: id, payload, type, v. Text is
  // appended to out, so what the caller already put there is kept.
  ObjectWriter w(out);
  w.field("id", event.id);
  // The payload's object is written in full inside this call, before the next key of the envelope
  // is begun.
  std::visit([&](const auto& payload) { write_fields(w.nested("payload"), payload); },
             event.payload);
  // Derived from the variant's index, so the name written here cannot disagree with the payload
  // above it.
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
