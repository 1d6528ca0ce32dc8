#include "whatsapp/bridge_host.hpp"

#include <time.h>

#include <string>

#include "platform/file_system.hpp"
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
  auto executable = platform::executable_path();
  if (!executable) return std::nullopt;
  // The names are ASCII, which every narrow encoding keeps.
  return executable->parent_path() / platform::program_file_name(name);
}

}  // namespace vk::whatsapp
