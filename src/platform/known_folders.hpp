#pragma once
// The user's folders the program keeps its files in, as the system names
// them. Each call looks them up afresh (nothing is cached); thread-safe.
// Errors are descriptions for the message of the caller's failure.
#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace vk::platform {

// The per-user, roaming application-data folder (the program's own folder is
// made inside it): FOLDERID_RoamingAppData on Windows; $XDG_DATA_HOME, else
// ~/.local/share on Linux.
[[nodiscard]] Expected<std::filesystem::path, std::string> roaming_app_data_folder();

// The user's documents folder: FOLDERID_Documents on Windows; on Linux the
// XDG user-dirs file's XDG_DOCUMENTS_DIR, else ~/Documents.
[[nodiscard]] Expected<std::filesystem::path, std::string> documents_folder();

// The user's base folders a page may ask for by name.
enum class UserFolder {
  Home,      // FOLDERID_Profile; $HOME
  Config,    // FOLDERID_RoamingAppData; $XDG_CONFIG_HOME, else ~/.config
  Cache,     // FOLDERID_LocalAppData; $XDG_CACHE_HOME, else ~/.cache
  Data,      // FOLDERID_RoamingAppData; $XDG_DATA_HOME, else ~/.local/share
  Download,  // FOLDERID_Downloads; the user-dirs file's XDG_DOWNLOAD_DIR, else ~/Downloads
};

[[nodiscard]] Expected<std::filesystem::path, std::string> user_folder(UserFolder folder);

}  // namespace vk::platform
