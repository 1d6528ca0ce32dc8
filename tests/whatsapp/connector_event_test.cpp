/*
 * Holds the reader of connector events to its line format and the forwarded text to exact bytes.
 * Small builders splice raw JSON pieces into lines, so a case can be malformed on purpose. One
 * table of labelled lines, marked as accepted or refused, feeds both a reading test and a round
 * trip through writing and reading again. Further tests cover nesting depth, the values kept in
 * the records, the written text, the fatal end on an unwritable record and the match of the
 * capability list.
 */
#include "whatsapp/connector_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "whatsapp/runtime_pins.hpp"

namespace vk::whatsapp {
namespace {

// Nothing is escaped or checked here: `payload` has to be a complete JSON value, and `id` and
// `type` go between quotation marks as they are. That is what lets the table pass `null`, an array
// or a raw non-ASCII byte.
std::string frame(std::string_view type, std::string_view payload, std::string_view id = "ev-1") {
  // The keys go out as v, id, type, payload, while the forwarded text has id, payload, type, v. A
  // line from here therefore never equals its forwarded form, and the tests do not compare the
  // two.
  return R"({"v":1,"id":")" + std::string(id) + R"(","type":")" + std::string(type) +
         R"(","payload":)" + std::string(payload) + "}";
}

// Written out as literals and not built from the pinned constants, so a changed pin makes the
// HELLO cases fail until this text is changed with it.
const std::string kHello =
    R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7",)"
    R"("browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync",)"
    R"("live_message_deltas","ordered_send","profile_erasure"]})";

// The pinned HELLO with one member replaced; `member` starts with its key.
std::string hello_with(std::string_view member) {
  // The same five members as in `kHello`, split up so that one can be exchanged. Both places have
  // to change together.
  const std::vector<std::string> members = {
      R"("protocolVersion":1)", R"("connectorVersion":"0.1.0")",
      R"("whatsappWebJsVersion":"1.34.7")", R"("browserVersion":"146.0.7680.31")",
      R"("capabilities":["qr_pairing","paged_sync","live_message_deltas","ordered_send",)"
      R"("profile_erasure"])"};
  // The key is cut with its quotation marks, so `"protocolVersion":2` gives `"protocolVersion"`.
  // The closing mark keeps a key from matching a longer one that starts the same way.
  const std::string key(member.substr(0, member.find(':')));
  std::string out;
  for (const std::string& m : members) {
    // `out` is empty only before the first member, which gets the opening brace; the later ones
    // get a comma.
    out += out.empty() ? "{" : ",";
    // The exchanged member keeps its place. A key that matches none of the five leaves the pinned
    // HELLO unchanged, and a case meant to be refused would then be accepted, so a misspelt key
    // shows up as a failing test.
    out += m.starts_with(key) ? std::string(member) : m;
  }
  return out + "}";
}

// A thread with the required keys alone. `extra` lands behind the last member and so has to bring
// its own leading comma, as in `,"archived":null`.
std::string thread(std::string_view extra = "") {
  return R"({"id":"t1","kind":"direct","displayName":"Ana","unreadCount":0,"lastMessageAt":null)" +
         std::string(extra) + "}";
}

// `extra` follows the same comma rule as in `thread`. Without it the message has no media, which
// is right for "text" and wrong for "image"; with `media()` as `extra` it is the other way round.
// The kind and the extra therefore have to be chosen together.
std::string message(std::string_view kind, std::string_view extra = "") {
  return R"({"id":"m1","threadId":"t1","senderId":"s1","direction":"inbound","kind":")" +
         std::string(kind) + R"(","body":"hi","sentAt":5,"delivery":"read","replyToId":null)" +
         std::string(extra) + "}";
}

// Starts with a comma because it is meant as the `extra` of `message`. The width is raw JSON text,
// so 0, `null` and 2^53 can all be tried while the other five keys stay valid.
std::string media(std::string_view width = "640") {
  return R"(,"media":{"mimeType":"image/png","fileName":"a.png","sizeBytes":10,"width":)" +
         std::string(width) + R"(,"height":480,"durationSeconds":null})";
}

// The estimate is raw text as well, since the cases need `null` and a number beyond the allowed
// range. `estimatedMessages` is always null here, so an accepted line also shows that a nullable
// key may hold null.
std::string sync(std::string_view estimated_threads = "5") {
  return R"({"completedThreads":10,"estimatedThreads":)" + std::string(estimated_threads) +
         R"(,"completedMessages":3,"estimatedMessages":null,"firstPageReady":true})";
}

// Five sent, five failed and five cancelled out of a total of 1 is deliberate: the reader checks
// each counter as an integer but does not weigh them against each other or the total. A consumer
// of these events cannot rely on such a relation.
std::string batch(std::string_view batch_id = "b-1", std::string_view extra = "") {
  return R"({"batchId":")" + std::string(batch_id) +
         R"(","state":"sending","total":1,"completed":5,"sent":5,"failed":5,"cancelled":5)" +
         std::string(extra) + "}";
}

// Neither `errorCode` nor `threadId` is in the base text, so an empty `extra` gives the shortest
// valid status, and a failed one needs no error code.
std::string send_status(std::string_view extra) {
  return R"({"clientRequestId":"req-1","status":"failed")" + std::string(extra) + "}";
}

// The label is what a failing case prints, since some of the lines are more than 65,000 bytes
// long.
struct FrameCase {
  std::string label;
  std::string line;
  bool accepted;
};

// Used by two tests, so an accepted case added here is also written and read back. A refused case
// should be wrong in one respect only; with two faults it would go on passing after the check it
// was meant for is gone.
std::vector<FrameCase> frame_cases() {
  // Puts raw JSON text in place of the count, so fractions, exponents, negative numbers and
  // strings can be tried.
  const auto unread = [](std::string_view value) {
    std::string t = thread();
    // 15 is the length of `"unreadCount":0`: 13 characters for the quoted key, one for the colon
    // and one for the digit. It has to change with the text in `thread`.
    return t.replace(t.find(R"("unreadCount":0)"), 15, R"("unreadCount":)" + std::string(value));
  };
  // Optional and nullable keys are opposites: `archived` may be absent but not null,
  // `estimatedThreads` may be null but not absent. A key given twice is refused in the envelope,
  // while in a payload the last value wins. Integers must be written as plain digits, so 1.0 and
  // 1e0 fail although they equal 1. Limits are tried on both sides: ids at 128 and 129 bytes, a QR
  // at 16,384 and 16,385, thread ids at 65,536 and 65,537, integers at 2^53-1 and 2^53.
  return {
      // Envelope.
      {"hello", frame("HELLO", kHello), true},
      {"fifth envelope key", R"({"v":1,"id":"e","type":"HELLO","payload":)" + kHello + R"(,"x":1})",
       false},
      {"fifth envelope key holding null",
       R"({"v":1,"id":"e","type":"HELLO","payload":)" + kHello + R"(,"x":null})", false},
      {"id given twice", R"({"v":1,"id":"e","type":"HELLO","id":"f","payload":)" + kHello + "}",
       false},
      {"envelope missing payload", R"({"v":1,"id":"e","type":"HELLO"})", false},
      {"envelope as array", R"([1,"e","HELLO",)" + kHello + "]", false},
      {"envelope not an object", "1", false},
      {"two values on one line", frame("HELLO", kHello) + " {}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + frame("HELLO", kHello), false},
      {"white space around", " \t" + frame("HELLO", kHello) + "\r ", true},
      {"v is 2", R"({"v":2,"id":"e","type":"HELLO","payload":)" + kHello + "}", false},
      {"v is 1.0", R"({"v":1.0,"id":"e","type":"HELLO","payload":)" + kHello + "}", false},
      {"v is \"1\"", R"({"v":"1","id":"e","type":"HELLO","payload":)" + kHello + "}", false},
      {"v is 1e0", R"({"v":1e0,"id":"e","type":"HELLO","payload":)" + kHello + "}", false},
      {"type in lower case", frame("hello", kHello), false},
      {"unknown type", frame("PING", "{}"), false},
      {"id of 1 byte", frame("HELLO", kHello, "a"), true},
      {"id of 128 bytes", frame("HELLO", kHello, std::string(128, '7')), true},
      {"id with every mark", frame("HELLO", kHello, "a-b.c:d_9"), true},
      {"empty id", frame("HELLO", kHello, ""), false},
      {"id of 129 bytes", frame("HELLO", kHello, std::string(129, '7')), false},
      {"id starting with a mark", frame("HELLO", kHello, "-ab"), false},
      {"id with a non-ASCII letter", frame("HELLO", kHello, "ab\xC3\xA9"), false},
      {"id not a string", R"({"v":1,"id":7,"type":"HELLO","payload":)" + kHello + "}", false},
      // Payload records in general.
      {"payload key given twice reads the last",
       frame("STATE_CHANGED", R"({"state":"ready","state":"pairing"})"), true},
      {"foreign payload key", frame("MESSAGE_REVOKED", R"({"id":"m","threadId":"t","x":1})"),
       false},
      {"foreign payload key holding null",
       frame("MESSAGE_REVOKED", R"({"id":"m","threadId":"t","x":null})"), false},
      {"payload null", frame("STATE_CHANGED", "null"), false},
      {"HELLO payload as array",
       frame("HELLO", R"([1,"0.1.0","1.34.7","146.0.7680.31",["qr_pairing","paged_sync",)"
                      R"("live_message_deltas","ordered_send","profile_erasure"]])"),
       false},
      {"SYNC_PROGRESS payload as array", frame("SYNC_PROGRESS", "[10,5,3,null,true]"), false},
      {"enumeration as single-key object", frame("STATE_CHANGED", R"({"state":{"ready":null}})"),
       false},
      // HELLO pins.
      {"capabilities permuted",
       frame("HELLO", hello_with(R"("capabilities":["paged_sync","qr_pairing",)"
                                 R"("live_message_deltas","ordered_send","profile_erasure"])")),
       false},
      {"a sixth capability",
       frame("HELLO", hello_with(R"("capabilities":["qr_pairing","paged_sync",)"
                                 R"("live_message_deltas","ordered_send","profile_erasure","x"])")),
       false},
      {"protocolVersion 2", frame("HELLO", hello_with(R"("protocolVersion":2)")), false},
      {"protocolVersion 1.0", frame("HELLO", hello_with(R"("protocolVersion":1.0)")), false},
      {"connectorVersion other", frame("HELLO", hello_with(R"("connectorVersion":"0.1.1")")),
       false},
      {"whatsappWebJsVersion other",
       frame("HELLO", hello_with(R"("whatsappWebJsVersion":"1.34.7 ")")), false},
      {"browserVersion other", frame("HELLO", hello_with(R"("browserVersion":"146.0.7680.3")")),
       false},
      {"HELLO missing capabilities",
       frame("HELLO", R"({"protocolVersion":1,"connectorVersion":"0.1.0",)"
                      R"("whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31"})"),
       false},
      // STATE_CHANGED and CONNECTOR_ERROR codes.
      {"state with reason",
       frame("STATE_CHANGED", R"({"state":"needs_relink","reasonCode":"VK-WA-LOCAL-RELINK"})"),
       true},
      {"reasonCode in lower case",
       frame("STATE_CHANGED", R"({"state":"failed","reasonCode":"vk-wa-local-relink"})"), false},
      {"reasonCode null", frame("STATE_CHANGED", R"({"state":"failed","reasonCode":null})"), false},
      {"state capitalised", frame("STATE_CHANGED", R"({"state":"Ready"})"), false},
      {"error with everything",
       frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","recoveryAction":")" +
                                    std::string(256, 'r') + R"(","fatal":true})"),
       true},
      {"error code unknown", frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-OTHER"})"), false},
      {"recoveryAction empty",
       frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","recoveryAction":""})"), false},
      {"recoveryAction of 257 bytes",
       frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","recoveryAction":")" +
                                    std::string(257, 'r') + R"("})"),
       false},
      {"fatal null", frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","fatal":null})"),
       false},
      {"fatal as 1", frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM","fatal":1})"),
       false},
      // QR_CHANGED limits.
      {"qr of 16,384 bytes",
       frame("QR_CHANGED", R"({"qr":")" + std::string(16384, 'q') + R"(","expiresAt":1})"), true},
      {"qr empty", frame("QR_CHANGED", R"({"qr":"","expiresAt":1})"), false},
      {"qr of 16,385 bytes",
       frame("QR_CHANGED", R"({"qr":")" + std::string(16385, 'q') + R"(","expiresAt":1})"), false},
      {"expiresAt 0", frame("QR_CHANGED", R"({"qr":"q","expiresAt":0})"), false},
      {"expiresAt 2^53-1", frame("QR_CHANGED", R"({"qr":"q","expiresAt":9007199254740991})"), true},
      {"expiresAt 2^53", frame("QR_CHANGED", R"({"qr":"q","expiresAt":9007199254740992})"), false},
      {"sequence null", frame("QR_CHANGED", R"({"qr":"q","expiresAt":1,"sequence":null})"), false},
      {"sequence 2^53",
       frame("QR_CHANGED", R"({"qr":"q","expiresAt":1,"sequence":9007199254740992})"), false},
      // Integers.
      {"unreadCount 2^53-1", frame("THREAD_UPSERTED", unread("9007199254740991")), true},
      {"unreadCount 2^53", frame("THREAD_UPSERTED", unread("9007199254740992")), false},
      {"unreadCount 2^64", frame("THREAD_UPSERTED", unread("18446744073709551616")), false},
      {"unreadCount 5.0", frame("THREAD_UPSERTED", unread("5.0")), false},
      {"unreadCount 1e0", frame("THREAD_UPSERTED", unread("1e0")), false},
      {"unreadCount -1", frame("THREAD_UPSERTED", unread("-1")), false},
      {"unreadCount \"5\"", frame("THREAD_UPSERTED", unread("\"5\"")), false},
      // Texts.
      {"displayName empty",
       frame("THREAD_UPSERTED", R"({"id":"t","kind":"group",)"
                                R"("displayName":"","unreadCount":1,)"
                                R"("lastMessageAt":3})"),
       true},
      {"thread id empty",
       frame("THREAD_UPSERTED", R"({"id":"","kind":"group",)"
                                R"("displayName":"a","unreadCount":1,)"
                                R"("lastMessageAt":3})"),
       false},
      {"thread id of 65,536 bytes",
       frame("THREAD_UPSERTED", R"({"id":")" + std::string(65536, 'i') +
                                    R"(","kind":"group","displayName":"a","unreadCount":1,)"
                                    R"("lastMessageAt":3})"),
       true},
      {"thread id of 65,537 bytes",
       frame("THREAD_UPSERTED", R"({"id":")" + std::string(65537, 'i') +
                                    R"(","kind":"group","displayName":"a","unreadCount":1,)"
                                    R"("lastMessageAt":3})"),
       false},
      {"archived absent", frame("THREAD_UPSERTED", thread()), true},
      {"archived null", frame("THREAD_UPSERTED", thread(R"(,"archived":null)")), false},
      {"lastMessageId empty", frame("THREAD_UPSERTED", thread(R"(,"lastMessageId":"")")), false},
      {"lastMessageAt missing",
       frame("THREAD_UPSERTED", R"({"id":"t","kind":"group","displayName":"a","unreadCount":1})"),
       false},
      {"thread kind unknown member",
       frame("THREAD_UPSERTED", R"({"id":"t","kind":"channel",)"
                                R"("displayName":"a",)"
                                R"("unreadCount":1,)"
                                R"("lastMessageAt":null})"),
       false},
      // Nullable keys.
      {"estimatedThreads null", frame("SYNC_PROGRESS", sync("null")), true},
      {"estimatedThreads missing",
       frame("SYNC_PROGRESS", R"({"completedThreads":10,"completedMessages":3,)"
                              R"("estimatedMessages":null,"firstPageReady":true})"),
       false},
      {"estimatedThreads 2^53", frame("SYNC_PROGRESS", sync("9007199254740992")), false},
      {"firstPageReady as string",
       frame("SYNC_PROGRESS", R"({"completedThreads":1,"estimatedThreads":1,)"
                              R"("completedMessages":1,"estimatedMessages":1,)"
                              R"("firstPageReady":"true"})"),
       false},
      {"replyToId missing",
       frame("MESSAGE_UPSERTED", R"({"id":"m1","threadId":"t1","senderId":"s1",)"
                                 R"("direction":"inbound","kind":"text","body":"hi",)"
                                 R"("sentAt":5,"delivery":"read"})"),
       false},
      {"replyToId empty",
       frame("MESSAGE_UPSERTED", R"({"id":"m1","threadId":"t1","senderId":"s1",)"
                                 R"("direction":"inbound","kind":"text","body":"hi",)"
                                 R"("sentAt":5,"delivery":"read","replyToId":""})"),
       false},
      // The media rule.
      {"text without media", frame("MESSAGE_UPSERTED", message("text")), true},
      {"empty body",
       frame("MESSAGE_UPSERTED", R"({"id":"m1","threadId":"t1","senderId":"s1",)"
                                 R"("direction":"outbound","kind":"text",)"
                                 R"("body":"","sentAt":null,"delivery":"sent",)"
                                 R"("replyToId":"m0"})"),
       true},
      {"image with media", frame("MESSAGE_UPSERTED", message("image", media())), true},
      {"image without media", frame("MESSAGE_UPSERTED", message("image")), false},
      {"text with media", frame("MESSAGE_UPSERTED", message("text", media())), false},
      {"revoked with media", frame("MESSAGE_UPSERTED", message("revoked", media())), false},
      {"media null", frame("MESSAGE_UPSERTED", message("image", R"(,"media":null)")), false},
      {"width 0", frame("MESSAGE_UPSERTED", message("video", media("0"))), false},
      {"width null", frame("MESSAGE_UPSERTED", message("video", media("null"))), true},
      {"width 2^53", frame("MESSAGE_UPSERTED", message("video", media("9007199254740992"))), false},
      {"sticker with six nulls",
       frame("MESSAGE_UPSERTED",
             message("sticker", R"(,"media":{"mimeType":null,"fileName":null,"sizeBytes":null,)"
                                R"("width":null,"height":null,"durationSeconds":null})")),
       true},
      {"media without durationSeconds",
       frame("MESSAGE_UPSERTED",
             message("audio", R"(,"media":{"mimeType":null,"fileName":null,"sizeBytes":null,)"
                              R"("width":null,"height":null})")),
       false},
      {"media with a seventh key",
       frame("MESSAGE_UPSERTED",
             message("audio", R"(,"media":{"mimeType":null,"fileName":null,"sizeBytes":null,)"
                              R"("width":null,"height":null,"durationSeconds":null,"x":null})")),
       false},
      {"media as array",
       frame("MESSAGE_UPSERTED", message("audio", R"(,"media":[null,null,null,null,null,null])")),
       false},
      {"media fileName empty",
       frame("MESSAGE_UPSERTED",
             message("document", R"(,"media":{"mimeType":null,"fileName":"","sizeBytes":null,)"
                                 R"("width":null,"height":null,"durationSeconds":null})")),
       false},
      {"kind capitalised", frame("MESSAGE_UPSERTED", message("Text")), false},
      {"kind in capitals", frame("MESSAGE_UPSERTED", message("TEXT")), false},
      // MESSAGE_REVOKED.
      {"revoked without time", frame("MESSAGE_REVOKED", R"({"id":"m","threadId":"t"})"), true},
      {"revokedAt null", frame("MESSAGE_REVOKED", R"({"id":"m","threadId":"t","revokedAt":null})"),
       false},
      // SEND_STATUS.
      {"send status with error code",
       frame("SEND_STATUS", send_status(R"(,"errorCode":"VK-WA-LOCAL-OFFLINE")")), true},
      {"send status error code in lower case",
       frame("SEND_STATUS", send_status(R"(,"errorCode":"vk-wa-local-offline")")), false},
      {"send status threadId null", frame("SEND_STATUS", send_status(R"(,"threadId":null)")),
       false},
      {"send status threadId absent", frame("SEND_STATUS", send_status("")), true},
      {"clientRequestId with marks",
       frame("SEND_STATUS", R"({"clientRequestId":"Z9-a.b:c_d","status":"sent"})"), true},
      {"clientRequestId starting with a hyphen",
       frame("SEND_STATUS", R"({"clientRequestId":"-a","status":"sent"})"), false},
      {"clientRequestId empty", frame("SEND_STATUS", R"({"clientRequestId":"","status":"sent"})"),
       false},
      {"clientRequestId of 129 bytes",
       frame("SEND_STATUS",
             R"({"clientRequestId":")" + std::string(129, 'c') + R"(","status":"sent"})"),
       false},
      // BATCH_PROGRESS.
      {"counters past the total", frame("BATCH_PROGRESS", batch()), true},
      {"batchId of 128 bytes", frame("BATCH_PROGRESS", batch(std::string(128, 'b'))), true},
      {"batchId starting with a colon", frame("BATCH_PROGRESS", batch(":b")), false},
      {"currentRecipientId null",
       frame("BATCH_PROGRESS", batch("b", R"(,"currentRecipientId":null)")), false},
      {"batch state unknown member",
       frame("BATCH_PROGRESS", R"({"batchId":"b","state":"running","total":1,"completed":0,)"
                               R"("sent":0,"failed":0,"cancelled":0})"),
       false},
  };
}

TEST(ConnectorEventRead, FrameTable) {
  for (const FrameCase& c : frame_cases()) {
    const auto event = read_connector_event(c.line);
    if (c.accepted) {
      EXPECT_TRUE(event.has_value()) << c.label;
    } else if (event.has_value()) {
      // A branch of its own, because `error()` must not be called on a result that holds a value.
      ADD_FAILURE() << "accepted: " << c.label;
    } else {
      // Whatever is wrong with the line, the caller gets the one protocol code and no further
      // detail; the label is what tells the cases apart.
      EXPECT_EQ(event.error(), kProtocol) << c.label;
    }
  }
}

TEST(ConnectorEventRead, EveryAcceptedEventReadsBackToTheSameBytes) {
  for (const FrameCase& c : frame_cases()) {
    // A refused line has no event to write.
    if (!c.accepted) continue;
    const auto event = read_connector_event(c.line);
    ASSERT_TRUE(event.has_value()) << c.label;
    // The original line is no yardstick, as it may hold blanks, another key order or a repeated
    // key. For example, `{"state":"ready","state":"pairing"}` is forwarded with
    // `"state":"pairing"` alone. So the first written text becomes the reference.
    const std::string text = forwarded_event_text(*event);
    const auto again = read_connector_event(text);
    ASSERT_TRUE(again.has_value()) << c.label << ": " << text;
    // Equal records show that writing lost nothing the reader keeps; equal texts, checked next,
    // show that a second pass changes nothing more.
    EXPECT_EQ(*again, *event) << c.label;
    EXPECT_EQ(forwarded_event_text(*again), text) << c.label;
  }
}

TEST(ConnectorEventRead, NestingCountsTheEnvelopeAsTheFirstLevel) {
  // The envelope is level 1, so a payload of n nested arrays reaches level n + 1.
  const auto nested = [](std::size_t arrays) {
    // With three arrays the payload is `[[[]]]`. It is well-formed JSON at any depth, so in the
    // envelope reader a refusal can come from the depth alone.
    return frame("HELLO", std::string(arrays, '[') + std::string(arrays, ']'));
  };
  // 126 arrays reach level 127, the deepest one accepted; one more reaches 128 and is refused. The
  // envelope reader is asked because it leaves the payload's shape unchecked, whereas the full
  // reader would turn down an array as a HELLO payload at any depth.
  EXPECT_TRUE(read_raw_event_envelope(nested(126)).has_value());
  const auto too_deep = read_raw_event_envelope(nested(127));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), kProtocol);
  EXPECT_FALSE(read_connector_event(nested(127)).has_value());
}

TEST(ConnectorEventRead, RecordsHoldTheValuesRead) {
  // The envelope keys come in reverse, with the payload ahead of the type that says how to read
  // it. The reader therefore cannot interpret the payload as it passes by and has to keep it until
  // the type is known.
  const auto state = read_connector_event(
      R"({"payload":{"state":"ready","state":"pairing"},"type":"STATE_CHANGED","id":"x:1","v":1})");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->id, "x:1");
  EXPECT_EQ(state->type(), ConnectorEventType::StateChanged);
  // Of the two states the later one, pairing, is kept, and the absent reason code is an empty
  // optional. `std::get` throws if the payload holds another record type, which fails the test as
  // well.
  EXPECT_EQ(std::get<StateChangedPayload>(state->payload),
            (StateChangedPayload{ConnectorState::Pairing, std::nullopt}));

  const auto msg = read_connector_event(frame("MESSAGE_UPSERTED", message("image", media())));
  ASSERT_TRUE(msg.has_value());
  // A reference into `msg`, valid as long as that result is.
  const auto& m = std::get<MessageUpsertedPayload>(msg->payload);
  EXPECT_EQ(m.kind, MessageKind::Image);
  EXPECT_EQ(m.sent_at, RequiredNullable<std::uint64_t>(5));
  // The line does contain `replyToId`, as null. For a key that has to be present, an empty value
  // in the record thus means null and never a missing key.
  EXPECT_FALSE(m.reply_to_id.has_value());
  // `media` is the other sort: an empty optional here would mean that the key was absent. It has
  // to be checked before the fields below are reached through it.
  ASSERT_TRUE(m.media.has_value());
  EXPECT_EQ(m.media->mime_type, RequiredNullable<std::string>("image/png"));
  EXPECT_EQ(m.media->width, RequiredNullable<std::uint64_t>(640));
  EXPECT_FALSE(m.media->duration_seconds.has_value());
}

// The event the page receives, written by hand for every type.
TEST(ConnectorEventWrite, ForwardedTextsByteForByte) {
  // `line` is what the connector sends, `forwarded` the exact text expected after reading and
  // writing it.
  struct Case {
    std::string line;
    std::string forwarded;
  };
  const std::vector<Case> cases = {
      {frame("HELLO", kHello, "h1"),
       R"({"id":"h1","payload":{"browserVersion":"146.0.7680.31","capabilities":["qr_pairing",)"
       R"("paged_sync","live_message_deltas","ordered_send","profile_erasure"],)"
       R"("connectorVersion":"0.1.0","protocolVersion":1,"whatsappWebJsVersion":"1.34.7"},)"
       R"("type":"HELLO","v":1})"},
      {frame("STATE_CHANGED", R"({"state":"connecting"})"),
       R"({"id":"ev-1","payload":{"state":"connecting"},"type":"STATE_CHANGED","v":1})"},
      {frame("STATE_CHANGED", R"({"state":"failed","reasonCode":"VK-WA-LOCAL-AUTH-REJECTED"})"),
       R"({"id":"ev-1","payload":{"reasonCode":"VK-WA-LOCAL-AUTH-REJECTED","state":"failed"},)"
       R"("type":"STATE_CHANGED","v":1})"},
      {frame("QR_CHANGED", R"({"sequence":3,"qr":"2@a\"b\\c\u00e9\n","expiresAt":1700000000000})"),
       R"({"id":"ev-1","payload":{"expiresAt":1700000000000,"qr":"2@a\"b\\c)"
       "\xC3\xA9"
       R"(\n","sequence":3},"type":"QR_CHANGED","v":1})"},
      {frame("QR_CHANGED", R"({"qr":"q","expiresAt":9})"),
       R"({"id":"ev-1","payload":{"expiresAt":9,"qr":"q"},"type":"QR_CHANGED","v":1})"},
      {frame("SYNC_PROGRESS", sync("null")),
       R"({"id":"ev-1","payload":{"completedMessages":3,"completedThreads":10,)"
       R"("estimatedMessages":null,"estimatedThreads":null,"firstPageReady":true},)"
       R"("type":"SYNC_PROGRESS","v":1})"},
      // Keys sent in reverse order come back in ascending order.
      {frame("THREAD_UPSERTED",
             R"({"unreadCount":2,"muted":false,"lastMessageId":"m9","lastMessageAt":7,)"
             R"("kind":"group","id":"t1","displayName":"","archived":true})"),
       R"({"id":"ev-1","payload":{"archived":true,"displayName":"","id":"t1","kind":"group",)"
       R"("lastMessageAt":7,"lastMessageId":"m9","muted":false,"unreadCount":2},)"
       R"("type":"THREAD_UPSERTED","v":1})"},
      {frame("THREAD_UPSERTED", thread()),
       R"({"id":"ev-1","payload":{"displayName":"Ana","id":"t1","kind":"direct",)"
       R"("lastMessageAt":null,"unreadCount":0},"type":"THREAD_UPSERTED","v":1})"},
      {frame("MESSAGE_UPSERTED", message("image", media())),
       R"({"id":"ev-1","payload":{"body":"hi","delivery":"read","direction":"inbound","id":"m1",)"
       R"("kind":"image","media":{"durationSeconds":null,"fileName":"a.png","height":480,)"
       R"("mimeType":"image/png","sizeBytes":10,"width":640},"replyToId":null,"senderId":"s1",)"
       R"("sentAt":5,"threadId":"t1"},"type":"MESSAGE_UPSERTED","v":1})"},
      {frame("MESSAGE_UPSERTED", R"({"id":"m1","threadId":"t1","senderId":"s1",)"
                                 R"("direction":"outbound","kind":"view_once","body":"",)"
                                 R"("sentAt":null,"delivery":"pending","replyToId":"m0"})"),
       R"({"id":"ev-1","payload":{"body":"","delivery":"pending","direction":"outbound",)"
       R"("id":"m1","kind":"view_once","replyToId":"m0","senderId":"s1","sentAt":null,)"
       R"("threadId":"t1"},"type":"MESSAGE_UPSERTED","v":1})"},
      {frame("MESSAGE_REVOKED", R"({"threadId":"t","revokedAt":4,"id":"m"})"),
       R"({"id":"ev-1","payload":{"id":"m","revokedAt":4,"threadId":"t"},)"
       R"("type":"MESSAGE_REVOKED","v":1})"},
      {frame("SEND_STATUS", R"({"status":"sent","threadId":"t","messageId":"m","at":8,)"
                            R"("clientRequestId":"r1","errorCode":"VK-WA-LOCAL-OFFLINE"})"),
       R"({"id":"ev-1","payload":{"at":8,"clientRequestId":"r1","errorCode":"VK-WA-LOCAL-OFFLINE",)"
       R"("messageId":"m","status":"sent","threadId":"t"},"type":"SEND_STATUS","v":1})"},
      {frame("SEND_STATUS", R"({"status":"queued","clientRequestId":"r1"})"),
       R"({"id":"ev-1","payload":{"clientRequestId":"r1","status":"queued"},)"
       R"("type":"SEND_STATUS","v":1})"},
      {frame("BATCH_PROGRESS", batch("b-1", R"(,"currentRecipientId":"p")")),
       R"({"id":"ev-1","payload":{"batchId":"b-1","cancelled":5,"completed":5,)"
       R"("currentRecipientId":"p","failed":5,"sent":5,"state":"sending","total":1},)"
       R"("type":"BATCH_PROGRESS","v":1})"},
      {frame("CONNECTOR_ERROR",
             R"({"fatal":false,"recoveryAction":"relink","code":"VK-WA-LOCAL-QR-EXPIRED"})"),
       R"({"id":"ev-1","payload":{"code":"VK-WA-LOCAL-QR-EXPIRED","fatal":false,)"
       R"("recoveryAction":"relink"},"type":"CONNECTOR_ERROR","v":1})"},
      {frame("CONNECTOR_ERROR", R"({"code":"VK-WA-LOCAL-UPSTREAM"})"),
       R"({"id":"ev-1","payload":{"code":"VK-WA-LOCAL-UPSTREAM"},"type":"CONNECTOR_ERROR","v":1})"},
  };
  for (const Case& c : cases) {
    const auto event = read_connector_event(c.line);
    // Stops before the dereference below, which is undefined for a refused line.
    ASSERT_TRUE(event.has_value()) << c.line;
    // Compared as whole strings and not as parsed JSON, so a changed key order or an added blank
    // fails.
    EXPECT_EQ(forwarded_event_text(*event), c.forwarded);
  }
}

TEST(ConnectorEventWrite, AppendsAfterWhatIsThere) {
  const auto event = read_connector_event(frame("STATE_CHANGED", R"({"state":"ready"})"));
  ASSERT_TRUE(event.has_value());
  // An open object, as a caller has it when it embeds the event in a larger text. The function
  // must neither clear what is there nor close the outer brace; the result below still lacks its
  // last one.
  std::string out = R"({"event":)";
  append_forwarded_event(out, *event);
  EXPECT_EQ(out,
            R"({"event":{"id":"ev-1","payload":{"state":"ready"},"type":"STATE_CHANGED","v":1})");
}

TEST(ConnectorEventWriteDeathTest, AnInvalidRecordIsAFatalFault) {
  // The cast makes a state that has no text to be written. Such a record cannot come from the
  // reader, which refuses unknown state names, so it has to be built by hand.
  const ConnectorEvent broken{1, "e", StateChangedPayload{static_cast<ConnectorState>(8), {}}};
  // The writer has no error result for this: the process ends with the message, and no
  // half-written event reaches a caller.
  EXPECT_DEATH((void)forwarded_event_text(broken), "validated WhatsApp event must serialize");
}

TEST(RuntimePins, CapabilitiesMatchOnlyTheFiveInOrder) {
  // A copy as strings, so that entries can be swapped and removed without touching the constants.
  std::vector<std::string> caps(kRequiredCapabilities.begin(), kRequiredCapabilities.end());
  EXPECT_TRUE(capabilities_match(caps));
  // The same five entries with the last two exchanged, so a comparison that ignores order would
  // fail the next check.
  std::swap(caps[3], caps[4]);
  EXPECT_FALSE(capabilities_match(caps));
  // Puts the order right again, so that the next refusal can come only from the missing fifth
  // entry. A comparison that stopped at the end of the shorter list would accept those four, and
  // the empty list after them.
  std::swap(caps[3], caps[4]);
  caps.pop_back();
  EXPECT_FALSE(capabilities_match(caps));
  EXPECT_FALSE(capabilities_match({}));
}

}  // namespace
}  // namespace vk::whatsapp
