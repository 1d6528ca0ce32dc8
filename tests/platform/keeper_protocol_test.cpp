/*
 * Runs parse_message over a table of literal texts and checks whether a message came back and, if
 * so, its kind and number. A row whose kind is nullopt is a text the parser must refuse outright.
 * Accepted texts match a fixed wording to the last character.
 */
#include "platform/job_keeper/keeper_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vk::platform::keeper {
namespace {

TEST(KeeperProtocol, ReadsOnlyTheExactMessages) {
  struct Case {
    std::string text;
    std::optional<MessageKind> kind;
    std::uint32_t value;
  };
  // 2147483647, the largest signed 32-bit value, is accepted and one more is refused, although a
  // uint32_t could hold it. Signs, leading zeros and extra spaces are refused too, so a number has
  // a single spelling.
  const Case cases[] = {
      {"started 4242", MessageKind::Started, 4242},
      {"failed 2", MessageKind::Failed, 2},
      {"leader exited 0", MessageKind::LeaderExited, 0},
      {"leader exited 137", MessageKind::LeaderExited, 137},
      {"started 2147483647", MessageKind::Started, 2147483647},
      {"empty", MessageKind::Empty, 0},
      {"started 2147483648", std::nullopt, 0},
      {"started 99999999999", std::nullopt, 0},
      {"started ", std::nullopt, 0},
      {"started 012", std::nullopt, 0},
      {"started +12", std::nullopt, 0},
      {"started -1", std::nullopt, 0},
      {"started 12 ", std::nullopt, 0},
      {"started  12", std::nullopt, 0},
      {"leader exited 1x", std::nullopt, 0},
      {"Empty", std::nullopt, 0},
      {"empty ", std::nullopt, 0},
      {"kill", std::nullopt, 0},
      {"", std::nullopt, 0},
      {std::string("empty\0", 6), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = parse_message(c.text);
    ASSERT_EQ(message.has_value(), c.kind.has_value());
    // The assertion above ends the test on a mismatch, so past this line both optionals hold a
    // value and can be dereferenced.
    if (!message) continue;
    EXPECT_EQ(message->kind, *c.kind);
    EXPECT_EQ(message->value, c.value);
  }
}

}  // namespace
}  // namespace vk::platform::keeper
