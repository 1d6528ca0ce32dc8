#include <utility>

#include "platform/opener.hpp"

namespace vk::platform {

Expected<void, OpenFailure> RecordingOpener::open_url(std::string_view url) {
  return record(std::string(url));
}

Expected<void, OpenFailure> RecordingOpener::open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(folder, error);
  return record(error ? folder.string() : absolute.string());
}

Expected<void, OpenFailure> RecordingOpener::record(std::string target) {
  MutexLock lock(mutex_);
  opened_.push_back(std::move(target));
  if (failure_) return unexpected(*failure_);
  return {};
}

void RecordingOpener::fail_with(std::optional<OpenFailure> failure) {
  MutexLock lock(mutex_);
  failure_ = failure;
}

std::vector<std::string> RecordingOpener::opened() const {
  MutexLock lock(mutex_);
  return opened_;
}

}  // namespace vk::platform
