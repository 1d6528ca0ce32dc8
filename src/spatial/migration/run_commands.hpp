#pragma once
// The commands that open a migration run and read one back. Both run in the
// migration command frame (command_frame.hpp) and answer a run as
// write_migration_run_json writes it.
#include "framework/invocation.hpp"

namespace vk::migration {

// Command `spatial_migration_begin`, argument `input` (MigrationBeginInput):
// records the run at INVENTORIED with begin_migration_run, or answers the
// owner's run of that inventory as it is now when the request repeats it
// (another id, source count or created-at there: CONFLICT; a run id another
// owner or inventory holds: INTEGRITY).
void spatial_migration_begin(framework::Invocation invocation);

// Command `spatial_migration_get`, arguments `ownerId` and `runId` (request
// texts of at most 256 bytes): the owner's run, at any stage and resolution,
// or null.
void spatial_migration_get(framework::Invocation invocation);

}  // namespace vk::migration
