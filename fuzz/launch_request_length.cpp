// Fuzz entry: the framing of a launch request, as the Windows primary reads
// one from its pipe: how many bytes the request it is receiving takes.
// Properties: a complete request is framed at exactly its length; bytes that
// cannot be framed yet do not decode; once a prefix of the bytes is framed,
// every longer prefix is framed the same (a request's length never changes
// as more of it arrives); the length stays within the size limit, plus one
// for a request that can only be too long; and the bytes framed, once all
// there and behind the right magic, decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_check.hpp"
#include "platform/single_instance.hpp"

namespace {

using vk::platform::detail::launch_request_length;

constexpr std::size_t kHeader = 8;  // the magic and the number of texts

bool magic_matches(std::span<const std::uint8_t> bytes) {
  constexpr std::uint8_t kMagic[] = {'V', 'K', 'L', '1'};
  return bytes.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin());
}

// The number of texts announced is one a request can have.
bool count_in_range(std::span<const std::uint8_t> bytes) {
  const std::uint32_t count =
      static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
      static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  return count != 0 && count <= vk::platform::kMaxLaunchArguments + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto whole = launch_request_length(bytes);
  const bool decodes = vk::platform::decode_launch_request(bytes).has_value();
  if (decodes) VK_FUZZ_CHECK(whole.has_value() && *whole == size);
  if (!whole) VK_FUZZ_CHECK(!decodes);
  if (size < kHeader) {
    VK_FUZZ_CHECK(!whole);
    return 0;
  }
  // A header that announces no request is answered at once, as all of the
  // bytes at hand: the decoder refuses them.
  if (!count_in_range(bytes)) {
    VK_FUZZ_CHECK(whole && *whole == size && !decodes);
    return 0;
  }
  if (whole) {
    VK_FUZZ_CHECK(*whole <= vk::platform::kMaxLaunchRequestSize + 1);
    if (*whole <= size && *whole <= vk::platform::kMaxLaunchRequestSize && magic_matches(bytes)) {
      VK_FUZZ_CHECK(vk::platform::decode_launch_request(bytes.first(*whole)).has_value());
    }
  }
  // The prefixes, every one for short inputs and about a thousand of the
  // longer ones.
  const std::size_t step = std::max<std::size_t>(1, size / 1024);
  std::optional<std::size_t> framed;
  for (std::size_t length = kHeader; length <= size; length += step) {
    const auto answer = launch_request_length(bytes.first(length));
    if (framed) VK_FUZZ_CHECK(answer == framed);
    if (answer) framed = answer;
  }
  if (framed) VK_FUZZ_CHECK(whole == framed);
  return 0;
}
