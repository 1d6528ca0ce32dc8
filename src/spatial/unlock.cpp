#include "spatial/unlock.hpp"

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "crypto/crypto.hpp"
#include "framework/app.hpp"
#include "framework/params.hpp"
#include "platform/file_system.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/repository_open.hpp"
#include "spatial/spatial_state.hpp"

namespace vk::spatial {
namespace {

// Obtains the root key and opens the repository into the held slot.
SpatialResult<void> unlock_into(RepositorySlot::WriteHold& hold, SpatialRepositoryState& state,
                                Runtime& runtime) {
  if (hold->has_value()) return {};
  if (auto cleaned = remove_stale_staging_entries(state.temporary_dir); !cleaned)
    return unexpected(cleaned.error());
  const bool database_exists = platform::exists_following_links(state.database_path);
  if (!state.root_key_store) return unexpected(kLocked);
  // Bounded: a store that waits for its user must not keep the exclusive
  // hold, and with it every other command and the exit, waiting.
  auto loaded =
      run_credential_call(state, runtime, [key_store = state.root_key_store, database_exists] {
        return load_or_create_root_key(*key_store, database_exists);
      });
  if (!loaded) return unexpected(kLocked);
  if (!*loaded) return unexpected(loaded->error());
  const SecretBytes root_key = std::move(**loaded);
  if (root_key.size() != kRootKeySize) return unexpected(kLocked);
  auto repository = open_spatial_repository(
      std::span<const std::uint8_t, kRootKeySize>(root_key.data(), kRootKeySize), state, runtime);
  if (!repository) return unexpected(repository.error());
  hold->emplace(std::move(*repository));
  return {};
}

}  // namespace

SpatialResult<SecretBytes> load_or_create_root_key(SpatialRootKeyStore& key_store,
                                                   bool database_exists) {
  auto stored = key_store.load_spatial_root_key();
  if (!stored) return unexpected(kLocked);
  if (stored->has_value()) {
    if ((*stored)->size() != kRootKeySize) return unexpected(kLocked);
    return std::move(**stored);
  }
  // A database without its key can only be opened after a recovery import; a
  // new key would only make it unreachable for good.
  if (database_exists) return unexpected(kLocked);
  auto fresh = crypto::random_secret(kRootKeySize);
  if (!fresh || fresh->size() != kRootKeySize) return unexpected(kLocked);
  if (!key_store.store_spatial_root_key(
          std::span<const std::uint8_t, kRootKeySize>(fresh->data(), kRootKeySize)))
    return unexpected(kLocked);
  return std::move(*fresh);
}

void spatial_project_unlock(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  if (!admit_main_caller(invocation, caller->window)) return;
  SpatialResult<void> outcome;
  {
    auto hold = lock_spatial_state_exclusive(*caller->state);
    outcome = unlock_into(hold, *caller->state, invocation.app().runtime());
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::move(invocation.responder()).resolve(write_status_json(true));
}

void spatial_project_lock(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  if (!admit_main_caller(invocation, caller->window)) return;
  SpatialResult<void> cleaned;
  {
    auto hold = lock_spatial_state_exclusive(*caller->state);
    // Closed here, synchronously, so that nothing is still writing the file
    // once the next holder of the state looks at it.
    hold->reset();
    cleaned = remove_stale_staging_entries(caller->state->temporary_dir);
  }
  if (!cleaned) return reject_spatial(invocation, cleaned.error());
  std::move(invocation.responder()).resolve(write_status_json(false));
}

void close_spatial_repository_at_exit(const framework::AppHandle& app,
                                      std::chrono::milliseconds hold_bound,
                                      std::chrono::milliseconds close_bound) {
  auto* state = app.try_state<SpatialRepositoryState>();
  if (state == nullptr) return;
  auto held = std::make_shared<std::promise<void>>();
  auto closed = std::make_shared<std::promise<void>>();
  auto holding = held->get_future();
  auto done = closed->get_future();
  // The state outlives the runtime's tasks: the app ends them before it
  // drops its states. A task that never starts drops both promises, which
  // ends the waits at once.
  app.runtime().spawn([state, held, closed] {
    {
      auto hold = lock_spatial_state_exclusive(*state);
      held->set_value();
      hold->reset();
    }
    closed->set_value();
  });
  // A holder that never lets go (a credential call that never answers)
  // costs only the first bound; a close under way, folding a large journal,
  // is given the second.
  if (holding.wait_for(hold_bound) != std::future_status::ready) return;
  (void)done.wait_for(close_bound);
}

}  // namespace vk::spatial
