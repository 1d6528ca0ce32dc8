// The launch request as it travels between starts, the same on every
// platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/single_instance.hpp"

namespace vk::platform {
namespace {

TEST(LaunchRequestCoding, RoundTripsAndRefusesAnythingElse) {
  // The length of 8 keeps the NUL and the "x" behind it. The 300-character argument needs more
  // than one byte for its length, and the empty one must not vanish.
  const LaunchRequest request{.working_folder = std::string("/home/\0x", 8),
                              .arguments = {"", "a b", std::string(300, 'z')}};
  const auto bytes = encode_launch_request(request);
  EXPECT_EQ(decode_launch_request(bytes), request);
  EXPECT_EQ(decode_launch_request(encode_launch_request({})), LaunchRequest{});

  // Alters one byte of a valid encoding. Byte 8, used below, is the low byte of the first text's
  // length, after 4 bytes of magic and 4 of count.
  auto changed = [&bytes](std::size_t at, std::uint8_t value) {
    auto copy = bytes;
    copy[at] = value;
    return copy;
  };
  // Builds a well-formed request of empty texts: the magic, the count with its low byte first,
  // then a four-byte zero length for each text. A count of 1 gives 12 bytes.
  auto with_count = [](std::uint32_t count) {
    std::vector<std::uint8_t> out = {'V',
                                     'K',
                                     'L',
                                     '1',
                                     static_cast<std::uint8_t>(count),
                                     static_cast<std::uint8_t>(count >> 8),
                                     static_cast<std::uint8_t>(count >> 16),
                                     static_cast<std::uint8_t>(count >> 24)};
    for (std::uint32_t i = 0; i < count; ++i) out.insert(out.end(), 4, 0);
    return out;
  };
  auto trailing = bytes;
  trailing.push_back(0);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bad = {
      {"empty", {}},
      {"magic only", {'V', 'K', 'L', '1'}},
      {"other magic", changed(3, '2')},
      {"cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"trailing byte", trailing},
      {"length past the end", changed(8, 0xFF)},
      {"no texts", with_count(0)},
      {"too many texts", with_count(kMaxLaunchArguments + 2)},
      {"too large", std::vector<std::uint8_t>(kMaxLaunchRequestSize + 1, 0)},
  };
  // The count includes the working folder, so the argument limit plus one is still valid, while
  // plus two is refused in the table above.
  EXPECT_TRUE(decode_launch_request(with_count(kMaxLaunchArguments + 1)));
  // What the encoder makes of more than fits always decodes.
  const LaunchRequest huge{.working_folder = std::string(kMaxLaunchRequestSize, 'w'),
                           .arguments = std::vector<std::string>(kMaxLaunchArguments + 1, "x")};
  const auto cut = decode_launch_request(encode_launch_request(huge));
  ASSERT_TRUE(cut);
  // A folder that cannot fit is replaced by an empty one, not shortened to a different path;
  // surplus arguments are dropped.
  EXPECT_EQ(cut->working_folder, "");
  EXPECT_EQ(cut->arguments.size(), kMaxLaunchArguments);
  for (const auto& [name, input] : bad) {
    EXPECT_FALSE(decode_launch_request(input)) << name;
  }
}

TEST(LaunchRequestLength, TellsWhereARequestEndsOnceItCan) {
  const auto whole = encode_launch_request({"C:\\folder", {"one", "", "three"}});
  // Tries each proper prefix, the empty one included. A length reported early must already be the
  // final one, since a reader would stop there.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto length =
        detail::launch_request_length(std::span<const std::uint8_t>(whole.data(), size));
    // Either more is needed, or the length is already known to be the whole.
    if (length) {
      EXPECT_EQ(*length, whole.size()) << size;
    }
  }
  EXPECT_EQ(detail::launch_request_length(whole), whole.size());
  // A length beyond the limit is known to be too long from its header.
  std::vector<std::uint8_t> huge = {'V', 'K', 'L', '1', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
  // One text of length 0x7fffffff is announced, so 12 bytes are enough to see the excess.
  // value_or(0) makes "not known yet" fail the comparison.
  EXPECT_GT(detail::launch_request_length(huge).value_or(0), kMaxLaunchRequestSize);
}

}  // namespace
}  // namespace vk::platform
