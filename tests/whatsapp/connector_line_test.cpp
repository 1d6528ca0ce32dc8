// The line encoding shared by every command written to the connector.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

#include "bridge_fixture.hpp"
#include "json/value.hpp"
#include "whatsapp/connector_writer.hpp"

namespace vk::whatsapp {
namespace {

// The same value gives the same bytes whatever order its keys came in, because each object's keys
// are sorted and spaces between tokens dropped.
TEST(EncodeConnectorLine, CompactTextInByteOrderThenOneLineFeed) {
  EXPECT_EQ(encode_native_command_line("native_3_1", "START"),
            std::string(R"({"id":"native_3_1","payload":{},"type":"START","v":1})"
                        "\n"));
  // Keys are out of order at both levels and the array has a space, so a plain copy of the input
  // could not match.
  auto value = json::Value::parse(
      R"({"v":1,"type":"GET_MESSAGES","id":"r1","payload":{"b":[1, 2.5],"a":null}})");
  EXPECT_EQ(
      encode_connector_line(value),
      std::string(R"({"id":"r1","payload":{"a":null,"b":[1,2.5]},"type":"GET_MESSAGES","v":1})"
                  "\n"));
}

TEST(EncodeConnectorLine, TakesAtMostOneMebibyteOfText) {
  // A JSON string's text is its bytes and two quotation marks.
  const auto text_of = [](std::size_t bytes) { return json::Value(std::string(bytes - 2, 'a')); };
  // The limit counts the text without its line feed: 1,048,574 letters and two quotation marks
  // fill it, and the line feed makes 1,048,577.
  const auto largest = encode_connector_line(text_of(kMaxConnectorLineJsonBytes));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 1'048'577U);
  EXPECT_EQ(largest->back(), '\n');
  EXPECT_EQ(encode_connector_line(text_of(kMaxConnectorLineJsonBytes + 1)),
            testing::refusal(kProtocol));
  // JSON has no form for infinity, so the value is refused, not written.
  EXPECT_EQ(encode_connector_line(json::Value(std::numeric_limits<double>::infinity())),
            testing::refusal(kProtocol));
}

}  // namespace
}  // namespace vk::whatsapp
