// Fuzz entry: a launch request as a later start sends it to the primary.
// Property: bytes that decode are exactly the encoding of the decoded request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto request = vk::platform::decode_launch_request(bytes);
  if (!request) return 0;
  VK_FUZZ_CHECK(request->arguments.size() <= vk::platform::kMaxLaunchArguments);
  const auto encoded = vk::platform::encode_launch_request(*request);
  VK_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
  return 0;
}
