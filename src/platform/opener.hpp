#pragma once
// Opening a URL or a folder with the desktop's default handler (the browser,
// the file manager). Nothing here goes through a shell: the target is handed
// to the handler as one argument, as it is.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk::platform {

// The handler could not be started; `error` is an errno value (EINVAL for a
// target that cannot be passed safely: empty, holding a NUL, or a URL that
// would read as an option).
struct OpenFailure {
  int error = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler for `url` and returns once it has started, without
  // waiting for it to finish. Thread-safe.
  [[nodiscard]] virtual Expected<void, OpenFailure> open_url(std::string_view url) = 0;
  // The same for a folder; a relative path is made absolute first.
  [[nodiscard]] virtual Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) = 0;
};

#ifdef _WIN32
// Hands the target to ShellExecuteExW as the file to open, never inside a
// command line, and returns once the handler has started. A URL must begin
// with a scheme of two or more letters other than "file" (a path or a file
// URL would be run, were it a program); a folder must be an existing folder.
// Both are refused with EINVAL (ENOTDIR, ENOENT for folders) before anything
// starts.
class DesktopOpener final : public Opener {
 public:
  DesktopOpener() = default;

  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override;
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override;
};
#else
// Starts `command` (by default xdg-open, looked up on PATH) with the target as
// its last argument, through posix_spawnp: a new session, default signal
// handling, standard input, output and error on /dev/null (our own output may
// be a protocol channel), the environment inherited. Children are reaped in
// the background as they end, so none is left a zombie; one still running
// when the opener is destroyed is left to run on its own.
class DesktopOpener final : public Opener {
 public:
  // `command` is the program and any leading arguments, never empty.
  explicit DesktopOpener(std::vector<std::string> command = {"xdg-open"});
  ~DesktopOpener() override;
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override;
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override;

 private:
  class Reaper;
  Expected<void, OpenFailure> start(const std::string& target);

  const std::vector<std::string> command_;
  std::unique_ptr<Reaper> reaper_;
};
#endif

// Opens nothing; remembers every target it was given, in order (folders as
// their absolute path text), and answers `failure` when one is set.
class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override
      VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override VK_EXCLUDES(mutex_);

  void fail_with(std::optional<OpenFailure> failure) VK_EXCLUDES(mutex_);
  [[nodiscard]] std::vector<std::string> opened() const VK_EXCLUDES(mutex_);

 private:
  Expected<void, OpenFailure> record(std::string target) VK_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::vector<std::string> opened_ VK_GUARDED_BY(mutex_);
  std::optional<OpenFailure> failure_ VK_GUARDED_BY(mutex_);
};

}  // namespace vk::platform
