/*
 * Works out per-user folders from the environment, with fixed locations under the home folder as
 * defaults. An XDG variable counts only when it holds an absolute path; otherwise the lookup moves
 * on. Documents and downloads come from the user-dirs file, which is read again on each such call.
 * An error is returned only when a home folder is needed and $HOME gives none; nothing here checks
 * that a folder exists or creates it.
 */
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

// An entry of the user-dirs file (`key` is "XDG_DOCUMENTS_DIR=\"", ...), if it
// names a folder. The file holds shell-style lines:
// XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& home,
                                                     std::string_view key) {
  std::filesystem::path config =
      absolute_env("XDG_CONFIG_HOME").value_or(home / ".config") / "user-dirs.dirs";
  std::ifstream file(config);
  if (!file) return std::nullopt;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) != 0) continue;
    // The key ends with the opening quote, so a line cut off right after it also ends in a quote.
    // The length test rejects that line and keeps the subtraction below from wrapping around.
    if (line.size() < key.size() + 1 || line.back() != '"') return std::nullopt;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    std::filesystem::path path;
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      // The leading slash is dropped because joining an absolute path would replace home: with
      // home /home/a, "/Documents" becomes "Documents" and gives /home/a/Documents.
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
  // Checked before the home folder, so an absolute $XDG_DATA_HOME is enough even when $HOME is
  // unset.
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  auto home = home_dir();
  if (!home) return unexpected(std::move(home.error()));
  return *home / ".local" / "share";
}

Expected<std::filesystem::path, std::string> documents_folder() {
  auto home = home_dir();
  if (!home) return unexpected(std::move(home.error()));
  if (auto documents = user_dirs_entry(*home, "XDG_DOCUMENTS_DIR=\"")) return *documents;
  return *home / "Documents";
}

Expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  if (folder == UserFolder::Data) return roaming_app_data_folder();
  if (folder == UserFolder::Config) {
    if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config;
  }
  if (folder == UserFolder::Cache) {
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache;
  }
  // Config and Cache get here only when their variable gave no absolute path, so $HOME is not
  // required before this point.
  auto home = home_dir();
  if (!home) return unexpected(std::move(home.error()));
  switch (folder) {
    case UserFolder::Config:
      return *home / ".config";
    case UserFolder::Cache:
      return *home / ".cache";
    case UserFolder::Download:
      if (auto download = user_dirs_entry(*home, "XDG_DOWNLOAD_DIR=\"")) return *download;
      return *home / "Downloads";
    case UserFolder::Home:
    case UserFolder::Data:
      break;
  }
  return *home;
}

}  // namespace vk::platform
