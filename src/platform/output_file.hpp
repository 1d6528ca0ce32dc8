#pragma once
// A file written piece by piece and put on the disk before it is closed, for
// content that arrives in chunks (a download); write_file_synced
// (file_system.hpp) writes content held whole.
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "common/expected.hpp"
#include "platform/file_system.hpp"
#include "platform/os_handle.hpp"

namespace vk::platform {

// A file open for writing, closed when dropped (without the flush of
// sync_and_close). Move-only; one owner; not for use by two threads at once.
class OutputFile {
 public:
  explicit OutputFile(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  // Writes all of `bytes` at the end of what was written before; a write
  // interrupted by a signal is retried. The system's error otherwise.
  [[nodiscard]] Expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);

  // Has the system put the file on the disk (fsync; FlushFileBuffers), then
  // closes it. The system's error of the flush or the close; the file is
  // closed either way and takes no more writes.
  [[nodiscard]] Expected<void, std::error_code> sync_and_close();

 private:
  OsHandle handle_;
};

// Makes the file at `path` as `creation` says (file_system.hpp), open for
// writing only, with the default permissions (0644 before the umask on
// Linux). The system's error of the open.
[[nodiscard]] Expected<OutputFile, std::error_code> create_output_file(
    const std::filesystem::path& path, FileCreation creation);

}  // namespace vk::platform
