#pragma once
// Turning a root key into an open repository.
#include <cstdint>
#include <span>

#include "common/runtime.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "spatial/spatial_state.hpp"

namespace vk::spatial {

// Checks the database paths, proves the key against an existing file on a
// read-only probe (on the runtime's blocking pool), opens the store connection,
// runs the migrations, builds the pool, runs the integrity checks and completes
// unfinished key rotations. A missing database file is first made whole under
// a staging name in the state's temporary folder (migrated, checkpointed,
// synced) and renamed into place, so that no crash or failure leaves a partial
// database file; a failure removes its staging file, a crash leaves it to the
// next staging cleanup. The caller holds the state exclusively and puts the
// result into the slot. The root key is copied into the result; every other
// copy is wiped. A database file the opening put in place stays when a later
// step fails.
[[nodiscard]] SpatialResult<SpatialRepository> open_spatial_repository(
    std::span<const std::uint8_t, 32> root_key, const SpatialRepositoryState& state,
    Runtime& runtime);

}  // namespace vk::spatial
