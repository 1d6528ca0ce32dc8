// Opening URLs, folders and files on Windows through the shell's own association.
#include "platform/opener.hpp"

#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/winsock.hpp"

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

// The shell's failure: an errno value where one fits, else the Windows
// error with the system's text for it (a declined elevation, a file type
// without a handler).
OpenFailure shell_failure() {
  const DWORD raw = GetLastError();
  const std::error_code error = windows::system_error(raw);
  if (error.category() == std::generic_category()) return OpenFailure{error.value()};
  return OpenFailure{error.value(), windows::describe_error(raw)};
}

// `target` is the file to open, never a command line: nothing in it is split
// or expanded. `folder`, when given, is where a started program begins.
Expected<void, OpenFailure> shell_open(const std::wstring& target, const wchar_t* as_class,
                                       const wchar_t* folder = nullptr) {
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
  info.lpDirectory = folder;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return unexpected(shell_failure());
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

// ShellExecuteExW returns once the program has started: nothing to stop.
Expected<void, OpenFailure> DesktopOpener::open_file(const std::filesystem::path& file,
                                                     const std::stop_token& /*stop*/) {
  // Absolute and checked to be a file, so the shell takes the path as it is:
  // no search along PATH, no URL, no folder opened in a file manager instead.
  auto absolute = openable_file(file);
  if (!absolute) return unexpected(std::move(absolute.error()));
  const std::wstring folder = absolute->parent_path().native();
  return shell_open(absolute->native(), nullptr, folder.c_str());
}

}  // namespace vk::platform
