#include "framework/plugins/updater_plugin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "common/url.hpp"
#include "framework/command_table.hpp"
#include "framework/params.hpp"
#include "framework/plugins/minisign.hpp"
#include "framework/plugins/update_manifest.hpp"
#include "platform/file_owner.hpp"
#include "platform/file_system.hpp"
#include "platform/host.hpp"
#include "platform/output_file.hpp"

namespace vk::framework {
namespace {

constexpr std::string_view kProgressEvent = "updater://download-progress";
// The download folders' names begin with it, and each holds the marker from
// the moment it is made: the sweep takes no other folder.
constexpr std::string_view kFolderPrefix = "vk-update-";
constexpr std::string_view kMarkerName = ".vk-update-folder";
constexpr std::string_view kMarkerText = "A download folder of the Velkor Orvane updater.\n";
// A folder of another run is swept only once its marker has been left alone
// this long: an installer may read its package well after the program that
// handed it over has ended (the marker is touched at the hand-over).
constexpr std::chrono::hours kSweepAge{24};
// Beyond the transfers' own time limits: only a transfer that ignores its
// limit reaches this, and the call then fails instead of waiting on.
constexpr std::chrono::minutes kBlockingMargin{2};
// The longest a download's page waits for news while bytes arrive.
constexpr std::chrono::seconds kProgressInterval{1};

struct FoundUpdate {
  UpdateManifest manifest;
  MinisignSignature signature;
};

// One download under way: the update it fetches, and how it is called off.
struct Fetch {
  FoundUpdate update;
  // Ends the transfer: set when the program exits or the update is withdrawn.
  std::atomic<bool> cancelled{false};
};

struct Download {
  std::filesystem::path folder;
  std::filesystem::path package;
  FoundUpdate update;
  std::uint64_t size = 0;
};

// A folder only this user can enter, under `parent` (the system's temporary
// folder when empty).
Expected<std::filesystem::path, std::string> make_private_folder(std::filesystem::path parent) {
  if (parent.empty()) {
    auto temporary = platform::temporary_folder();
    if (!temporary) return unexpected("no temporary folder: " + temporary.error().message());
    parent = std::move(*temporary);
  }
  auto folder = platform::make_private_folder(parent, kFolderPrefix);
  if (!folder) {
    return unexpected("no private download folder could be made: " + folder.error().message());
  }
  // Whole or not at all: a later run sweeps only a folder whose marker reads
  // exactly so.
  const std::filesystem::path partial = *folder / (std::string(kMarkerName) + ".part");
  if (auto written =
          platform::write_file_synced(partial, kMarkerText, platform::FileCreation::Exclusive);
      !written || !platform::rename_entry(partial, *folder / kMarkerName)) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return unexpected(std::string("no private download folder could be made: its marker failed"));
  }
  return std::move(*folder);
}

// Restarts the folder's age, so the sweeps of later runs leave it for a day.
void touch_marker(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::last_write_time(folder / kMarkerName,
                                   std::filesystem::file_time_type::clock::now(), ignored);
}

// Whether `folder` (an entry under the download folders' parent) is a
// download folder of an earlier run that may go: a real folder (no link) of
// this user's that only this user may enter, as the updater makes them (in a
// folder others can write, another account could have planted the marker),
// holding the updater's marker, a regular file of this user's, untouched for
// kSweepAge.
bool sweepable(const std::filesystem::path& folder) {
  // The shared temporary folder holds other users' folders too.
  if (!platform::folder_private_to_current_user(folder)) return false;
  const std::filesystem::path marker = folder / kMarkerName;
  if (!platform::entry_owned_by_current_user(marker)) return false;
  auto text =
      platform::read_regular_file(marker, kMarkerText.size() + 1, platform::FinalLink::Refuse);
  if (!text || *text != kMarkerText) return false;
  std::error_code error;
  const auto touched = std::filesystem::last_write_time(marker, error);
  if (error) return false;
  return std::filesystem::file_time_type::clock::now() - touched > kSweepAge;
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Removes the download folders under `parent` that earlier runs left a day
// or more ago: packages handed to the installer, partial downloads of runs
// that ended abruptly. Never this run's, another user's, or a folder the
// updater did not make; never through a link.
void sweep_folders(std::filesystem::path parent, const std::vector<std::filesystem::path>& own) {
  if (parent.empty()) {
    auto temporary = platform::temporary_folder();
    if (!temporary) return;
    parent = std::move(*temporary);
  }
  std::error_code error;
  const std::filesystem::path::string_type prefix = std::filesystem::path(kFolderPrefix).native();
  std::vector<std::filesystem::path> earlier;
  std::filesystem::directory_iterator entries(parent, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (path.filename().native().compare(0, prefix.size(), prefix) != 0) continue;
    if (std::find(own.begin(), own.end(), path) != own.end()) continue;
    if (sweepable(path)) earlier.push_back(path);
  }
  for (const auto& folder : earlier) remove_folder(folder);
}

// Progress of one download to the calling window: one at each 1 % of an
// announced length (each MiB otherwise), and at least one a second while
// bytes arrive, so a slow link keeps the page informed and a fast one never
// floods the main thread's queue.
class ProgressEvents {
 public:
  ProgressEvents(AppHandle app, std::optional<std::string> label,
                 std::optional<std::uint64_t> channel)
      : app_(std::move(app)), label_(std::move(label)), channel_(channel) {}

  void on_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!enabled()) return;
    if (!started_) {
      started_ = true;
      nlohmann::ordered_json data;
      data["contentLength"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json();
      send("Started", std::move(data));
      step_ = total ? std::max<std::uint64_t>(64 * 1024, *total / 100) : 1024 * 1024;
    }
    if (received == reported_) return;
    const auto now = std::chrono::steady_clock::now();
    if (received - reported_ >= step_ || (total && received == *total) ||
        now - last_report_ >= kProgressInterval) {
      flush(received);
    }
  }
  void finished(std::uint64_t received) {
    if (!enabled()) return;
    if (received > reported_) flush(received);
    send("Finished", nlohmann::ordered_json());
  }

 private:
  [[nodiscard]] bool enabled() const { return label_ && channel_; }
  void flush(std::uint64_t received) {
    nlohmann::ordered_json data;
    data["chunkLength"] = received - reported_;
    data["downloaded"] = received;
    reported_ = received;
    last_report_ = std::chrono::steady_clock::now();
    send("Progress", std::move(data));
  }
  void send(std::string_view event, nlohmann::ordered_json data) {
    nlohmann::ordered_json payload;
    payload["channel"] = *channel_;
    payload["event"] = event;
    if (!data.is_null()) payload["data"] = std::move(data);
    app_.emit_to(*label_, kProgressEvent, write_compact(payload));
  }

  AppHandle app_;
  std::optional<std::string> label_;
  std::optional<std::uint64_t> channel_;
  bool started_ = false;
  std::uint64_t step_ = 64 * 1024;
  std::uint64_t reported_ = 0;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string_view this_update_platform() {
  return platform::kHostSystem == platform::HostSystem::Windows ? kWindowsPlatform : kLinuxPlatform;
}

InstallPackage install_through_opener(std::shared_ptr<platform::Opener> opener) {
  return [opener = std::move(opener)](const std::filesystem::path& package,
                                      const std::stop_token& stop) -> Expected<void, std::string> {
    // As a file, never as a URL: on Windows a path is only ever run as the
    // file it names.
    if (auto opened = opener->open_file(package, stop); !opened) {
      return unexpected("the installer could not be started: " +
                        platform::describe(opened.error()));
    }
    return {};
  };
}

struct UpdaterPlugin::State {
  UpdaterOptions options;
  bool configured = false;
  std::vector<std::string> endpoints;
  MinisignPublicKey key;
  // Ends the manifests' transfers when the program exits.
  std::atomic<bool> cancelled{false};

  // Held while a download folder is made and recorded, and while earlier
  // ones are swept, so a sweep never takes a folder of this run.
  Mutex folders_mutex;
  std::vector<std::filesystem::path> own_folders VK_GUARDED_BY(folders_mutex);

  // What runs: nothing, a download, or an install (from its first check of
  // the package until the installer has started or failed).
  enum class Task { none, downloading, installing };

  Mutex mutex;
  // Checks are numbered when asked; `found` is what the latest of them to
  // succeed found (none when it found none), `found_by` its number.
  std::uint64_t checks_asked VK_GUARDED_BY(mutex) = 0;
  std::uint64_t found_by VK_GUARDED_BY(mutex) = 0;
  std::optional<FoundUpdate> found VK_GUARDED_BY(mutex);
  // The verified package of `found`, kept for `install`.
  std::optional<Download> download VK_GUARDED_BY(mutex);
  // The download under way, while one is.
  std::shared_ptr<Fetch> fetch VK_GUARDED_BY(mutex);
  // Set by a `check` that no longer names the update of `fetch`.
  bool fetch_withdrawn VK_GUARDED_BY(mutex) = false;
  Task task VK_GUARDED_BY(mutex) = Task::none;
  // The package is the installer's from the moment the opener is asked to
  // start it: nothing deletes it then (a later run's sweep, after a day).
  bool handed_over VK_GUARDED_BY(mutex) = false;
  // The program is ending: nothing is fetched or handed over any more.
  bool closing VK_GUARDED_BY(mutex) = false;

  // Whether the latest check still names `update`.
  [[nodiscard]] bool still_offered(const FoundUpdate& update) const VK_REQUIRES(mutex) {
    return found && found->manifest.version == update.manifest.version &&
           found->manifest.url == update.manifest.url &&
           found->manifest.signature == update.manifest.signature;
  }

  // The manifest of the first endpoint that gives a readable one.
  Expected<std::optional<FoundUpdate>, std::string> check() {
    {
      MutexLock lock(folders_mutex);
      sweep_folders(options.download_parent, own_folders);
    }
    std::string failures;
    for (const std::string& endpoint : endpoints) {
      auto found = check_endpoint(endpoint);
      if (found) return found;
      failures += (failures.empty() ? "" : "; ") + endpoint + ": " + found.error();
    }
    return unexpected("no update endpoint answered: " + failures);
  }

  Expected<std::optional<FoundUpdate>, std::string> check_endpoint(const std::string& endpoint) {
    std::string text;
    auto fetched = options.transport->fetch(
        endpoint, options.manifest_limits,
        [&text](std::span<const std::uint8_t> bytes) {
          text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return true;
        },
        {}, cancelled);
    if (!fetched) return unexpected(std::move(fetched.error()));
    auto manifest = parse_update_manifest(text, options.platform);
    if (!manifest) return unexpected(std::move(manifest.error()));
    auto newer = options.is_newer(manifest->version);
    if (!newer) return unexpected("the manifest's version is not a version: " + newer.error());
    if (!*newer) return std::optional<FoundUpdate>();
    auto signature = parse_minisign_signature_base64(manifest->signature);
    if (!signature) return unexpected("the manifest's signature: " + signature.error());
    return std::optional<FoundUpdate>(FoundUpdate{std::move(*manifest), std::move(*signature)});
  }

  // The name the release steps give the package of the announced version.
  Expected<std::string, std::string> expected_name(const FoundUpdate& update) const {
    if (!options.package_name) {
      return unexpected(std::string("no package name is known for this platform"));
    }
    auto name = options.package_name(update.manifest.version);
    if (!name) return unexpected(std::move(name.error()));
    // Never a path: it names a file in our own folder.
    if (name->empty() || name->front() == '.' || name->find_first_of("/\\:") != std::string::npos) {
      return unexpected("the package name \"" + *name + "\" is not a file name");
    }
    return name;
  }

  // Everything that binds the file to the update announced: the signature,
  // the file name it signs (exactly the one of the announced version, so
  // another signed release or another platform's package is refused), a
  // version newer than this program's, and the package's own contents.
  Expected<void, std::string> verify_package(const FoundUpdate& update,
                                             const std::filesystem::path& file) {
    auto name = expected_name(update);
    if (!name) return unexpected(std::move(name.error()));
    if (auto verified = verify_minisign_file(key, update.signature, file); !verified) {
      return verified;
    }
    auto signed_name = minisign_signed_file_name(update.signature);
    if (!signed_name) return unexpected(std::move(signed_name.error()));
    const std::string& version = update.manifest.version;
    if (*signed_name != *name) {
      return unexpected("the signed file " + *signed_name + " is not " + *name +
                        ", the package of version " + version);
    }
    auto newer = options.is_newer(version);
    if (!newer || !*newer) {
      return unexpected("version " + version + " is not newer than this program's " +
                        options.current_version);
    }
    if (options.check_package) {
      if (auto checked = options.check_package(file, version); !checked) return checked;
    }
    return {};
  }

  // A private folder recorded as this run's before a sweep can see it.
  Expected<std::filesystem::path, std::string> make_own_folder() {
    MutexLock lock(folders_mutex);
    auto folder = make_private_folder(options.download_parent);
    if (folder) own_folders.push_back(*folder);
    return folder;
  }

  // Fetches and verifies; nothing is left behind on failure.
  Expected<Download, std::string> download_package(Fetch& fetch, ProgressEvents& events) {
    const FoundUpdate& update = fetch.update;
    auto name = expected_name(update);
    if (!name) return unexpected("the update package was refused: " + name.error());
    // What the signature says without the data is checked before anything
    // is fetched: its key, its trusted comment, and the file that names.
    if (auto envelope = verify_minisign_envelope(key, update.signature); !envelope) {
      return unexpected("the update package was refused: " + envelope.error());
    }
    if (auto named = minisign_signed_file_name(update.signature); !named || *named != *name) {
      auto why = named ? "the signed file " + *named + " is not " + *name +
                             ", the package of version " + update.manifest.version
                       : named.error();
      return unexpected("the update package was refused: " + why);
    }
    auto folder = make_own_folder();
    if (!folder) return unexpected(std::move(folder.error()));
    Download made;
    made.folder = *folder;
    made.update = update;
    const std::filesystem::path partial = made.folder / ("." + *name + ".part");
    made.package = made.folder / *name;
    auto fail = [&](std::string why) -> Expected<Download, std::string> {
      remove_folder(made.folder);
      return unexpected(std::move(why));
    };
    {
      // The folder is new and private: nothing may already be there.
      auto file = platform::create_output_file(partial, platform::FileCreation::Exclusive);
      if (!file) return fail("the package file could not be made");
      auto fetched = options.transport->fetch(
          update.manifest.url, options.package_limits,
          [&](std::span<const std::uint8_t> bytes) {
            made.size += bytes.size();
            return file->write_all(bytes).has_value();
          },
          [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            events.on_progress(received, total);
          },
          fetch.cancelled);
      if (!fetched) return fail("the update package could not be fetched: " + fetched.error());
      if (!file->sync_and_close()) return fail("the package file could not be written");
    }
    events.finished(made.size);
    if (auto verified = verify_package(update, partial); !verified) {
      return fail("the update package was refused: " + verified.error());
    }
    if (!platform::rename_entry(partial, made.package)) {
      return fail("the package file could not be put in place");
    }
    (void)platform::sync_folder(made.folder);
    return made;
  }
};

namespace {

using State = UpdaterPlugin::State;

nlohmann::ordered_json update_json(const State& state, const UpdateManifest& manifest) {
  nlohmann::ordered_json answer;
  answer["version"] = manifest.version;
  answer["currentVersion"] = state.options.current_version;
  answer["notes"] = manifest.notes;
  answer["pubDate"] = manifest.pub_date;
  answer["url"] = manifest.url;
  return answer;
}

std::chrono::milliseconds check_bound(const State& state) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      longest_fetch(state.options.manifest_limits) * static_cast<int>(state.endpoints.size()) +
      kBlockingMargin);
}

void run_check(const std::shared_ptr<State>& state, Invocation invocation) {
  std::uint64_t number = 0;
  {
    MutexLock lock(state->mutex);
    number = ++state->checks_asked;
  }
  auto outcome = invocation.app().runtime().run_blocking(check_bound(*state),
                                                         [state] { return state->check(); });
  if (!outcome) {
    std::move(invocation.responder()).reject_message("the update check did not finish");
    return;
  }
  if (!*outcome) {
    std::move(invocation.responder()).reject_message(outcome->error());
    return;
  }
  nlohmann::ordered_json answer;
  std::optional<Download> forgotten;
  {
    MutexLock lock(state->mutex);
    // A check asked later has already decided: an older answer (a release
    // since pulled or replaced, say) never undoes it, and the caller is told
    // what is offered now.
    if (number > state->found_by) {
      state->found = std::move(**outcome);
      state->found_by = number;
    }
    if (state->found) answer = update_json(*state, state->found->manifest);
    // A download of an update no longer offered (pulled, or replaced) is
    // never installed: a kept one is forgotten (unless the installer has it
    // already), one under way is called off and dropped when it ends.
    if (state->download && !state->handed_over && !state->still_offered(state->download->update)) {
      forgotten = std::move(state->download);
      state->download.reset();
    }
    if (state->fetch && !state->still_offered(state->fetch->update)) {
      state->fetch_withdrawn = true;
      state->fetch->cancelled.store(true);
    }
  }
  if (forgotten) remove_folder(forgotten->folder);
  std::move(invocation.responder()).resolve_json(answer);
}

// Claims the state for one download or install; the error is the refusal.
Expected<void, std::string> begin(State& state, State::Task task) {
  MutexLock lock(state.mutex);
  if (state.task == State::Task::downloading) {
    return unexpected(std::string("an update is already being downloaded"));
  }
  if (state.task == State::Task::installing || state.handed_over) {
    return unexpected(std::string("an update is already being installed"));
  }
  state.task = task;
  return {};
}

void end(State& state) {
  MutexLock lock(state.mutex);
  state.task = State::Task::none;
}

// Fetches and verifies the package of the latest check and keeps it; the
// answer of `download`.
Expected<nlohmann::ordered_json, std::string> run_download(const std::shared_ptr<State>& state,
                                                           const Invocation& invocation,
                                                           std::optional<std::uint64_t> channel) {
  auto fetch = std::make_shared<Fetch>();
  std::optional<Download> previous;
  {
    MutexLock lock(state->mutex);
    if (!state->found) return unexpected(std::string("no update was found: call check first"));
    if (state->closing) return unexpected(std::string("the program is ending"));
    fetch->update = *state->found;
    previous = std::move(state->download);
    state->download.reset();
    state->fetch = fetch;
    state->fetch_withdrawn = false;
  }
  if (previous) remove_folder(previous->folder);
  // Shared with the job: a job that outlives its bound still has them.
  auto events =
      std::make_shared<ProgressEvents>(invocation.app(), invocation.window_label(), channel);
  const auto bound = longest_fetch(state->options.package_limits) +
                     std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingMargin);
  auto outcome = invocation.app().runtime().run_blocking(
      bound, [state, fetch, events] { return state->download_package(*fetch, *events); });
  std::optional<Download> dropped;
  Expected<nlohmann::ordered_json, std::string> answer;
  {
    MutexLock lock(state->mutex);
    const bool withdrawn = state->fetch_withdrawn;
    state->fetch.reset();
    state->fetch_withdrawn = false;
    if (!outcome) {
      answer = unexpected(std::string("the update download did not finish"));
    } else if (withdrawn) {
      // Whatever the transfer came to, its update is not the one offered now.
      if (*outcome) dropped = std::move(**outcome);
      answer = unexpected(std::string("the update is no longer offered: check again"));
    } else if (!*outcome) {
      answer = unexpected(std::move(outcome->error()));
    } else if (state->closing) {
      dropped = std::move(**outcome);
      answer = unexpected(std::string("the program is ending"));
    } else {
      nlohmann::ordered_json made;
      made["version"] = (*outcome)->update.manifest.version;
      made["size"] = (*outcome)->size;
      answer = std::move(made);
      state->download = std::move(**outcome);
    }
  }
  if (dropped) remove_folder(dropped->folder);
  return answer;
}

// Verifies the kept package once more and hands it to the installer.
Expected<void, std::string> run_install(const std::shared_ptr<State>& state,
                                        const std::stop_token& exiting) {
  std::optional<Download> download;
  {
    MutexLock lock(state->mutex);
    download = state->download;
  }
  if (!download) return unexpected(std::string("no verified update package: call download first"));
  auto handed = [&]() -> Expected<void, std::string> {
    // Held open from the check to the hand-over. On Windows its share mode
    // keeps everyone from writing, renaming or deleting it meanwhile. On
    // Linux the private folder keeps other users out, but a process of this
    // same user can still replace the file between this check and the
    // installer's read: the user's own processes are no boundary the
    // program can hold (they could change the program itself as well).
    auto held = platform::open_file_denying_writes(download->package);
    if (!held) {
      return unexpected("the update package was refused: it cannot be opened: " +
                        held.error().message());
    }
    if (auto verified = state->verify_package(download->update, download->package); !verified) {
      return unexpected("the update package was refused: " + verified.error());
    }
    {
      MutexLock lock(state->mutex);
      if (state->closing) return unexpected(std::string("the program is ending"));
      // A check meanwhile that no longer names the update has forgotten it.
      if (!state->download || state->download->folder != download->folder ||
          !state->still_offered(download->update)) {
        return unexpected(std::string("no verified update package: call download first"));
      }
      state->handed_over = true;
    }
    touch_marker(download->folder);
    // The exit ends a wait for the installer's start; the package stays then.
    return state->options.install(download->package, exiting);
  }();
  if (handed) return {};
  // Nothing that failed is kept: the next attempt downloads afresh. (The
  // package is no longer held open, so Windows lets it go too.)
  {
    MutexLock lock(state->mutex);
    state->handed_over = false;
    if (state->download && state->download->folder == download->folder) state->download.reset();
  }
  remove_folder(download->folder);
  return unexpected(std::move(handed.error()));
}

void run_transfer(const std::shared_ptr<State>& state, Invocation invocation,
                  std::optional<std::uint64_t> channel) {
  const std::string command = invocation.command();
  const bool downloads = command != "install";
  if (auto begun = begin(*state, downloads ? State::Task::downloading : State::Task::installing);
      !begun) {
    std::move(invocation.responder()).reject_message(begun.error());
    return;
  }
  Expected<nlohmann::ordered_json, std::string> answer;
  if (downloads) answer = run_download(state, invocation, channel);
  if (answer && command != "download") {
    {
      MutexLock lock(state->mutex);
      state->task = State::Task::installing;
    }
    auto installed = run_install(state, invocation.app().exit_token());
    answer = nlohmann::ordered_json();
    if (!installed) answer = unexpected(std::move(installed.error()));
  }
  end(*state);
  if (!answer) {
    std::move(invocation.responder()).reject_message(answer.error());
    return;
  }
  const AppHandle app = invocation.app();
  std::string reason =
      "the update was handed to its installer by " + describe_call(invocation, "updater");
  std::move(invocation.responder()).resolve_json(*answer);
  if (command != "download") app.exit(0, std::move(reason));
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.platform.empty()) state_->options.platform = this_update_platform();
}

UpdaterPlugin::~UpdaterPlugin() = default;

Expected<void, std::string> UpdaterPlugin::initialize(const AppHandle&,
                                                      const nlohmann::json& settings) {
  if (settings.is_null()) return {};
  const auto fail = [](std::string why) {
    return unexpected("the updater's settings: " + std::move(why));
  };
  if (!settings.is_object()) return fail("not an object");
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail("`endpoints` is not a list of URLs");
  }
  for (const nlohmann::json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("an endpoint is not text");
    auto url = parse_url(endpoint.get<std::string>());
    if (!url || url->scheme != "https") return fail("an endpoint is not an https URL");
    state_->endpoints.push_back(url->href());
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return fail("`pubkey` is not text");
  auto key = parse_minisign_public_key_base64(pubkey->get<std::string>());
  if (!key) return fail("`pubkey`: " + key.error());
  state_->key = *key;
  state_->configured = true;
  return {};
}

bool UpdaterPlugin::handle(Invocation& invocation) {
  const std::string& command = invocation.command();
  if (command != "check" && command != "download" && command != "download_and_install" &&
      command != "install") {
    return false;
  }
  if (!state_->configured) {
    std::move(invocation.responder()).reject_message("the updater is not configured");
    return true;
  }
  auto state = state_;
  if (command == "check") {
    dispatch_async(std::move(invocation),
                   [state](Invocation call) { run_check(state, std::move(call)); });
    return true;
  }
  std::optional<std::uint64_t> channel;
  if (command != "install") {
    auto given = optional_arg<std::uint64_t>(invocation, "channel");
    if (!given) {
      reject_parameter_error(invocation, given.error());
      return true;
    }
    channel = *given;
  }
  dispatch_async(std::move(invocation), [state, channel](Invocation call) {
    run_transfer(state, std::move(call), channel);
  });
  return true;
}

void UpdaterPlugin::on_event(const AppHandle&, const RunEvent& event) {
  if (event.kind != RunEventKind::Exit) return;
  state_->cancelled.store(true);
  MutexLock lock(state_->mutex);
  state_->closing = true;
  if (state_->fetch) state_->fetch->cancelled.store(true);
}

void UpdaterPlugin::cleanup(const AppHandle&) {
  std::optional<std::filesystem::path> folder;
  {
    MutexLock lock(state_->mutex);
    state_->closing = true;
    if (state_->download && !state_->handed_over) {
      folder = state_->download->folder;
      state_->download.reset();
    }
  }
  if (folder) remove_folder(*folder);
}

}  // namespace vk::framework
