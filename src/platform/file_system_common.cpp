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

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                         std::size_t limit, FinalLink links) {
  auto opened = open_regular_file(path, links);
  if (!opened) return unexpected(opened.error());
  const auto too_large = [] { return unexpected(std::make_error_code(std::errc::file_too_large)); };
  if (opened->size > limit) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(opened->size));
  // A file that grew past the limit since it was opened is told by the
  // first chunk that would overflow it.
  std::uint8_t buffer[16384];
  bool over = false;
  auto read = read_to_end(opened->file, buffer, [&](std::span<const std::uint8_t> chunk) {
    if (chunk.size() > limit - text.size()) {
      over = true;
      return false;
    }
    text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  });
  if (!read) return unexpected(read.error());
  if (over) return too_large();
  return text;
}

}  // namespace vk::platform
