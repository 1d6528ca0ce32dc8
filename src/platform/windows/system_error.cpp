#include "platform/windows/system_error.hpp"

#include <cerrno>

namespace vk::platform::windows {

std::error_code system_error(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:  // a working folder that is not there
      return {ENOENT, std::system_category()};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      // The C run-time's own category: the system category of mingw-w64
      // reads its values as Windows errors, where 17 is another one.
      return {EEXIST, std::generic_category()};
    case ERROR_ACCESS_DENIED:
      return {EACCES, std::system_category()};
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return {ENOEXEC, std::system_category()};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {ENOMEM, std::system_category()};
    case ERROR_INVALID_PARAMETER:
      return {EINVAL, std::system_category()};
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

}  // namespace vk::platform::windows
