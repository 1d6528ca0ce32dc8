/*
 * Seals a run's snapshot bytes for storage, opens them again and checks that the result belongs to
 * the run. Sealing and opening derive the same key and rebuild the same associated data, so the
 * owner, run and inventory given at opening must equal those given at sealing. A later step reads
 * the run and its backup from the store, then hands both to the snapshot loader, which decrypts,
 * parses and compares the result with the run. A failing step returns its error at once, and no
 * state is kept between calls.
 */
#include "spatial/migration/migration_backup.hpp"

#include <utility>

#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "json/reader.hpp"
#include "platform/random.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/key_labels.hpp"
#include "spatial/migration/command_frame.hpp"
#include "store/migration_project.hpp"
#include "store/migration_queries.hpp"

// Format, encryption version 1:
//   key      HKDF-SHA256 of the root key, info labels::kMigrationBackupKeyInfo
//   nonce    12 random bytes, new for every sealing
//   AAD      length-prefixed: labels::kMigrationBackupAad, the version as 4
//            bytes big-endian, owner id, run id, inventory checksum
//   stored   ciphertext followed by the 16-byte tag
//   checksum SHA-256 of the stored bytes, 64 lower-case hex digits

namespace vk::migration {
namespace {

using spatial::kIntegrity;

constexpr std::string_view kActive = "ACTIVE";
using spatial::kValidation;
using spatial::map_key_error;

// The fixed info label is the only input besides the root key, so all backups under one root key
// share one derived key. With another label, backups already stored would no longer open.
SpatialResult<SecretBytes> backup_key(ByteSpan root_key) {
  auto key = spatial::derive_subkey(
      root_key, spatial::labels::bytes_of(spatial::labels::kMigrationBackupKeyInfo));
  if (!key) return unexpected(map_key_error(key.error()));
  return std::move(*key);
}

}  // namespace

SpatialResult<std::vector<std::uint8_t>> migration_backup_aad(std::string_view owner_id,
                                                              std::string_view run_id,
                                                              std::string_view inventory_checksum) {
  // Version 1 becomes the bytes 00 00 00 01. The local must outlive the call below, which gets
  // only a view of it.
  const auto version = spatial::be32_part(static_cast<std::uint32_t>(kBackupEncryptionVersion));
  // Each part carries its length, so the borders between parts count: owner "ab" with run "c"
  // gives other bytes than owner "a" with run "bc". The order of the parts belongs to the stored
  // format, since any change makes the tag of earlier backups fail.
  auto aad = spatial::build_length_prefixed_aad(
      {spatial::labels::bytes_of(spatial::labels::kMigrationBackupAad), ByteSpan(version),
       spatial::text_part(owner_id), spatial::text_part(run_id),
       spatial::text_part(inventory_checksum)});
  if (!aad) return unexpected(map_key_error(aad.error()));
  return std::move(*aad);
}

SpatialResult<SealedBackup> seal_migration_backup(ByteSpan root_key, std::string_view owner_id,
                                                  std::string_view run_id,
                                                  std::string_view inventory_checksum,
                                                  ByteSpan plaintext) {
  auto key = backup_key(root_key);
  if (!key) return unexpected(key.error());
  SealedBackup sealed;
  sealed.nonce.resize(crypto::kGcmNonceSize);
  // GCM loses its protection when a nonce repeats under one key, and the key here is shared by
  // many backups, so sealing stops if no fresh bytes can be had.
  if (!platform::fill_random(sealed.nonce)) return unexpected(kIntegrity);
  auto aad = migration_backup_aad(owner_id, run_id, inventory_checksum);
  if (!aad) return unexpected(aad.error());
  auto ciphertext = crypto::aes256gcm_seal(key->span(), sealed.nonce, *aad, plaintext);
  if (!ciphertext) return unexpected(kIntegrity);
  sealed.ciphertext = std::move(*ciphertext);
  // Taken over the encrypted bytes and the tag, so damage shows without the key. The nonce is not
  // covered; a changed nonce makes the tag check fail instead.
  sealed.checksum = sha256_hex(ByteSpan(sealed.ciphertext));
  return sealed;
}

SpatialResult<SecretBytes> open_migration_backup(ByteSpan root_key, std::string_view owner_id,
                                                 std::string_view run_id,
                                                 std::string_view inventory_checksum,
                                                 ByteSpan nonce, ByteSpan ciphertext,
                                                 std::string_view checksum) {
  // A damaged or swapped row costs no key work.
  if (sha256_hex(ciphertext) != checksum) return unexpected(kIntegrity);
  if (nonce.size() != crypto::kGcmNonceSize) return unexpected(kIntegrity);
  auto key = backup_key(root_key);
  if (!key) return unexpected(key.error());
  auto aad = migration_backup_aad(owner_id, run_id, inventory_checksum);
  if (!aad) return unexpected(aad.error());
  // A wrong root key, nonce, owner, run or inventory fails the tag just as an altered byte does,
  // and the caller gets one error for all of them.
  auto plaintext = crypto::aes256gcm_open(key->span(), nonce, *aad, ciphertext);
  if (!plaintext) return unexpected(kIntegrity);
  return std::move(*plaintext);
}

SpatialResult<std::pair<store::MigrationRun, store::MigrationBackup>> read_run_and_backup(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    std::string_view run_id) {
  auto run = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_run(connection, owner_id, run_id);
  });
  if (!run) return unexpected(run.error());
  // The outer result tells whether the read worked, the inner one whether a run was found. A
  // failed read keeps its own error; only an absent run becomes VALIDATION.
  if (!*run) return unexpected(kValidation);
  auto backup = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_backup(connection, owner_id, run_id);
  });
  if (!backup) return unexpected(backup.error());
  if (!*backup) return unexpected(kValidation);
  return std::pair{std::move(**run), std::move(**backup)};
}

SpatialResult<std::pair<store::MigrationRun, store::MigrationBackup>> read_active_run_and_backup(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    std::string_view run_id, std::string_view inventory_checksum) {
  auto read = read_run_and_backup(repository, owner_id, run_id);
  if (!read) return read;
  // An absent run has already come back as VALIDATION, so CONFLICT means that the run and its
  // backup exist but no longer fit the request.
  if (read->first.inventory_checksum != inventory_checksum || read->first.resolution != kActive)
    return unexpected(spatial::kConflict);
  return read;
}

SpatialResult<store::SpatialProject> load_bound_project(
    const spatial::SpatialRepository& repository, const store::MigrationAccessInput& binding) {
  auto project = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_project(connection, binding.owner_id, binding.run_id,
                                         binding.inventory_checksum, binding.project_id);
  });
  if (!project) return unexpected(project.error());
  if (!*project) return unexpected(spatial::kConflict);
  return std::move(**project);
}

SpatialResult<ParsedPreMigrationSnapshot> load_run_backup_snapshot(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    const store::MigrationRun& run, const store::MigrationBackup& backup) {
  auto plaintext =
      open_migration_backup(repository.root_key.span(), owner_id, run.id, run.inventory_checksum,
                            backup.nonce, backup.ciphertext, backup.checksum);
  if (!plaintext) return unexpected(plaintext.error());
  // The parse reads the plaintext through a view, so it must come before the plaintext is moved
  // away below.
  auto snapshot = json::read_json(plaintext->view());
  if (!snapshot) return unexpected(kIntegrity);
  // The plaintext moves into the parse and is wiped with it, on every path.
  auto parsed = parse_canonical_pre_migration_snapshot(std::move(*snapshot), std::move(*plaintext));
  if (!parsed) return unexpected(parsed.error());
  // Authentic bytes are still compared with the run: a run with source count 3 whose snapshot
  // yields two present sources ends as INTEGRITY. The cast gives both counts the same signed type.
  if (parsed->inventory_checksum != run.inventory_checksum ||
      static_cast<std::int64_t>(parsed->sources.size()) != run.source_count) {
    return unexpected(kIntegrity);
  }
  return std::move(*parsed);
}

}  // namespace vk::migration
