/*
 * Decides which handle values count as open, and closes the old handle when another replaces it.
 */
#include "platform/os_handle.hpp"

#include <windows.h>

namespace vk::platform {

bool OsHandle::valid() const noexcept {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void OsHandle::reset(void* handle) noexcept {
  if (valid()) CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace vk::platform
