// Fuzz entry: a message from vk-job-keeper on its control socket.
// Property: a message that reads is exactly the text its kind and number are
// written as (no sign, no leading zero, nothing around it), within the
// message size limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/job_keeper/keeper_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keeper = vk::platform::keeper;
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto message = keeper::parse_message(text);
  if (!message) return 0;
  std::string written;
  switch (message->kind) {
    case keeper::MessageKind::Empty:
      VK_FUZZ_CHECK(message->value == 0);
      written = keeper::kEmpty;
      break;
    case keeper::MessageKind::Started:
      written = std::string(keeper::kStarted) + std::to_string(message->value);
      break;
    case keeper::MessageKind::Failed:
      written = std::string(keeper::kFailed) + std::to_string(message->value);
      break;
    case keeper::MessageKind::LeaderExited:
      written = std::string(keeper::kLeaderExited) + std::to_string(message->value);
      break;
  }
  VK_FUZZ_CHECK(written == text);
  VK_FUZZ_CHECK(message->value <= 0x7fffffffu);
  VK_FUZZ_CHECK(text.size() <= keeper::kMaxMessageBytes);
  return 0;
}
