#pragma once
// The commands that store a run's backup and read it back, in the migration
// command frame (command_frame.hpp).
#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/migration_records.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// True when the stored backup already holds exactly this request: its id,
// verified-at and created-at equal the input's backupId and createdAt (bytes),
// its opened snapshot equals the input's (json_values_equal: the integer 1
// and the double 1.0 differ, key order does not count), and that snapshot's
// canonical SHA-256 is the input's snapshotChecksum. The backup is opened for
// the input's owner, run and inventory checksum. Errors: the opening's, a
// plaintext that is not JSON (INTEGRITY), the canonical digest's
// (VALIDATION). The plaintext is wiped before this returns.
[[nodiscard]] SpatialResult<bool> backup_matches_request(ByteSpan root_key,
                                                         const MigrationBackupStoreInput& input,
                                                         const store::MigrationBackup& backup);

// Command `spatial_migration_backup_store`, argument `input`
// (MigrationBackupStoreInput): parses the snapshot (before any lock), checks
// it against the run, seals its canonical bytes, proves the seal by opening
// it, and stores the backup while moving the run to BACKUP_COMPLETE; answers
// the run. A repeat of the stored request answers the run as it is now; any
// other request for a run with a backup, or for a rolled-back run, is
// CONFLICT. The run's sourceCount must be the snapshot's number of present
// sources (VALIDATION otherwise).
void spatial_migration_backup_store(framework::Invocation invocation);

// Command `spatial_migration_backup_read`, arguments `ownerId` and `runId`
// (request texts): {"backupId","runId","snapshot","snapshotChecksum",
// "verifiedAt"} of the run's backup, opened and checked again; at any stage
// and resolution.
void spatial_migration_backup_read(framework::Invocation invocation);

}  // namespace vk::migration
