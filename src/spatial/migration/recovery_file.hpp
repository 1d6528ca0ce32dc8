#pragma once
// The migration recovery file: a run's pre-migration snapshot sealed under a
// passphrase, so the user can keep it outside the database, and opened again
// without the database.
//
// Format (MigrationRecoveryEnvelope): a JSON object of exactly "version" 1,
// "kind" "SPATIAL_MIGRATION_DATA", "ownerId", "runId", "backupId",
// "inventoryChecksum", "kdf", "salt", "nonce", "ciphertext" and
// "ciphertextChecksum", in this order; AES-256-GCM under the recovery
// passphrase key, with the version, kind, ids, inventory checksum and KDF
// parameters bound as associated data (the layout is in recovery_file.cpp).
//
// Both commands take the state's recovery permit without waiting and hold it
// while they derive and seal or open. Passphrases, keys, plaintexts and
// snapshot bytes are wiped on every path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/permit.hpp"
#include "common/secret_bytes.hpp"
#include "crypto/argon2id.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/recovery.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::migration {

inline constexpr std::uint32_t kRecoveryFileVersion = 1;
inline constexpr std::string_view kRecoveryFileKind = "SPATIAL_MIGRATION_DATA";
inline constexpr std::string_view kRecoveryFileMagic = "VKMIGR01";
inline constexpr std::size_t kMaxRecoveryFileIdBytes = 128;
inline constexpr std::size_t kMaxRecoveryFileBackupIdBytes = 256;
// The 16 MiB snapshot, the magic and the tag; and its base64 length.
inline constexpr std::size_t kMaxRecoveryFileCiphertextBytes = 16'777'240;
inline constexpr std::size_t kMaxRecoveryFileCiphertextText = 22'369'656;

struct MigrationRecoveryEnvelope {
  std::uint32_t version = 0;
  std::string kind;
  std::string owner_id;
  std::string run_id;
  std::string backup_id;
  std::string inventory_checksum;
  spatial::RecoveryKdf kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  std::string ciphertext_checksum;
};

// Reads an envelope from an object of exactly the eleven members (each once)
// or an array of the eleven values in format order: texts only from strings,
// "version" as u32, "kdf" as visit_recovery_kdf reads it. The error is the
// value reader's text; the values are not checked here.
[[nodiscard]] Expected<MigrationRecoveryEnvelope, std::string> read_migration_recovery_envelope(
    const json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// The envelope as compact JSON, members in format order.
[[nodiscard]] std::string write_migration_recovery_envelope_json(
    const MigrationRecoveryEnvelope& envelope);

// The shape rules, in this order: version, kind, kdf, owner id and run id
// (not blank, at most 128 bytes), backup id (not blank, at most 256), the two
// checksums (64 lower-case hex digits), salt and nonce texts (at most 512
// bytes), ciphertext text (at most 22,369,656 bytes). RECOVERY_FAILED.
[[nodiscard]] spatial::SpatialResult<void> validate_recovery_envelope(
    const MigrationRecoveryEnvelope& envelope);

// The ten-part associated data. A part of 2^32 bytes or more fails with the
// key hierarchy's mapped error.
[[nodiscard]] spatial::SpatialResult<std::vector<std::uint8_t>> build_recovery_aad(
    std::string_view owner_id, std::string_view run_id, std::string_view backup_id,
    std::string_view inventory_checksum);

// The export's blocking step: seals `snapshot` (canonical bytes, at most 16
// MiB) with a fresh salt, then nonce, under the passphrase (12 to 1024 bytes).
// Everything handed in is wiped and the permit given back before it returns.
// A wrong passphrase length, an oversized snapshot, a failing random source
// or cipher: RECOVERY_FAILED; the derivation's and the AAD's errors as they
// are. Blocking and memory-hard.
[[nodiscard]] spatial::SpatialResult<MigrationRecoveryEnvelope> seal_recovery_file(
    std::string_view owner_id, std::string_view run_id, std::string_view backup_id,
    std::string_view inventory_checksum, SecretBytes snapshot, SecretBytes passphrase,
    PermitGate::Hold permit, const crypto::Argon2idFunction& derive);

// The import's blocking step: the shape rules again, the passphrase length,
// exact base64 and sizes, the ciphertext checksum (before any derivation),
// then derivation, opening and the magic. Gives the bytes after the magic;
// every failure is RECOVERY_FAILED. Passphrase and permit as above.
[[nodiscard]] spatial::SpatialResult<SecretBytes> open_recovery_file(
    const MigrationRecoveryEnvelope& envelope, SecretBytes passphrase, PermitGate::Hold permit,
    const crypto::Argon2idFunction& derive);

// The import's last steps on opened snapshot bytes (consumed): JSON, the
// snapshot's canonical checksum and full parse, the canonical bytes equal to
// the bytes given, the inventory checksum equal to `inventory_checksum`.
// Every failure is RECOVERY_FAILED. Pure; any thread.
[[nodiscard]] spatial::SpatialResult<ParsedPreMigrationSnapshot> restore_recovery_snapshot(
    SecretBytes snapshot, std::string_view inventory_checksum);

// {"ownerId","runId","backupId","inventoryChecksum","snapshot"} of an import,
// the identifiers taken from the envelope.
[[nodiscard]] std::string write_migration_recovery_import_json(
    const MigrationRecoveryEnvelope& envelope, const ParsedPreMigrationSnapshot& snapshot);

// Command `spatial_migration_recovery_export`, arguments `ownerId`, `runId`
// (request texts) and `passphrase`: the run's backup snapshot as an envelope,
// at any stage and resolution. LOCKED for another window or a locked
// repository; VALIDATION for bad ids or a run or backup not found; the backup
// opening's errors; RECOVERY_FAILED for a busy permit and every failure of
// the sealing, the passphrase length included. Holds the state shared
// throughout; changes nothing.
void spatial_migration_recovery_export(framework::Invocation invocation);

// Command `spatial_migration_recovery_import`, arguments `passphrase`,
// `envelope`, `expectedOwnerId`, `expectedRunId`, `expectedBackupId`,
// `expectedInventoryChecksum`: the snapshot the envelope holds. LOCKED for
// another window; RECOVERY_FAILED for every other failure. Takes no state
// lock and reads no store, so it works while the repository is locked.
void spatial_migration_recovery_import(framework::Invocation invocation);

// The same with the passphrase-key derivation supplied by the caller, so
// tests can count, stall or fail it.
void spatial_migration_recovery_export_with(framework::Invocation invocation,
                                            const crypto::Argon2idFunction& derive);
void spatial_migration_recovery_import_with(framework::Invocation invocation,
                                            const crypto::Argon2idFunction& derive);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationRecoveryEnvelope> {
  static Expected<migration::MigrationRecoveryEnvelope, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_recovery_envelope(value, repeats);
  }
};

}  // namespace vk::framework
