#include "platform/known_folders.hpp"

#include <windows.h>
// shlobj.h and knownfolders.h need the types of windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

namespace vk::platform {
namespace {

struct TaskMemoryFree {
  void operator()(wchar_t* text) const noexcept { CoTaskMemFree(text); }
};

Expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id,
                                                          std::string_view what) {
  wchar_t* raw = nullptr;
  // The path is returned even for a folder that does not exist yet: the
  // program makes its own folders inside it as it needs them.
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  const std::unique_ptr<wchar_t, TaskMemoryFree> path(raw);
  if (FAILED(result) || path == nullptr || path.get()[0] == L'\0')
    return unexpected("the " + std::string(what) + " folder is unknown");
  return std::filesystem::path(path.get());
}

}  // namespace

Expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  return known_folder(FOLDERID_RoamingAppData, "roaming application-data");
}

Expected<std::filesystem::path, std::string> documents_folder() {
  return known_folder(FOLDERID_Documents, "documents");
}

Expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  switch (folder) {
    case UserFolder::Home:
      return known_folder(FOLDERID_Profile, "profile");
    case UserFolder::Cache:
      return known_folder(FOLDERID_LocalAppData, "local application-data");
    case UserFolder::Download:
      return known_folder(FOLDERID_Downloads, "downloads");
    case UserFolder::Config:
    case UserFolder::Data:
      break;
  }
  return known_folder(FOLDERID_RoamingAppData, "roaming application-data");
}

}  // namespace vk::platform
