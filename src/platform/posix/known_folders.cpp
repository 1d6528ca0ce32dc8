#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

namespace vk::platform {
namespace {

// An environment variable's value when it is set to an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Expected<std::filesystem::path, std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  return unexpected(std::string("the home folder is unknown ($HOME is not an absolute path)"));
}

// XDG_DOCUMENTS_DIR from the user-dirs file, if it names a folder. The file
// holds shell-style lines: XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<std::filesystem::path> user_dirs_documents(const std::filesystem::path& home) {
  std::filesystem::path config =
      absolute_env("XDG_CONFIG_HOME").value_or(home / ".config") / "user-dirs.dirs";
  std::ifstream file(config);
  if (!file) return std::nullopt;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(kKey, 0) != 0) continue;
    if (line.size() < kKey.size() + 1 || line.back() != '"') return std::nullopt;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    std::filesystem::path path;
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      path = rest.empty() ? home : home / rest.substr(1);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      return std::nullopt;
    }
    // "$HOME/" alone means the feature is disabled.
    if (path == home) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  auto home = home_dir();
  if (!home) return unexpected(std::move(home.error()));
  return *home / ".local" / "share";
}

Expected<std::filesystem::path, std::string> documents_folder() {
  auto home = home_dir();
  if (!home) return unexpected(std::move(home.error()));
  if (auto documents = user_dirs_documents(*home)) return *documents;
  return *home / "Documents";
}

}  // namespace vk::platform
