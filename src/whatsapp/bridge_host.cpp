#include "whatsapp/bridge_host.hpp"

#include <time.h>

#include <system_error>

#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp {

std::uint64_t system_unix_time_ms() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return kMaxSafeInteger;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  if (seconds > kMaxSafeInteger / 1000) return kMaxSafeInteger;
  const std::uint64_t ms = seconds * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  return ms > kMaxSafeInteger ? kMaxSafeInteger : ms;
}

std::optional<std::filesystem::path> program_beside_executable(std::string_view name) {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return executable.parent_path() / name;
}

}  // namespace vk::whatsapp
