/*
 * Creates a file for writing, sends it whole buffers, then flushes and closes it.
 * create_output_file gives the open handle to an OutputFile; write_all may follow repeatedly, and
 * sync_and_close comes last, as it gives the handle up.
 */
#include "platform/output_file.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/windows/system_error.hpp"

namespace vk::platform {

Expected<void, std::error_code> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // WriteFile takes a 32-bit count: 5 GiB goes as 4 GiB - 1 byte, then 1 GiB + 1.
    const auto size = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size() - written, std::numeric_limits<DWORD>::max()));
    DWORD took = 0;
    if (!WriteFile(handle_.get(), bytes.data() + written, size, &took, nullptr)) {
      return unexpected(windows::last_error());
    }
    written += took;
  }
  return {};
}

Expected<void, std::error_code> OutputFile::sync_and_close() {
  const bool flushed = FlushFileBuffers(handle_.get()) != 0;
  // Saved before CloseHandle can replace the thread's last error; a flush failure outranks a close
  // failure.
  const std::error_code flush_error = flushed ? std::error_code() : windows::last_error();
  if (!CloseHandle(handle_.release()) && flushed) return unexpected(windows::last_error());
  if (!flushed) return unexpected(flush_error);
  return {};
}

Expected<OutputFile, std::error_code> create_output_file(const std::filesystem::path& path,
                                                         FileCreation creation) {
  // CREATE_NEW fails on any entry, a link included, without following it.
  const DWORD disposition = creation == FileCreation::Exclusive ? CREATE_NEW : CREATE_ALWAYS;
  // Share mode 0: nobody else can open the file meanwhile.
  OsHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return unexpected(windows::last_error());
  return OutputFile(std::move(file));
}

}  // namespace vk::platform
