#pragma once
// The spatial repository's application-wide state, the two ways of taking its
// lock, the main-window gate and the status value.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/fair_rw_lock.hpp"
#include "common/job_queue.hpp"
#include "common/permit.hpp"
#include "common/runtime.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"

namespace vk::spatial {

using RepositorySlot = FairRwLocked<std::optional<SpatialRepository>>;

// How long the spatial commands wait for work they hand to the blocking pool.
// A wait that passes its bound answers as that work's failure; the work runs
// on and its result is dropped.
struct SpatialWaits {
  // Key derivation, key probes, envelope sealing and opening: bounded only
  // against a hang (a file system that does not answer), never against a
  // slow machine.
  std::chrono::milliseconds blocking_work{std::chrono::minutes(5)};
  // One call into the credential store. A keyring that waits for its user
  // longer than this answers as the store's failure, so that the command and
  // the exclusive hold it may keep do not wait for the user.
  std::chrono::milliseconds credential_store{std::chrono::seconds(30)};
};

// How many of the commands that take the state's lock run at once; the rest
// wait in the state's queue, in the order asked, holding no thread. They
// would only wait for the same lock (and, for their SQL, the store's), so
// more runners would mean more blocked threads, not more work done.
inline constexpr std::size_t kSpatialCommandRunners = 4;

// Registered once by the setup hook and never replaced. The first three fields
// never change and are read without locking. Locks are taken in the order
// state lock (`repository`), recovery permit, store lock; the lock serves
// waiters in arrival order.
struct SpatialRepositoryState {
  SpatialRepositoryState(std::filesystem::path database, std::filesystem::path temporary,
                         std::shared_ptr<SpatialRootKeyStore> key_store, SpatialWaits bounds = {})
      : database_path(std::move(database)),
        temporary_dir(std::move(temporary)),
        root_key_store(std::move(key_store)),
        waits(bounds) {}

  const std::filesystem::path database_path;
  const std::filesystem::path temporary_dir;
  const std::shared_ptr<SpatialRootKeyStore> root_key_store;
  const SpatialWaits waits;
  // Set while a credential-store call runs, including one whose wait has
  // passed: the next call is refused until it ends, so that a late answer
  // never races a newer call (an unlock that saved a key, say).
  const std::shared_ptr<std::atomic<bool>> credential_call_running =
      std::make_shared<std::atomic<bool>>(false);
  // The commands that take the state's lock, queued as the main thread took
  // them; closed once the exit is asked for (the setup hook arranges it),
  // when those not yet begun answer LOCKED.
  JobQueue commands{kSpatialCommandRunners};
  // One recovery operation at a time; tried, never waited for.
  PermitGate recovery_permit{lock_ranks::kRecoveryPermit};
  // The open repository; empty means locked.
  RepositorySlot repository VK_ACQUIRED_BEFORE(recovery_permit){lock_ranks::kSpatialState};
};

// Runs one credential-store call on the blocking pool, waiting at most
// `state.waits.credential_store`. TimedOut when the wait passes, and at once
// while an earlier call has not ended yet (the store is still busy with it).
// `call` must own what it uses.
template <class F>
[[nodiscard]] auto run_credential_call(SpatialRepositoryState& state, Runtime& runtime, F&& call)
    -> Expected<std::invoke_result_t<std::decay_t<F>&>, BlockingLost> {
  auto running = state.credential_call_running;
  if (running->exchange(true)) return unexpected(BlockingLost{BlockingLost::Reason::TimedOut});
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  };
  auto result = runtime.run_blocking(state.waits.credential_store,
                                     [running, call = std::forward<F>(call)]() mutable {
                                       // Clears before the result is handed back.
                                       const Clear clear{*running};
                                       return call();
                                     });
  // Never started: nothing else will clear it.
  if (!result && result.error().reason == BlockingLost::Reason::Refused) running->store(false);
  return result;
}

// The registered state, looked up under the argument key "state"; the
// framework's text when none is registered.
[[nodiscard]] Expected<SpatialRepositoryState*, std::string> spatial_state_arg(
    const framework::Invocation& invocation);

// Succeeds only for the window labelled exactly "main" (byte for byte);
// otherwise LOCKED.
[[nodiscard]] SpatialResult<void> require_main_caller(const framework::WebviewWindow& window);

// Waits in line for a shared hold of the slot, released when the hold ends.
[[nodiscard]] RepositorySlot::ReadHold lock_spatial_state(SpatialRepositoryState& state);
// Waits in line for the exclusive hold of the slot.
[[nodiscard]] RepositorySlot::WriteHold lock_spatial_state_exclusive(SpatialRepositoryState& state);

// The two parameters every spatial command reads first, in this order.
struct SpatialCaller {
  framework::WebviewWindow window;
  SpatialRepositoryState* state = nullptr;
};

// Reads the calling window, then the state. At the first failure the call is
// rejected with the framework's text and none is given.
[[nodiscard]] std::optional<SpatialCaller> read_spatial_caller(framework::Invocation& invocation);

// The main-window gate as a command applies it once its arguments are read:
// true for the main window; otherwise the call is rejected with LOCKED.
[[nodiscard]] bool admit_main_caller(framework::Invocation& invocation,
                                     const framework::WebviewWindow& window);

// {"state":"UNLOCKED"} or {"state":"LOCKED"}, compact.
[[nodiscard]] std::string write_status_json(bool open);

// Rejects the call with the error's JSON object.
void reject_spatial(framework::Invocation& invocation, SpatialError error);

// Command `spatial_repository_status`: reports whether a repository is open.
void spatial_repository_status(framework::Invocation invocation);

}  // namespace vk::spatial
