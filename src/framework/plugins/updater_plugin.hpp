#pragma once
// The framework's updater plugin "updater": the program learns of, fetches,
// verifies and installs a newer version of itself from a signed manifest.
//
// Settings (the plugin's configuration entry): {"endpoints": [https URL, ...],
// "pubkey": the standard Base64 of a minisign public-key file}. A malformed
// entry fails the build; without an entry every command is refused with
// "the updater is not configured".
//
// Commands (reached only when the access layer grants them; answers are JSON):
//   check {} -> null when the feed offers nothing newer than this program,
//     else {"version", "currentVersion", "notes", "pubDate", "url"}. The
//     endpoints are tried in order; the next one only when one fails (network,
//     status, certificate, size, time, unreadable manifest). When every one
//     fails: "no update endpoint answered: " and each endpoint's failure. The
//     update found is remembered for `download`, unless a check asked later
//     has already succeeded: then that one's finding stays, and is the
//     answer.
//   download {channel?: integer >= 0} -> {"version", "size"}: fetches the
//     package of the last `check` into a private folder and verifies it: its
//     signature, the file name its signed comment names (exactly the
//     `package_name` of the announced version, the name it is then kept
//     under), and `check_package`. A package that fails is deleted and the
//     call refused with "the update package was refused: {why}". With a channel,
//     progress goes to the calling window as the event
//     "updater://download-progress" with {"channel", "event": "Started" |
//     "Progress" | "Finished", "data"} (Started: {"contentLength": n|null},
//     Progress: {"chunkLength", "downloaded"}, at each 1 % of an announced
//     length, each MiB otherwise, and at least once a second while bytes
//     arrive).
//   install {} -> null: verifies the package again (and that its version is
//     newer than this program), hands it to the installer, then ends the
//     program through its exit sequence (code 0). When the installer cannot
//     be started the package is deleted and the program keeps running.
//   download_and_install {channel?} -> null: both.
// One download or install at a time; another is refused while one runs ("an
// update is already being downloaded" / "... being installed"), and after a
// hand-over.
//
// A download is installed only while the latest `check` names its very
// update: a `check` that finds no update, or another one, forgets a kept
// download and calls off one under way (its `download` answers "the update is
// no longer offered: check again"), so `install` then has no package.
//
// Download folders: "vk-update-" and a random part, under `download_parent`,
// holding the updater's marker file. A package is the installer's from the
// moment the opener is asked to start it; the exit ends a wait for that start
// and keeps the package. The clean-up removes this run's folder unless its
// package was handed over. Each `check` sweeps the folders of earlier runs
// (handed-over packages, partial downloads of runs that ended abruptly) whose
// marker is a day old: only this user's folders that only this user may
// enter, only with the marker as this user's regular file, never through a
// link.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/app.hpp"
#include "framework/plugins/update_transport.hpp"
#include "platform/opener.hpp"

namespace vk::framework {

// Whether `candidate` (the manifest's version) is newer than the running
// program; an error when it is not a version. Any thread.
using VersionIsNewer = std::function<Expected<bool, std::string>(std::string_view candidate)>;
// Hands a verified package to the system's installer and returns once that
// has started; a wait for the start ends once `stop` is requested (the
// program's exit), the installer then taken as started. The error is a
// sentence. Any thread.
using InstallPackage = std::function<Expected<void, std::string>(
    const std::filesystem::path& package, const std::stop_token& stop)>;
// The file name the release steps give the package of `version` for this
// platform; an error (a sentence) when that version can have none. Pure.
using PackageName = std::function<Expected<std::string, std::string>(std::string_view version)>;
// Checks a package whose signature has verified against the announced
// version from its own contents (a Debian package's control `Version`). The
// error is a sentence; a check that cannot be made is an error. Blocking;
// any thread.
using CheckPackage = std::function<Expected<void, std::string>(const std::filesystem::path& package,
                                                               std::string_view version)>;

// Hands the package file to `opener` as a file to open, which starts the
// desktop's handler for that kind of file (its installer; on Windows the
// installer program itself). The error is "the installer could not be
// started: " and the opener's reason.
[[nodiscard]] InstallPackage install_through_opener(std::shared_ptr<platform::Opener> opener);

struct UpdaterOptions {
  std::string current_version;
  VersionIsNewer is_newer;
  InstallPackage install;
  // Required: without it every package is refused.
  PackageName package_name;
  // Optional: none when empty.
  CheckPackage check_package;
  std::shared_ptr<UpdateTransport> transport;
  // The manifest's platform entry this program takes.
  std::string platform;
  // Where the private download folders are made; the system's temporary
  // folder when empty.
  std::filesystem::path download_parent;
  UpdateFetchLimits manifest_limits{64 * 1024, std::chrono::seconds(30)};
  // A package takes as long as its announced length needs at the minimum
  // rate (30 minutes when none is announced).
  UpdateFetchLimits package_limits{512ULL * 1024 * 1024, std::chrono::minutes(30),
                                   std::chrono::seconds(60), 1024, true};
};

// The platform entry of this build: "linux-x86_64" or "windows-x86_64".
[[nodiscard]] std::string_view this_update_platform();

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options);
  ~UpdaterPlugin() override;

  [[nodiscard]] std::string_view name() const override { return "updater"; }
  Expected<void, std::string> initialize(const AppHandle& app,
                                         const nlohmann::json& settings) override;
  bool handle(Invocation& invocation) override;
  // ExitRequested cancels a transfer under way, so nothing holds the exit.
  void on_event(const AppHandle& app, const RunEvent& event) override;
  // Removes a download folder whose package was not handed to the installer.
  void cleanup(const AppHandle& app) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vk::framework
