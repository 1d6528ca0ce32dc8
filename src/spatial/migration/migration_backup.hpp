#pragma once
// A migration run's backup: the canonical bytes of its pre-migration snapshot
// sealed with AES-256-GCM under a key derived from the repository's root key,
// bound to owner, run and inventory by the associated data, and the opening
// that every later step of the run uses instead of trusting the page to send
// the legacy data again. Stored: ciphertext then the 16-byte tag, with its
// SHA-256 checksum (encryption version 1; the layout is in
// migration_backup.cpp).
//
// Nothing here takes a lock or touches the store; everything is synchronous
// and may run on any thread. The derived key and every plaintext are wiped
// on every path.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret_bytes.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"

namespace vk::migration {

inline constexpr std::int64_t kBackupEncryptionVersion = 1;
inline constexpr std::string_view kBackupAlgorithm = "AES-256-GCM";

using ByteSpan = std::span<const std::uint8_t>;
using spatial::SpatialResult;

struct SealedBackup {
  std::vector<std::uint8_t> nonce;       // 12 bytes
  std::vector<std::uint8_t> ciphertext;  // encrypted bytes, then the tag
  std::string checksum;                  // sha256_hex of `ciphertext`
};

// The associated data of the backup of `run_id` of `owner_id`. A part of 2^32
// bytes or more: VALIDATION.
[[nodiscard]] SpatialResult<std::vector<std::uint8_t>> migration_backup_aad(
    std::string_view owner_id, std::string_view run_id, std::string_view inventory_checksum);

// Seals `plaintext` with a fresh nonce. Errors: the key derivation's
// (INTEGRITY), the associated data's (VALIDATION), a failing random source or
// cipher (INTEGRITY).
[[nodiscard]] SpatialResult<SealedBackup> seal_migration_backup(ByteSpan root_key,
                                                                std::string_view owner_id,
                                                                std::string_view run_id,
                                                                std::string_view inventory_checksum,
                                                                ByteSpan plaintext);

// Opens a stored backup, stopping at the first failure: the ciphertext's
// SHA-256 must equal `checksum` (before any key work), the nonce must be 12
// bytes, then the key, the associated data (its VALIDATION returned as is)
// and the tag; every other failure is INTEGRITY.
[[nodiscard]] SpatialResult<SecretBytes> open_migration_backup(ByteSpan root_key,
                                                               std::string_view owner_id,
                                                               std::string_view run_id,
                                                               std::string_view inventory_checksum,
                                                               ByteSpan nonce, ByteSpan ciphertext,
                                                               std::string_view checksum);

// Opens `backup` for the request's owner and the run's id and inventory
// checksum, then requires the plaintext to be JSON, to be exactly the
// canonical text of a valid snapshot, and the snapshot to be this run's: its
// inventory checksum the run's, and as many present sources as the run's
// sourceCount. The result's canonical_bytes are the plaintext itself (wiped
// with the result), its snapshot_checksum their SHA-256, its sources one
// result per PRESENT source in registry order. Errors: open_migration_backup's; VALIDATION when the
// snapshot holds a key no document may hold; INTEGRITY for every other failure. Takes no lock: the
// caller holds the state's lock and has read run and backup.
// The owner's run and that run's backup, each read under its own hold of the
// store lock; VALIDATION when either is missing. Takes the store lock; the
// caller holds the state's lock.
[[nodiscard]] SpatialResult<std::pair<store::MigrationRun, store::MigrationBackup>>
read_run_and_backup(const spatial::SpatialRepository& repository, std::string_view owner_id,
                    std::string_view run_id);

// As read_run_and_backup, for a run still ACTIVE whose inventory checksum is
// `inventory_checksum`: CONFLICT when it is resolved or its inventory differs.
[[nodiscard]] SpatialResult<std::pair<store::MigrationRun, store::MigrationBackup>>
read_active_run_and_backup(const spatial::SpatialRepository& repository, std::string_view owner_id,
                           std::string_view run_id, std::string_view inventory_checksum);

// The project that `binding` names for its owner's ACTIVE run of its
// inventory (store::load_migration_project), read under one hold of the store
// lock; CONFLICT when there is none. The caller holds the state's lock.
[[nodiscard]] SpatialResult<store::SpatialProject> load_bound_project(
    const spatial::SpatialRepository& repository, const store::MigrationAccessInput& binding);

[[nodiscard]] SpatialResult<ParsedPreMigrationSnapshot> load_run_backup_snapshot(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    const store::MigrationRun& run, const store::MigrationBackup& backup);

}  // namespace vk::migration
