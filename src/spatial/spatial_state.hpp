#pragma once
// The spatial repository's application-wide state, the two ways of taking its
// lock, the main-window gate and the status value.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/fair_rw_lock.hpp"
#include "common/permit.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"

namespace vk::spatial {

using RepositorySlot = FairRwLocked<std::optional<SpatialRepository>>;

// Registered once by the setup hook and never replaced. The first three fields
// never change and are read without locking. Locks are taken in the order
// state lock (`repository`), recovery permit, store lock; the lock serves
// waiters in arrival order.
struct SpatialRepositoryState {
  SpatialRepositoryState(std::filesystem::path database, std::filesystem::path temporary,
                         std::shared_ptr<SpatialRootKeyStore> key_store)
      : database_path(std::move(database)),
        temporary_dir(std::move(temporary)),
        root_key_store(std::move(key_store)) {}

  const std::filesystem::path database_path;
  const std::filesystem::path temporary_dir;
  const std::shared_ptr<SpatialRootKeyStore> root_key_store;
  // One recovery operation at a time; tried, never waited for.
  PermitGate recovery_permit;
  // The open repository; empty means locked.
  RepositorySlot repository VK_ACQUIRED_BEFORE(recovery_permit);
};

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
