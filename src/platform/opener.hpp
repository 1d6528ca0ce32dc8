#pragma once
// Opening a URL, a folder or a file with the desktop's default handler (the
// browser, the file manager, the application for that kind of file; for a
// program or an installer package, running it). Nothing here goes through a
// shell: the target is handed to the handler as one argument, as it is.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk::platform {

// The handler could not be started; `error` is an errno value (EINVAL for a
// target that cannot be passed safely: empty, holding a NUL, or a URL that
// would read as an option), or a system error number where none fits.
// `reason` says it in words where the number alone would not (empty
// otherwise).
struct OpenFailure {
  int error = 0;
  std::string reason = {};
};

// The failure in words: its reason, else the system's text for its number.
[[nodiscard]] std::string describe(const OpenFailure& failure);

// `file` made absolute, once it is known to name an existing regular file
// (links followed) that can be handed over as it is. Refused with EINVAL
// ("the path is empty or holds a NUL"), the system's error for a path that
// cannot be examined (ENOENT when nothing is there), EISDIR for a folder and
// EINVAL ("not a regular file") for anything else. Thread-safe.
[[nodiscard]] Expected<std::filesystem::path, OpenFailure> openable_file(
    const std::filesystem::path& file);

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler for `url` and returns once it has started, without
  // waiting for it to finish. Thread-safe.
  [[nodiscard]] virtual Expected<void, OpenFailure> open_url(std::string_view url) = 0;
  // The same for a folder; a relative path is made absolute first.
  [[nodiscard]] virtual Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) = 0;
  // The same for a file, which must be an existing regular file (see
  // `openable_file`, whose refusals it answers before anything starts). The
  // path is made absolute and handed over as a path: never read as a URL,
  // never split or interpreted by a shell. An opener that waits for the
  // handler (see DesktopOpener) ends that wait once `stop` is requested, as
  // its bound would.
  [[nodiscard]] virtual Expected<void, OpenFailure> open_file(const std::filesystem::path& file,
                                                              const std::stop_token& stop = {}) = 0;
};

#ifdef _WIN32
// Hands the target to ShellExecuteExW as the file to open, never inside a
// command line, and returns once the handler has started. A URL must begin
// with a scheme of two or more letters other than "file" (a path or a file
// URL would be run, were it a program); a folder must be an existing folder.
// Both are refused with EINVAL (ENOTDIR, ENOENT for folders) before anything
// starts. A file is handed over by its absolute UTF-16 path with the "open"
// verb (a program or an installer is run), started in its own folder.
class DesktopOpener final : public Opener {
 public:
  DesktopOpener() = default;

  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override;
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override;
  [[nodiscard]] Expected<void, OpenFailure> open_file(const std::filesystem::path& file,
                                                      const std::stop_token& stop = {}) override;
};
#else
// Starts `command` (by default xdg-open, looked up on PATH) with the target as
// its last argument, through posix_spawnp: a new session, default signal
// handling, standard input, output and error on /dev/null (our own output may
// be a protocol channel), the environment inherited. Children are reaped in
// the background as they end, so none is left a zombie; one still running
// when the opener is destroyed is left to run on its own. Folders and files
// are handed over by their absolute path.
//
// `open_file` also waits, at most `file_wait`, for the command to end (xdg-open
// ends once the handler has started): a status other than 0 is a failure with
// the reason "<program> ended with status N" (or "... was ended by signal N");
// a command still running at the bound, or when `stop` is requested, is taken
// as started. It blocks the calling thread for that long.
class DesktopOpener final : public Opener {
 public:
  // `command` is the program and any leading arguments, never empty.
  explicit DesktopOpener(std::vector<std::string> command = {"xdg-open"},
                         std::chrono::milliseconds file_wait = std::chrono::seconds(30));
  ~DesktopOpener() override;
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override;
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override;
  [[nodiscard]] Expected<void, OpenFailure> open_file(const std::filesystem::path& file,
                                                      const std::stop_token& stop = {}) override;

 private:
  class Reaper;
  // Waits for the command's end (up to `file_wait_`, or until `stop`) only
  // when `wait_for_exit`.
  Expected<void, OpenFailure> start(const std::string& target, bool wait_for_exit,
                                    const std::stop_token& stop = {});

  const std::vector<std::string> command_;
  const std::chrono::milliseconds file_wait_;
  std::unique_ptr<Reaper> reaper_;
};
#endif

// Which operation a recorded target was given to.
enum class OpenKind { url, folder, file };

struct OpenRecord {
  OpenKind kind = OpenKind::url;
  std::string target;
  bool operator==(const OpenRecord&) const = default;
};

// Opens nothing; remembers every target it was given, in order (folders and
// files as their absolute path text), and answers `failure` when one is set.
// A file is first checked as `open_file` promises; one refused there is not
// recorded.
class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] Expected<void, OpenFailure> open_url(std::string_view url) override
      VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<void, OpenFailure> open_folder(
      const std::filesystem::path& folder) override VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<void, OpenFailure> open_file(const std::filesystem::path& file,
                                                      const std::stop_token& stop = {}) override
      VK_EXCLUDES(mutex_);

  void fail_with(std::optional<OpenFailure> failure) VK_EXCLUDES(mutex_);
  // The targets, whatever they were given to.
  [[nodiscard]] std::vector<std::string> opened() const VK_EXCLUDES(mutex_);
  // The targets with the operation each was given to.
  [[nodiscard]] std::vector<OpenRecord> records() const VK_EXCLUDES(mutex_);

 private:
  Expected<void, OpenFailure> record(OpenKind kind, std::string target) VK_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::vector<OpenRecord> opened_ VK_GUARDED_BY(mutex_);
  std::optional<OpenFailure> failure_ VK_GUARDED_BY(mutex_);
};

}  // namespace vk::platform
