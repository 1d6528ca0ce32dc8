#pragma once
// Unlocking and locking the spatial repository: obtaining the root key
// (creating it on the first unlock of a fresh installation) and opening the
// repository with it, and closing it again.
#include <chrono>

#include "common/secret_bytes.hpp"
#include "framework/app_handle.hpp"
#include "framework/invocation.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::spatial {

// The stored root key; when none is stored and no database file exists, a new
// random key, saved before it is returned. LOCKED when the store cannot be
// read or holds a value of another length, when no key is stored but the
// database exists (only a recovery import can restore it), when the random
// source fails and when saving fails. Blocking: run it on the blocking pool.
[[nodiscard]] SpatialResult<SecretBytes> load_or_create_root_key(SpatialRootKeyStore& key_store,
                                                                 bool database_exists);

// Command `spatial_project_unlock`: opens the repository under the exclusive
// hold of the state and answers {"state":"UNLOCKED"}; an already open
// repository is kept as it is. Rejections: LOCKED (caller, root key), INTEGRITY
// (staging cleanup), or the opening's own error; the slot then stays empty.
void spatial_project_unlock(framework::Invocation invocation);

// Command `spatial_project_lock`: closes the open repository, if any, under the
// exclusive hold (its connections and pool are closed and its root key wiped
// before the hold is released), removes staging leftovers and answers
// {"state":"LOCKED"}; a failed cleanup rejects with INTEGRITY, the repository
// closed all the same.
void spatial_project_lock(framework::Invocation invocation);

// For the exit sequence: closes the open repository, if any, as a lock does
// (its pool, then the store connection after folding the journal into the
// main file), so that the database is one complete file when the process
// ends. The close runs as a task on the runtime under the exclusive hold,
// behind the commands already holding the state. The caller waits at most
// `hold_bound` for the task to hold the state and then at most `close_bound`
// for the close, and then goes on, the task left to finish on its own. Does
// nothing when no state is registered. Main thread, while the app runs.
void close_spatial_repository_at_exit(const framework::AppHandle& app,
                                      std::chrono::milliseconds hold_bound,
                                      std::chrono::milliseconds close_bound);

}  // namespace vk::spatial
