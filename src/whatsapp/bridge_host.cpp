#include "whatsapp/bridge_host.hpp"

#include <chrono>
#include <string>

#include "platform/file_system.hpp"
#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp {

std::uint64_t system_unix_time_ms() noexcept {
  // The system clock counts from the Unix epoch (C++20).
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return kMaxSafeInteger;
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return ms > kMaxSafeInteger ? kMaxSafeInteger : ms;
}

std::optional<std::filesystem::path> program_beside_executable(std::string_view name) {
  auto executable = platform::executable_path();
  if (!executable) return std::nullopt;
  // The names are ASCII, which every narrow encoding keeps.
  return executable->parent_path() / platform::program_file_name(name);
}

}  // namespace vk::whatsapp
