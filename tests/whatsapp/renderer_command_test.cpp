/*
 * Pins down which JSON the readers of page commands take as a record: first the envelope with its
 * four keys, then the three payload shapes. A table row's text goes through `parse` into one
 * reader, and the outcome is compared with the row's flag; a refusal must also carry kProtocol.
 * The tables look only at whether a text is read, so accepted records are compared field by field
 * after them.
 */
#include "whatsapp/renderer_command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace vk::whatsapp {
namespace {

// Text that is not JSON is recorded as a failure and gives a default Value, so a typo in a row
// meant to be refused cannot pass for a refusal.
json::Value parse(const std::string& text) {
  auto value = json::read_json(text);
  if (!value) ADD_FAILURE() << "test JSON does not read: " << text;
  return value ? std::move(*value) : json::Value();
}

// Holds only for the error kProtocol. On a mismatch the message tells the two ways apart: "was
// read" for an accepted value, or else the error that came instead.
template <class T>
::testing::AssertionResult refused(const Expected<T, BridgeError>& result) {
  if (result.has_value()) return ::testing::AssertionFailure() << "was read";
  if (result.error() != kProtocol) return ::testing::AssertionFailure() << result.error();
  return ::testing::AssertionSuccess();
}

TEST(RendererCommandRecords, EnvelopeTable) {
  struct Case {
    std::string command;
    bool accepted;
  };
  // The four keys must be present with no fifth beside them, and `v` must be written as an
  // unsigned integer: 18446744073709551615, the largest 64-bit value, is read, while 1.0, -1 and
  // "1" are not. The payload may be of another kind than an object, as the rows with null and [1]
  // show.
  const std::vector<Case> cases = {
      {R"({"v":1,"id":"c1","type":"REFRESH","payload":{}})", true},
      // Which versions and types are allowed is the forwarding command's to judge.
      {R"({"v":0,"id":"","type":"START","payload":null})", true},
      {R"({"v":18446744073709551615,"id":"c1","type":"REFRESH","payload":[1]})", true},
      {R"({"v":1,"id":"c1","type":"REFRESH","payload":{},"x":null})", false},
      {R"({"v":1,"id":"c1","type":"REFRESH"})", false},
      {R"({"v":1,"id":"c1","payload":{}})", false},
      {R"({"v":1.0,"id":"c1","type":"REFRESH","payload":{}})", false},
      {R"({"v":-1,"id":"c1","type":"REFRESH","payload":{}})", false},
      {R"({"v":"1","id":"c1","type":"REFRESH","payload":{}})", false},
      {R"({"v":1,"id":7,"type":"REFRESH","payload":{}})", false},
      {R"({"v":1,"id":"c1","type":null,"payload":{}})", false},
      {R"([1,"c1","REFRESH",{}])", false},
      {R"("REFRESH")", false},
  };
  for (const Case& c : cases) {
    const auto envelope = read_renderer_command_envelope(parse(c.command));
    if (c.accepted) {
      EXPECT_TRUE(envelope.has_value()) << c.command;
    } else {
      EXPECT_TRUE(refused(envelope)) << c.command;
    }
  }
  // The payload {"a":1} would not do for GET_MESSAGES, yet the envelope is read: the payload's
  // shape is left to the payload readers tested below.
  const json::Value command = parse(R"({"v":1,"id":"c1","type":"GET_MESSAGES","payload":{"a":1}})");
  const auto envelope = read_renderer_command_envelope(command);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->v, 1u);
  EXPECT_EQ(envelope->id, "c1");
  EXPECT_EQ(envelope->type, "GET_MESSAGES");
  EXPECT_EQ(envelope->payload, parse(R"({"a":1})"));
  // The command itself is left as it was, to be forwarded.
  EXPECT_EQ(command["type"], "GET_MESSAGES");
}

TEST(RendererCommandRecords, PayloadTable) {
  using Reader = std::function<bool(const json::Value&)>;
  // The three readers give different result types. Wrapping them to give a bool lets one table
  // hold them; the error code is checked inside the wrapper because the bool no longer carries it.
  const Reader empty = [](const json::Value& p) {
    auto r = read_empty_payload(p);
    EXPECT_TRUE(r.has_value() || r.error() == kProtocol);
    return r.has_value();
  };
  const Reader get = [](const json::Value& p) {
    auto r = read_get_messages_payload(p);
    EXPECT_TRUE(r.has_value() || r.error() == kProtocol);
    return r.has_value();
  };
  const Reader send = [](const json::Value& p) {
    auto r = read_send_message_payload(p);
    EXPECT_TRUE(r.has_value() || r.error() == kProtocol);
    return r.has_value();
  };
  struct Case {
    std::string label;
    const Reader* reader;
    std::string payload;
    bool accepted;
  };
  // An optional key may be left out but not be null: a missing `limit` is read, `"limit":null` is
  // refused, and `replyToId` behaves alike. An empty body is still read here.
  const std::vector<Case> cases = {
      {"empty object", &empty, "{}", true},
      {"empty with a key", &empty, R"({"a":1})", false},
      {"empty with a null key", &empty, R"({"a":null})", false},
      {"empty as null", &empty, "null", false},
      {"empty as array", &empty, "[]", false},
      {"messages with limit", &get, R"({"threadId":"t","limit":20})", true},
      {"messages without limit", &get, R"({"threadId":"t"})", true},
      {"limit 20.0", &get, R"({"threadId":"t","limit":20.0})", false},
      {"limit -1", &get, R"({"threadId":"t","limit":-1})", false},
      {"limit \"20\"", &get, R"({"threadId":"t","limit":"20"})", false},
      {"limit null", &get, R"({"threadId":"t","limit":null})", false},
      {"messages without thread", &get, R"({"limit":20})", false},
      {"messages with a foreign key", &get, R"({"threadId":"t","before":"m"})", false},
      {"send thread and body", &send, R"({"threadId":"t","body":"hi"})", true},
      {"send with reply", &send, R"({"threadId":"t","body":"","replyToId":"m"})", true},
      {"send with a further key", &send, R"({"threadId":"t","body":"hi","media":null})", false},
      {"send reply null", &send, R"({"threadId":"t","body":"hi","replyToId":null})", false},
      {"send without body", &send, R"({"threadId":"t"})", false},
      {"send body not text", &send, R"({"threadId":"t","body":1})", false},
      {"send as array", &send, R"(["t","hi"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*c.reader)(parse(c.payload)), c.accepted) << c.label;
  }

  // The keys stand in the opposite order to the struct's fields, so a reader that went by position
  // would fail.
  const auto messages = read_get_messages_payload(parse(R"({"limit":20,"threadId":"t"})"));
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ(*messages, (GetMessagesPayload{"t", 20}));
  const auto sent = read_send_message_payload(parse(R"({"threadId":"t","body":"hi"})"));
  ASSERT_TRUE(sent.has_value());
  // A `replyToId` that was left out reads as nullopt, not as an empty text.
  EXPECT_EQ(*sent, (SendMessagePayload{"t", "hi", std::nullopt}));
}

}  // namespace
}  // namespace vk::whatsapp
