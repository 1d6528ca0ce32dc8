#include "platform/windows/system_error.hpp"

#include <cerrno>

namespace vk::platform::windows {

// The errno equivalents go under the C run-time's own category: mingw-w64's
// system category reads its values as Windows errors (13, EACCES, would be
// ERROR_INVALID_DATA there), so std::errc comparisons would fail.
std::error_code system_error(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:  // a working folder that is not there
      return {ENOENT, std::generic_category()};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {EEXIST, std::generic_category()};
    case ERROR_ACCESS_DENIED:
      return {EACCES, std::generic_category()};
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return {ENOEXEC, std::generic_category()};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {ENOMEM, std::generic_category()};
    case ERROR_INVALID_PARAMETER:
      return {EINVAL, std::generic_category()};
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

bool names_nothing(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

}  // namespace vk::platform::windows
