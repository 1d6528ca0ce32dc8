#pragma once
// The messages between the program and vk-job-keeper on their control socket
// (SOCK_SEQPACKET, one message per send, no terminator). The keeper sends
// "started <pid>" or "failed <errno>" once, then "leader exited <code>" and
// "empty"; the program sends "kill". Shared by both sides so the texts exist
// once. Header-only: the keeper links nothing of ours.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vk::platform::keeper {

inline constexpr std::string_view kStarted = "started ";
inline constexpr std::string_view kFailed = "failed ";
inline constexpr std::string_view kLeaderExited = "leader exited ";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kKill = "kill";

// No message is longer; a longer one is a protocol error.
inline constexpr std::size_t kMaxMessageBytes = 32;

// The control socket's descriptor number in the keeper.
inline constexpr int kControlFd = 3;

enum class MessageKind { Started, Failed, LeaderExited, Empty };

struct Message {
  MessageKind kind;
  // The pid, the errno or the leader's exit code; 0 for Empty.
  std::uint32_t value = 0;
};

// Reads one keeper message, strictly: the exact prefix, then a decimal number
// without sign or leading zeros of at most 2^31 - 1. Anything else is absent.
[[nodiscard]] inline std::optional<Message> parse_message(std::string_view text) {
  if (text == kEmpty) return Message{MessageKind::Empty, 0};
  struct Prefix {
    std::string_view text;
    MessageKind kind;
  };
  constexpr Prefix prefixes[] = {{kStarted, MessageKind::Started},
                                 {kFailed, MessageKind::Failed},
                                 {kLeaderExited, MessageKind::LeaderExited}};
  for (const Prefix& prefix : prefixes) {
    if (text.substr(0, prefix.text.size()) != prefix.text) continue;
    const std::string_view digits = text.substr(prefix.text.size());
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0x7fffffffu) {
      return std::nullopt;
    }
    return Message{prefix.kind, value};
  }
  return std::nullopt;
}

}  // namespace vk::platform::keeper
