/*
 * Stores a run's pre-migration snapshot as an encrypted backup and reads it back. A store request
 * is checked and parsed, then held against the run; a backup that already exists is compared with
 * the request, and otherwise the snapshot is sealed, opened again as proof and inserted. If the
 * insert meets a conflict, the backup stored by then decides the answer. Storing answers with the
 * run, reading with the snapshot and the backup's own fields.
 */
#include "spatial/migration/backup_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"

namespace vk::migration {
namespace {

using spatial::kConflict;
using spatial::kIntegrity;
using spatial::kValidation;
using store::MigrationBackup;
using store::MigrationRun;

constexpr std::string_view kActive = "ACTIVE";

// Covers the identifiers and the time only; the snapshot and its checksum are left to
// parse_pre_migration_snapshot.
SpatialResult<void> validate_backup_store_input(const MigrationBackupStoreInput& input) {
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.inventory_checksum);
      !valid)
    return valid;
  if (!validate_request_text(input.backup_id) || !is_rfc3339_timestamp(input.created_at))
    return unexpected(kValidation);
  return {};
}

SpatialResult<std::optional<MigrationRun>> read_run(const SpatialRepository& repository,
                                                    std::string_view owner_id,
                                                    std::string_view run_id) {
  return read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_run(connection, owner_id, run_id);
  });
}

SpatialResult<std::optional<MigrationBackup>> read_backup(const SpatialRepository& repository,
                                                          std::string_view owner_id,
                                                          std::string_view run_id) {
  return read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_backup(connection, owner_id, run_id);
  });
}

// Seals the canonical bytes and proves the seal by opening it again; the row
// to insert.
SpatialResult<MigrationBackup> seal_and_prove(const SpatialRepository& repository,
                                              const MigrationBackupStoreInput& input,
                                              const SecretBytes& canonical) {
  const ByteSpan root_key = repository.root_key.span();
  auto sealed = seal_migration_backup(root_key, input.owner_id, input.run_id,
                                      input.inventory_checksum, canonical.span());
  if (!sealed) return unexpected(sealed.error());
  // The proof uses the sealed parts exactly as they will be stored, so a backup that does not open
  // is found while nothing has been written yet.
  auto proof =
      open_migration_backup(root_key, input.owner_id, input.run_id, input.inventory_checksum,
                            sealed->nonce, sealed->ciphertext, sealed->checksum);
  if (!proof) return unexpected(proof.error());
  // Opening without an error is not enough: the plaintext must also equal the canonical bytes that
  // were sealed.
  if (proof->view() != canonical.view()) return unexpected(kIntegrity);
  // The request's `created_at` fills both time fields. backup_matches_request relies on this when
  // it compares both with that one value.
  return MigrationBackup{input.backup_id,
                         input.run_id,
                         kBackupEncryptionVersion,
                         std::string(kBackupAlgorithm),
                         std::move(sealed->nonce),
                         std::move(sealed->ciphertext),
                         std::move(sealed->checksum),
                         input.created_at,
                         input.created_at};
}

// A transaction that lost to a concurrent change: the stored backup decides
// whether this request was already served.
SpatialResult<MigrationRun> settle_by_reading_back(const SpatialRepository& repository,
                                                   const MigrationBackupStoreInput& input) {
  auto run = read_run(repository, input.owner_id, input.run_id);
  if (!run) return unexpected(run.error());
  if (!*run) return unexpected(kValidation);
  auto backup = read_backup(repository, input.owner_id, input.run_id);
  if (!backup) return unexpected(backup.error());
  // Without a backup the conflict had some other cause, so the request was not served and CONFLICT
  // stands. Unlike store_backup, this path does not ask whether the run is still ACTIVE; it only
  // confirms a backup that is already there.
  if (!*backup || (*run)->inventory_checksum != input.inventory_checksum)
    return unexpected(kConflict);
  auto matches = backup_matches_request(repository.root_key.span(), input, **backup);
  if (!matches) return unexpected(matches.error());
  if (!*matches) return unexpected(kConflict);
  return std::move(**run);
}

SpatialResult<MigrationRun> store_backup(const SpatialRepository& repository,
                                         const MigrationBackupStoreInput& input,
                                         const ParsedPreMigrationSnapshot& parsed) {
  auto run = read_run(repository, input.owner_id, input.run_id);
  if (!run) return unexpected(run.error());
  if (!*run) return unexpected(kValidation);
  // Tested before an existing backup is looked for, so repeating a request after the run has left
  // ACTIVE gives CONFLICT even when the backup would match.
  if ((*run)->inventory_checksum != input.inventory_checksum || (*run)->resolution != kActive)
    return unexpected(kConflict);
  // The run expects one item per present source; a snapshot that lacks some
  // of the sources counts only those it has.
  if ((*run)->source_count != static_cast<std::int64_t>(parsed.sources.size()))
    return unexpected(kValidation);

  auto existing = read_backup(repository, input.owner_id, input.run_id);
  if (!existing) return unexpected(existing.error());
  // A run keeps the backup it has: an equal request gets the run back and nothing is written, a
  // different one gets CONFLICT.
  if (*existing) {
    auto matches = backup_matches_request(repository.root_key.span(), input, **existing);
    if (!matches) return unexpected(matches.error());
    if (!*matches) return unexpected(kConflict);
    return std::move(**run);
  }

  // The parser's canonical bytes are sealed rather than the request's own text, which is why the
  // read command can return the plaintext directly.
  auto row = seal_and_prove(repository, input, parsed.canonical_bytes);
  if (!row) return unexpected(row.error());
  auto stored = store::store_migration_backup(*repository.store, input.owner_id, *row);
  if (!stored) {
    // Another request may have stored a backup since the lookup above. Only a conflict is settled
    // this way; other store errors are mapped and returned.
    if (stored.error().kind() == store::StoreErrorKind::Conflict)
      return settle_by_reading_back(repository, input);
    return unexpected(spatial::spatial_error_from_store(stored.error()));
  }
  // Read again so that the answer shows the run as it stands after the insert, not the copy read
  // before it.
  auto after = read_run(repository, input.owner_id, input.run_id);
  if (!after) return unexpected(after.error());
  // The run was found at the start, so its absence now is INTEGRITY and not the VALIDATION given
  // for an unknown run.
  if (!*after) return unexpected(kIntegrity);
  return std::move(**after);
}

}  // namespace

// True means the same request, false a readable backup of a different one, and an error that the
// two could not be compared. Callers turn false into CONFLICT and pass the error on.
SpatialResult<bool> backup_matches_request(ByteSpan root_key,
                                           const MigrationBackupStoreInput& input,
                                           const MigrationBackup& backup) {
  auto plaintext =
      open_migration_backup(root_key, input.owner_id, input.run_id, input.inventory_checksum,
                            backup.nonce, backup.ciphertext, backup.checksum);
  if (!plaintext) return unexpected(plaintext.error());
  auto stored = json::read_json(plaintext->view());
  // Cleared before the parse result is tested, so the decrypted text is wiped on the failure path
  // as well.
  plaintext->clear();
  if (!stored) return unexpected(kIntegrity);
  // The id and both times count as part of the request: the same snapshot sent with a new
  // `backup_id` does not match. Snapshots are compared as JSON values, not as text.
  if (backup.id != input.backup_id || backup.verified_at != input.created_at ||
      backup.created_at != input.created_at || !json::json_values_equal(*stored, input.snapshot))
    return false;
  // Computed afresh from the stored JSON, since `snapshot_checksum` is a digest of the snapshot's
  // canonical form. A request with an equal snapshot but another checksum therefore gives false.
  auto checksum = json::canonical_sha256_hex(*stored);
  if (!checksum) return unexpected(kValidation);
  return *checksum == input.snapshot_checksum;
}

void spatial_migration_backup_store(framework::Invocation invocation) {
  MigrationBackupStoreInput input;
  auto call = MigrationCall::open_with(invocation, take_arg("input", input));
  if (!call) return;
  if (auto valid = validate_backup_store_input(input); !valid) return call->reject(valid.error());
  // Parsed and canonicalised before the state lock is taken.
  auto parsed = parse_pre_migration_snapshot(input.snapshot, input.snapshot_checksum);
  if (!parsed) return call->reject(parsed.error());
  // The inventory checksum stands both in the request and inside the snapshot. They must agree,
  // because the backup is sealed with the request's value.
  if (parsed->inventory_checksum != input.inventory_checksum) return call->reject(kValidation);
  auto run = call->with_repository([&](const SpatialRepository& repository) {
    return store_backup(repository, input, *parsed);
  });
  if (!run) return call->reject(run.error());
  call->answer(serialize_migration_run(*run));
}

void spatial_migration_backup_read(framework::Invocation invocation) {
  std::string owner_id;
  std::string run_id;
  auto call = MigrationCall::open_with(invocation, arg("ownerId", owner_id), arg("runId", run_id));
  if (!call) return;
  // The two ids come as plain arguments here, so they get the text rule directly instead of
  // through validate_backup_store_input.
  if (!validate_request_text(owner_id) || !validate_request_text(run_id))
    return call->reject(kValidation);
  // Declared outside the lambda because the answer needs the backup's id, run id and time after
  // the repository call has ended. It is dereferenced only once `opened` is known to have
  // succeeded, and by then it has been set.
  std::optional<MigrationBackup> backup;
  auto opened = call->with_repository(
      [&](const SpatialRepository& repository) -> SpatialResult<ParsedPreMigrationSnapshot> {
        auto run = read_run(repository, owner_id, run_id);
        if (!run) return unexpected(run.error());
        if (!*run) return unexpected(kValidation);
        auto stored = read_backup(repository, owner_id, run_id);
        if (!stored) return unexpected(stored.error());
        // An unknown run and a run without a backup give the same VALIDATION, so the caller cannot
        // tell which one was missing.
        if (!*stored) return unexpected(kValidation);
        backup = std::move(*stored);
        return load_run_backup_snapshot(repository, owner_id, **run, *backup);
      });
  if (!opened) return call->reject(opened.error());
  // A valid snapshot holds only ASCII keys and no floating-point number, so
  // its canonical text (the plaintext) is also its compact text, keys in byte
  // order: it is the snapshot as written back.
  const std::string_view snapshot = opened->canonical_bytes.view();
  std::string out;
  // The 256 extra bytes are room for member names, punctuation, the checksum and the time. This is
  // only a reservation; a longer answer makes the string grow.
  out.reserve(snapshot.size() + backup->id.size() + backup->run_id.size() + 256);
  out += '{';
  append_text_member(out, "backupId", backup->id);
  out += ',';
  append_text_member(out, "runId", backup->run_id);
  out += ",\"snapshot\":";
  // Appended without quotes or escaping, so "snapshot" becomes a nested object and not a string.
  // The view borrows from `opened`, which must stay alive up to this point.
  out += snapshot;
  out += ',';
  append_text_member(out, "snapshotChecksum", opened->snapshot_checksum);
  out += ',';
  append_text_member(out, "verifiedAt", backup->verified_at);
  out += '}';
  call->answer(std::move(out));
}

}  // namespace vk::migration
