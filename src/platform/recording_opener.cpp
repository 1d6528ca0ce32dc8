/*
 * Keeps a list of what it was asked to open, in call order, and launches nothing itself. The three
 * open calls work out a target text and pass it to record, which answers with success or the
 * failure set beforehand. One mutex guards the list and that failure.
 */
#include <utility>

#include "platform/opener.hpp"

namespace vk::platform {

Expected<void, OpenFailure> RecordingOpener::open_url(std::string_view url) {
  return record(OpenKind::url, std::string(url));
}

Expected<void, OpenFailure> RecordingOpener::open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(folder, error);
  return record(OpenKind::folder, error ? folder.string() : absolute.string());
}

Expected<void, OpenFailure> RecordingOpener::open_file(const std::filesystem::path& file,
                                                       const std::stop_token& /*stop*/) {
  auto absolute = openable_file(file);
  // A file that openable_file rejects returns its error without being recorded.
  if (!absolute) return unexpected(std::move(absolute.error()));
  return record(OpenKind::file, absolute->string());
}

Expected<void, OpenFailure> RecordingOpener::record(OpenKind kind, std::string target) {
  MutexLock lock(mutex_);
  opened_.push_back(OpenRecord{kind, std::move(target)});
  // Checked after the push, so a request answered with the set failure is still listed. The
  // failure stays in force until fail_with replaces it or clears it with nullopt.
  if (failure_) return unexpected(*failure_);
  return {};
}

void RecordingOpener::fail_with(std::optional<OpenFailure> failure) {
  MutexLock lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<std::string> RecordingOpener::opened() const {
  MutexLock lock(mutex_);
  std::vector<std::string> targets;
  targets.reserve(opened_.size());
  for (const OpenRecord& record : opened_) targets.push_back(record.target);
  return targets;
}

std::vector<OpenRecord> RecordingOpener::records() const {
  MutexLock lock(mutex_);
  return opened_;
}

}  // namespace vk::platform
