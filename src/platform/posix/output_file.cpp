/*
 * Creates an output file, writes whole buffers to its descriptor, and finishes by flushing to disk
 * and closing, with each failed system call reported as an errno code.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vk::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Expected<void, std::error_code> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(handle_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // A write may take only part of the buffer: after 4096 of 10000 bytes, the next pass offers
    // the remaining 5904.
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, std::error_code> OutputFile::sync_and_close() {
  const bool synced = ::fsync(handle_.get()) == 0;
  // Saved before the close, which could overwrite errno. The descriptor is closed even after a
  // failed sync, and the sync error is the one reported.
  const std::error_code sync_error = synced ? std::error_code() : last_error();
  if (::close(handle_.release()) != 0 && synced) return unexpected(last_error());
  if (!synced) return unexpected(sync_error);
  return {};
}

Expected<OutputFile, std::error_code> create_output_file(const std::filesystem::path& path,
                                                         FileCreation creation) {
  const int flags = creation == FileCreation::Exclusive
                        ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                        : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return unexpected(last_error());
  return OutputFile(std::move(fd));
}

}  // namespace vk::platform
