// The file-system helpers that std::filesystem serves alike on every system;
// the rest are in file_system.cpp and windows/file_system.cpp.
#include "platform/file_system.hpp"

namespace vk::platform {

Expected<void, std::error_code> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return unexpected(error);
  return {};
}

Expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  if (error) return unexpected(error);
  std::vector<std::filesystem::path> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return unexpected(error);
    entries.push_back(it->path());
  }
  if (error) return unexpected(error);
  return entries;
}

}  // namespace vk::platform
