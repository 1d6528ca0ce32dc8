#include "framework/plugins/updater_plugin.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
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
// The download folders' names begin with it; the sweep looks for nothing else.
constexpr std::string_view kFolderPrefix = "vk-update-";
// Beyond the transfers' own time limits: only a transfer that ignores its
// limit reaches this, and the call then fails instead of waiting on.
constexpr std::chrono::minutes kBlockingMargin{2};

struct FoundUpdate {
  UpdateManifest manifest;
  MinisignSignature signature;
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
  std::error_code error;
  if (parent.empty()) parent = std::filesystem::temp_directory_path(error);
  if (error) return unexpected(std::string("no temporary folder: ") + error.message());
  auto folder = platform::make_private_folder(parent, kFolderPrefix);
  if (!folder) {
    return unexpected("no private download folder could be made: " + folder.error().message());
  }
  return std::move(*folder);
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Removes the download folders under `parent` that this run did not make:
// packages handed to the installer by earlier runs, partial downloads of runs
// that ended abruptly. Only this user's folders, never through a link.
void sweep_folders(std::filesystem::path parent, const std::vector<std::filesystem::path>& own) {
  std::error_code error;
  if (parent.empty()) parent = std::filesystem::temp_directory_path(error);
  if (error) return;
  const std::filesystem::path::string_type prefix = std::filesystem::path(kFolderPrefix).native();
  std::vector<std::filesystem::path> earlier;
  std::filesystem::directory_iterator entries(parent, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (path.filename().native().compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code status_error;
    if (!std::filesystem::is_directory(entries->symlink_status(status_error))) continue;
    if (std::find(own.begin(), own.end(), path) != own.end()) continue;
    // The shared temporary folder holds other users' folders too.
    if (!platform::entry_owned_by_current_user(path)) continue;
    earlier.push_back(path);
  }
  for (const auto& folder : earlier) remove_folder(folder);
}

// Progress of one download to the calling window: about a hundred events for
// an announced length, one a MiB otherwise, so the main thread's queue is
// never flooded.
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
    if (received - reported_ >= step_ || (total && received == *total)) flush(received);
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
};

}  // namespace

std::string_view this_update_platform() {
  return platform::kHostSystem == platform::HostSystem::Windows ? kWindowsPlatform : kLinuxPlatform;
}

InstallPackage install_through_opener(std::shared_ptr<platform::Opener> opener) {
  return [opener = std::move(opener)](
             const std::filesystem::path& package) -> Expected<void, std::string> {
    // As a file, never as a URL: on Windows a path is only ever run as the
    // file it names.
    if (auto opened = opener->open_file(package); !opened) {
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
  std::atomic<bool> cancelled{false};

  // Held while a download folder is made and recorded, and while earlier
  // ones are swept, so a sweep never takes a folder of this run.
  Mutex folders_mutex;
  std::vector<std::filesystem::path> own_folders VK_GUARDED_BY(folders_mutex);

  Mutex mutex;
  std::optional<FoundUpdate> found VK_GUARDED_BY(mutex);
  std::optional<Download> download VK_GUARDED_BY(mutex);
  bool busy VK_GUARDED_BY(mutex) = false;
  bool handed_over VK_GUARDED_BY(mutex) = false;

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
  Expected<Download, std::string> download_package(const FoundUpdate& update,
                                                   ProgressEvents& events) {
    auto name = expected_name(update);
    if (!name) return unexpected("the update package was refused: " + name.error());
    // A comment that names another file is refused before anything is
    // fetched; one that names this file is trusted only once verified.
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
          cancelled);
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

bool same_update(const FoundUpdate& a, const FoundUpdate& b) {
  return a.manifest.version == b.manifest.version && a.manifest.url == b.manifest.url &&
         a.manifest.signature == b.manifest.signature;
}

std::chrono::milliseconds check_bound(const State& state) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      state.options.manifest_limits.time_limit * static_cast<int>(state.endpoints.size()) +
      kBlockingMargin);
}

void run_check(const std::shared_ptr<State>& state, Invocation invocation) {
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
  std::optional<FoundUpdate>& found = **outcome;
  nlohmann::ordered_json answer;
  if (found) answer = update_json(*state, found->manifest);
  std::optional<Download> forgotten;
  {
    MutexLock lock(state->mutex);
    // A download of an update no longer offered (pulled, or replaced) is
    // never installed.
    if (state->download && !state->busy && !state->handed_over &&
        (!found || !same_update(*found, state->download->update))) {
      forgotten = std::move(state->download);
      state->download.reset();
    }
    state->found = std::move(found);
  }
  if (forgotten) remove_folder(forgotten->folder);
  std::move(invocation.responder()).resolve_json(answer);
}

// Marks the state busy for one download or install; the error is the refusal.
Expected<void, std::string> begin(State& state) {
  MutexLock lock(state.mutex);
  if (state.busy) return unexpected(std::string("an update is already being downloaded"));
  if (state.handed_over) return unexpected(std::string("the update is being installed"));
  state.busy = true;
  return {};
}

void end(State& state) {
  MutexLock lock(state.mutex);
  state.busy = false;
}

Expected<void, std::string> run_download(const std::shared_ptr<State>& state,
                                         const Invocation& invocation,
                                         std::optional<std::uint64_t> channel) {
  std::optional<FoundUpdate> found;
  std::optional<Download> previous;
  {
    MutexLock lock(state->mutex);
    found = state->found;
    previous = std::move(state->download);
    state->download.reset();
  }
  if (previous) remove_folder(previous->folder);
  if (!found) return unexpected(std::string("no update was found: call check first"));
  // Shared with the job: a job that outlives its bound still has them.
  auto events =
      std::make_shared<ProgressEvents>(invocation.app(), invocation.window_label(), channel);
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      state->options.package_limits.time_limit + kBlockingMargin);
  auto outcome =
      invocation.app().runtime().run_blocking(bound, [state, update = std::move(*found), events] {
        return state->download_package(update, *events);
      });
  if (!outcome) return unexpected(std::string("the update download did not finish"));
  if (!*outcome) return unexpected(std::move(outcome->error()));
  MutexLock lock(state->mutex);
  state->download = std::move(**outcome);
  return {};
}

// Verifies the kept package once more, hands it over and ends the program.
Expected<void, std::string> run_install(const std::shared_ptr<State>& state) {
  std::optional<Download> download;
  {
    MutexLock lock(state->mutex);
    download = state->download;
  }
  if (!download) return unexpected(std::string("no verified update package: call download first"));
  // Nothing that failed is kept: the next attempt downloads afresh.
  const auto drop = [&](std::string why) -> Expected<void, std::string> {
    remove_folder(download->folder);
    MutexLock lock(state->mutex);
    state->download.reset();
    return unexpected(std::move(why));
  };
  // Held open from the check to the hand-over, so that what is verified is
  // what the installer gets (on Windows no one can write, rename or delete
  // it meanwhile).
  auto held = platform::open_file_denying_writes(download->package);
  if (!held) {
    return drop("the update package was refused: it cannot be opened: " + held.error().message());
  }
  if (auto verified = state->verify_package(download->update, download->package); !verified) {
    return drop("the update package was refused: " + verified.error());
  }
  if (auto installed = state->options.install(download->package); !installed) {
    return drop(std::move(installed.error()));
  }
  MutexLock lock(state->mutex);
  state->handed_over = true;
  return {};
}

void run_transfer(const std::shared_ptr<State>& state, Invocation invocation,
                  std::optional<std::uint64_t> channel) {
  const std::string command = invocation.command();
  if (auto begun = begin(*state); !begun) {
    std::move(invocation.responder()).reject_message(begun.error());
    return;
  }
  Expected<void, std::string> done;
  if (command != "install") done = run_download(state, invocation, channel);
  nlohmann::ordered_json answer;
  if (done && command == "download") {
    MutexLock lock(state->mutex);
    answer["version"] = state->download->update.manifest.version;
    answer["size"] = state->download->size;
  }
  if (done && command != "download") done = run_install(state);
  end(*state);
  if (!done) {
    std::move(invocation.responder()).reject_message(done.error());
    return;
  }
  const AppHandle app = invocation.app();
  std::move(invocation.responder()).resolve_json(answer);
  if (command != "download") app.exit(0);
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
  if (event.kind == RunEventKind::Exit) state_->cancelled.store(true);
}

void UpdaterPlugin::cleanup(const AppHandle&) {
  std::optional<std::filesystem::path> folder;
  {
    MutexLock lock(state_->mutex);
    if (state_->download && !state_->handed_over) folder = state_->download->folder;
  }
  if (folder) remove_folder(*folder);
}

}  // namespace vk::framework
