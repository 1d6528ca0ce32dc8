#pragma once
// The owned handle of an open pipe end or process: a descriptor on Linux
// (UniqueFd), a Windows handle on Windows. The Windows one keeps windows.h out
// of the headers that name it.
#ifdef _WIN32
#include <utility>
#else
#include "platform/unique_fd.hpp"
#endif

namespace vk::platform {

#ifdef _WIN32
// A Windows HANDLE, closed exactly once by its one owner. Move-only. Null and
// INVALID_HANDLE_VALUE both mean none.
class OsHandle {
 public:
  OsHandle() noexcept = default;
  explicit OsHandle(void* handle) noexcept : handle_(handle) {}
  OsHandle(OsHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OsHandle& operator=(OsHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle() { reset(); }

  [[nodiscard]] void* get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept;
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] void* release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr) noexcept;

 private:
  void* handle_ = nullptr;
};
#else
using OsHandle = UniqueFd;
#endif

}  // namespace vk::platform
