// Opening URLs and folders on Windows through the shell's own association.
#include "platform/opener.hpp"

#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {
namespace {

// A scheme as URLs spell it: a letter, then letters, digits, "+", "-" or
// ".", then ":". One letter would be a drive.
bool has_openable_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  const auto scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  std::string lower;
  for (const char c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    lower += static_cast<char>(std::tolower(u));
  }
  return lower != "file";
}

// The shell may hand the work to extensions that need COM on this thread.
class ComForThisCall {
 public:
  ComForThisCall()
      : initialised_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~ComForThisCall() {
    if (initialised_) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;

 private:
  bool initialised_;
};

Expected<void, OpenFailure> shell_open(const std::wstring& target, const wchar_t* as_class) {
  const ComForThisCall com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  if (as_class != nullptr) {
    info.fMask |= SEE_MASK_CLASSNAME;
    info.lpClass = as_class;
  }
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return unexpected(OpenFailure{windows::last_error().value()});
  return {};
}

}  // namespace

Expected<void, OpenFailure> DesktopOpener::open_url(std::string_view url) {
  if (!has_openable_scheme(url)) return unexpected(OpenFailure{EINVAL});
  const auto wide = windows::widen(url);
  if (!wide) return unexpected(OpenFailure{EINVAL});
  return shell_open(*wide, nullptr);
}

Expected<void, OpenFailure> DesktopOpener::open_folder(const std::filesystem::path& folder) {
  const auto& text = folder.native();
  if (text.empty() || text.find(L'\0') != std::wstring::npos) {
    return unexpected(OpenFailure{EINVAL});
  }
  std::error_code error;
  const auto absolute = std::filesystem::absolute(folder, error);
  if (error) return unexpected(OpenFailure{error.value()});
  const DWORD attributes = GetFileAttributesW(absolute.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return unexpected(OpenFailure{windows::last_error().value()});
  }
  // A file in its place would be opened, or run.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return unexpected(OpenFailure{ENOTDIR});
  return shell_open(absolute.native(), L"folder");
}

}  // namespace vk::platform
