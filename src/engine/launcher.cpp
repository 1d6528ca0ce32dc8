#include "engine/launcher.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "common/fatal.hpp"
#include "engine/base_publication.hpp"
#include "engine/lifecycle.hpp"
#include "engine/output_reader.hpp"
#include "platform/path_text.hpp"

namespace vk::engine {
namespace {

namespace fs = std::filesystem;

// Counts a launch out on every path that counted it in, waking the stop
// procedure.
class LaunchInFlight {
 public:
  explicit LaunchInFlight(EngineLifecycleState& state) : state_(state) {}
  LaunchInFlight(const LaunchInFlight&) = delete;
  LaunchInFlight& operator=(const LaunchInFlight&) = delete;
  ~LaunchInFlight() {
    MutexLock lock(state_.mutex);
    check_invariant(state_.spawns_in_flight > 0, "engine launch count fell below zero");
    --state_.spawns_in_flight;
    state_.changed.notify_all();
  }

 private:
  EngineLifecycleState& state_;
};

// False when stopping; otherwise the launch is counted in.
bool count_launch_in(EngineLifecycleState& state) {
  MutexLock lock(state.mutex);
  if (state.stopping) return false;
  check_invariant(state.spawns_in_flight != std::numeric_limits<std::uint64_t>::max(),
                  "engine launch count overflowed");
  ++state.spawns_in_flight;
  return true;
}

// In this order, ".." kept as written: X/resources/engine-runtime,
// X/engine-runtime and X/../Resources/engine-runtime (X: the executable's
// folder, when known), then resources/engine-runtime and engine-runtime under
// the resource folder, so that a packaged layout wins over a development one.
std::vector<fs::path> script_candidates(const framework::AppHandle& app,
                                        const EngineLaunchSeams& seams) {
  const fs::path folder(kEngineFolderName);
  const fs::path script(kEngineScriptName);
  std::vector<fs::path> candidates;
  if (const auto executable = seams.executable_path();
      executable && executable->has_parent_path()) {
    const fs::path x = executable->parent_path();
    candidates.push_back(x / "resources" / folder / script);
    candidates.push_back(x / folder / script);
    candidates.push_back(x / ".." / "Resources" / folder / script);
  }
  if (const auto resources = seams.resource_dir(app)) {
    candidates.push_back(*resources / "resources" / folder / script);
    candidates.push_back(*resources / folder / script);
  }
  return candidates;
}

std::optional<fs::path> find_script(const framework::AppHandle& app,
                                    const EngineLaunchSeams& seams) {
  for (auto& candidate : script_candidates(app, seams)) {
    if (seams.exists(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

// "engine-ephe" beside "engine-runtime" when it exists, else this process's
// VK_EPHE_PATH when set (even empty), else the built-in folder.
std::string ephemeris_folder(const fs::path& engine_folder, const EngineLaunchSeams& seams) {
  if (engine_folder.has_parent_path()) {
    fs::path beside = engine_folder.parent_path() / kEphemerisFolderName;
    // A folder whose name is no UTF-8 text cannot be handed on.
    if (seams.exists(beside)) {
      if (auto text = platform::utf8_path(beside)) return std::move(*text);
    }
  }
  if (auto configured = seams.environment(kEphemerisVariable)) return std::move(*configured);
  return std::string(kBuiltInEphemerisFolder);
}

// The registration step, under the endpoint lock then the lifecycle lock:
// the child becomes current only when the endpoint still holds its
// generation; otherwise a newer launch began and it is retired at once. Gives
// the children to kill once both locks are released and the reader has
// started, so that no kill waits under a lock.
std::vector<EngineChildEntry> register_child(EngineEndpoint& endpoint, EngineLifecycleState& state,
                                             std::uint64_t generation,
                                             std::unique_ptr<EngineChildHandle> handle) {
  std::vector<EngineChildEntry> to_kill;
  MutexLock endpoint_lock(endpoint.mutex());
  const std::uint64_t newest = endpoint.current().generation;
  MutexLock lifecycle_lock(state.mutex);
  check_invariant(state.children.try_emplace(generation, std::move(handle)).second,
                  "an engine generation was registered twice");
  if (!state.stopping) {
    if (newest == generation) {
      const std::optional<std::uint64_t> previous = state.current_generation;
      state.current_generation = generation;
      if (previous && *previous != generation) {
        if (auto retired = retire_engine_child(state, *previous)) {
          to_kill.push_back(std::move(*retired));
        }
      }
    } else if (auto retired = retire_engine_child(state, generation)) {
      to_kill.push_back(std::move(*retired));
    }
  }
  state.changed.notify_all();
  return to_kill;
}

}  // namespace

void launch_engine(const framework::AppHandle& app, EngineSidecar& sidecar) {
  EngineLifecycleState* state = try_engine_lifecycle_state(app);
  if (state == nullptr || !count_launch_in(*state)) return;
  const LaunchInFlight in_flight(*state);

  EngineEndpoint& endpoint = sidecar.endpoint();
  std::uint64_t generation = 0;
  {
    MutexLock lock(endpoint.mutex());
    generation = endpoint.begin_launch();
    publish_engine_base(app, endpoint, 0);
  }

  EngineSecrets& secrets = sidecar.secrets();
  const EngineTlsIdentity& identity = secrets.tls_identity();
  const EngineLaunchSeams& seams = sidecar.seams();

  const std::optional<fs::path> script = find_script(app, seams);
  if (!script) return;
  const std::optional<std::string> script_text = platform::utf8_path(*script);
  if (!script_text) return;
  const fs::path engine_folder = script->parent_path();
  const std::string ephemeris = ephemeris_folder(engine_folder, seams);

  auto command = seams.sidecar_command(kEngineProgramName);
  if (!command) return;
  command->arg(*script_text);
  command->env(kEphemerisVariable, ephemeris);
  command->env("VK_ENGINE_PORT", "0");
  command->env("VK_ENGINE_TOKEN", secrets.token());
  command->env("VK_ENGINE_TLS_CERT", identity.certificate_pem);
  command->env("VK_ENGINE_TLS_KEY", identity.private_key_pem.view());
  command->env("VK_ENGINE_DEV", "0");
  command->env("NODE_OPTIONS", "--max-old-space-size=4096");
  if (script->has_parent_path()) command->current_dir(engine_folder);

  if (is_engine_stopping(*state)) return;
  auto started = seams.start(*command);
  if (!started) return;

  std::vector<EngineChildEntry> to_kill =
      register_child(endpoint, *state, generation, std::move(started->handle));
  // Every started child gets its reader, one retired at once included, so
  // its termination still leaves `terminating`.
  app.runtime().spawn([app, &endpoint, events = std::move(started->events), generation] {
    read_engine_events(app, endpoint, *events, generation);
  });
  kill_engine_children(std::move(to_kill));
}

}  // namespace vk::engine
