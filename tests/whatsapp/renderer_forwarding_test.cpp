// The checks a command from the page passes before it may reach the
// connector: a table of refusals, the commands that pass, and the size limit,
// which counts the compact text the bridge writes.
#include <gtest/gtest.h>

#include <string>

#include "json/compact.hpp"
#include "json/reader.hpp"
#include "whatsapp/connector_writer.hpp"
#include "whatsapp/renderer_forwarding.hpp"

namespace vk::whatsapp {
namespace {

// The failure recorded here does not end the test; the default Value lets the remaining rows run.
json::Value parse(const std::string& text) {
  auto value = json::read_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Pastes the pieces together without escaping. `payload`, `id` and `v` are JSON text, so an id
// brings its own quotes, while `type` is a bare word quoted here.
std::string command(const std::string& type, const std::string& payload,
                    const std::string& id = R"("r-1")", const std::string& v = "1") {
  return R"({"v":)" + v + R"(,"id":)" + id + R"(,"type":")" + type + R"(","payload":)" + payload +
         "}";
}

TEST(RendererForwardingChecks, RefusesEverythingButTheFourCommandsInTheirShape) {
  // Several rows sit one step past a bound: an id of 129 characters, a limit of 0 or 101, a body
  // of 65,537 bytes. Others have a sound shape but a type outside the four, and `refresh` shows
  // that capitals count.
  const std::string refused[] = {
      command("REFRESH", "{}", R"("r-1")", "2"),
      command("REFRESH", "{}", "\"" + std::string(129, 'a') + "\""),
      command("REFRESH", "{}", R"("_x")"),
      command("REFRESH", "{}", R"("a b")"),
      command("REFRESH", "null"),
      command("REFRESH", "[]"),
      command("REFRESH", R"({"extra":1})"),
      command("GET_MESSAGES", R"({"threadId":"t","limit":0})"),
      command("GET_MESSAGES", R"({"threadId":"t","limit":101})"),
      command("GET_MESSAGES", R"({"threadId":"t","limit":null})"),
      command("GET_MESSAGES", R"({"threadId":""})"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":""})"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":"b","replyToId":""})"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":"b","replyToId":null})"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":")" + std::string(65'537, 'b') + "\"}"),
      command("SHUTDOWN", "{}"),
      command("BEGIN_PAIRING", "{}"),
      command("START", "{}"),
      command("DISCONNECT_AND_ERASE", "{}"),
      command("START_BATCH", "{}"),
      command("CANCEL_BATCH", "{}"),
      command("refresh", "{}"),
      R"({"v":1,"id":"r-1","type":"REFRESH","payload":{},"extra":0})",
      R"({"v":1,"id":"r-1","type":"REFRESH"})",
      R"({"v":1.0,"id":"r-1","type":"REFRESH","payload":{}})",
      R"(["REFRESH"])",
      R"("REFRESH")",
      "null",
  };
  for (const std::string& text : refused) {
    // Some rows are longer than 65,000 bytes, so a failure names only the first 120.
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_EQ(check_renderer_command(parse(text)), unexpected(BridgeError(kProtocol)));
  }
}

TEST(RendererForwardingChecks, TheFourCommandsPassWithTheirId) {
  // The near side of the same bounds: limits of 1 and 100, a body of 65,536 bytes and an id of 128
  // characters pass.
  const std::string passed[] = {
      command("REFRESH", "{}"),
      command("LIST_THREADS", "{}"),
      command("GET_MESSAGES", R"({"threadId":"t"})"),
      command("GET_MESSAGES", R"({"threadId":"t","limit":1})"),
      command("GET_MESSAGES", R"({"limit":100,"threadId":"t"})"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":")" + std::string(65'536, 'b') + "\"}"),
      command("SEND_MESSAGE", R"({"threadId":"t","body":"b","replyToId":"m"})"),
      command("REFRESH", "{}", "\"" + std::string(128, 'a') + "\""),
  };
  for (const std::string& text : passed) {
    SCOPED_TRACE(text.substr(0, 120));
    const auto id = check_renderer_command(parse(text));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, parse(text)["id"].get<std::string>());
  }
}

// Control characters are written as six bytes each, so a command whose texts
// all keep within their limits can still write more than 1 MiB: the size
// that counts is that of the compact text the bridge writes.
TEST(RendererForwardingChecks, TheSizeLimitCountsTheCompactTextWritten) {
  // Builds a command whose compact text has exactly `total` bytes. Thread and body take 65,536 × 6
  // = 393,216 bytes each, and `replyToId` fills up the rest.
  const auto of_size = [](std::size_t total) {
    json::Value value = parse(
        R"({"id":"r","payload":{"body":"","replyToId":"","threadId":""},"type":"SEND_MESSAGE","v":1})");
    const std::string controls(65'536, '\x01');
    value["payload"]["threadId"] = controls;
    value["payload"]["body"] = controls;
    // `total` must not be below the size reached so far, 786,521 bytes, or the unsigned
    // subtraction wraps around.
    const std::size_t left = total - json::compact_json_size(value).value();
    // Six-byte characters alone reach only every sixth size, so up to five plain letters make up
    // the remainder. For a total of 1,048,576 bytes, 262,055 are left: 43,675 control characters
    // and 5 letters.
    const std::size_t plain = left % 6;
    value["payload"]["replyToId"] =
        std::string((left - plain) / 6, '\x01') + std::string(plain, 'a');
    // Guards the arithmetic above: a builder off by one byte would make both checks below
    // meaningless.
    EXPECT_EQ(json::compact_json_size(value).value(), total);
    return value;
  };
  // The limit itself still passes and one byte more is refused. `replyToId` stays far shorter than
  // the other two texts, so the total size alone decides.
  const json::Value at_limit = of_size(kMaxConnectorLineJsonBytes);
  const auto id = check_renderer_command(at_limit);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "r");
  EXPECT_EQ(check_renderer_command(of_size(kMaxConnectorLineJsonBytes + 1)),
            unexpected(BridgeError(kProtocol)));
}

}  // namespace
}  // namespace vk::whatsapp
