/*
 * Seals a run's pre-migration snapshot into a passphrase-encrypted JSON envelope and turns such an
 * envelope back into the snapshot. Export goes from the repository's run and backup through the
 * sealing step to the envelope writer; import goes from the shape check through the opening step
 * to a full parse of the snapshot, and reads no repository. Both directions build the associated
 * data with one helper and rely on the same constants, so changing either makes files already
 * written fail to open. Each command takes the shared recovery permit first and moves it, with the
 * passphrase, into the blocking step, which then owns both.
 */
#include "spatial/migration/recovery_file.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include "common/runtime.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "framework/app.hpp"
#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/key_labels.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/migration_records.hpp"
#include "spatial/recovery_params.hpp"
#include "store/migration_queries.hpp"

// The envelope: "kdf" is the recovery envelope's RecoveryKdf, "salt" 16
// bytes, "nonce" 12 bytes, "ciphertext" standard padded base64 of the
// AES-256-GCM ciphertext and its 16-byte tag, "ciphertextChecksum" the
// SHA-256 of the decoded ciphertext, tag included, in 64 lower-case hex
// digits. The key is the recovery passphrase key (Argon2id,
// spatial/recovery.hpp); the plaintext is "VKMIGR01" followed by the
// snapshot's canonical bytes; the associated data is length-prefixed: the
// migration recovery label, the version (4 bytes big-endian), the kind, owner
// id, run id, backup id, inventory checksum, then memory, passes and lanes
// (4 bytes big-endian each), so that no member can be swapped for another
// run's.

namespace vk::migration {
namespace {

using framework::field;
using framework::read_text_value;
using spatial::kMaxPassphraseBytes;
using spatial::kMaxRecoveryFieldText;
using spatial::kMinPassphraseBytes;
using spatial::kRecoveryFailed;
using spatial::kValidation;

// Fits the shared KDF reader into the field table below, so "kdf" follows the same reading rules
// here as in the recovery envelope.
framework::ReadResult<spatial::RecoveryKdf> read_kdf_value(const nlohmann::json& value) {
  return spatial::visit_recovery_kdf(value);
}

// The order counts: an envelope given as an array is matched by position, and the JSON writer
// below puts out the same names in the same order. A new member has to be added in both places,
// and to the associated data if changing it must make opening fail.
constexpr auto kEnvelopeSpec = framework::record_spec(
    "MigrationRecoveryEnvelope",
    field<&MigrationRecoveryEnvelope::version, framework::read_u32_value>("version"),
    field<&MigrationRecoveryEnvelope::kind, read_text_value>("kind"),
    field<&MigrationRecoveryEnvelope::owner_id, read_text_value>("ownerId"),
    field<&MigrationRecoveryEnvelope::run_id, read_text_value>("runId"),
    field<&MigrationRecoveryEnvelope::backup_id, read_text_value>("backupId"),
    field<&MigrationRecoveryEnvelope::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationRecoveryEnvelope::kdf, read_kdf_value>("kdf"),
    field<&MigrationRecoveryEnvelope::salt, read_text_value>("salt"),
    field<&MigrationRecoveryEnvelope::nonce, read_text_value>("nonce"),
    field<&MigrationRecoveryEnvelope::ciphertext, read_text_value>("ciphertext"),
    field<&MigrationRecoveryEnvelope::ciphertext_checksum, read_text_value>("ciphertextChecksum"));

// Growing to the capacity first brings the unused tail into reach: with 100 bytes in use and room
// for 128, all 128 are overwritten. The resize never exceeds the capacity, so it cannot reallocate
// and leave the old block behind unwiped.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// A view, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Counts bytes, not characters, and both ends are allowed. A letter that takes two bytes in UTF-8
// counts twice towards the minimum and the maximum.
bool passphrase_fits(const SecretBytes& passphrase) noexcept {
  return passphrase.size() >= kMinPassphraseBytes && passphrase.size() <= kMaxPassphraseBytes;
}

bool names_fit(std::string_view text, std::size_t limit) noexcept {
  return text.size() <= limit && !is_blank(text);
}

// Used for the salt and the nonce; a failing random source ends the export, so neither is ever
// replaced by a fixed value.
SpatialResult<SecretBytes> random_bytes(std::size_t size) {
  auto bytes = crypto::random_secret(size);
  if (!bytes) return unexpected(kRecoveryFailed);
  return std::move(*bytes);
}

// ---- Export

struct ExportSource {
  std::string backup_id;
  // Comes from the run record, not from the backup. The import later compares the parsed
  // snapshot's own checksum with it.
  std::string inventory_checksum;
  // The opened canonical bytes, moved rather than copied on their way to the sealing step.
  SecretBytes snapshot;
};

SpatialResult<ExportSource> read_export_source(const SpatialRepository& repository,
                                               std::string_view owner_id, std::string_view run_id) {
  auto read = read_run_and_backup(repository, owner_id, run_id);
  if (!read) return unexpected(read.error());
  // Bound by reference, so the moves below empty the records held in `read`. The snapshot has to
  // be loaded before that, as it still needs both of them whole.
  auto& [run, backup] = *read;
  auto parsed = load_run_backup_snapshot(repository, owner_id, run, backup);
  if (!parsed) return unexpected(parsed.error());
  return ExportSource{std::move(backup.id), std::move(run.inventory_checksum),
                      std::move(parsed->canonical_bytes)};
}

}  // namespace

Expected<MigrationRecoveryEnvelope, std::string> read_migration_recovery_envelope(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  // This has to come before the record is read: a JSON object value keeps one entry per key, so
  // the record reader alone could not tell that a name was given twice.
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kEnvelopeSpec);
}

std::string write_migration_recovery_envelope_json(const MigrationRecoveryEnvelope& envelope) {
  std::string out;
  // The ciphertext makes up nearly all of the text, so reserving for it avoids copying megabytes
  // while the string grows. The 512 is only a hint for the other members; long ids just cost
  // another growth.
  out.reserve(envelope.ciphertext.size() + 512);
  out += R"({"version":)" + std::to_string(envelope.version) + ',';
  append_text_member(out, "kind", envelope.kind);
  out += ',';
  append_text_member(out, "ownerId", envelope.owner_id);
  out += ',';
  append_text_member(out, "runId", envelope.run_id);
  out += ',';
  append_text_member(out, "backupId", envelope.backup_id);
  out += ',';
  append_text_member(out, "inventoryChecksum", envelope.inventory_checksum);
  out += ',';
  // Appends the whole member, its name included; only the commas around it are written here.
  spatial::write_recovery_kdf_json(out, envelope.kdf);
  out += ',';
  append_text_member(out, "salt", envelope.salt);
  out += ',';
  append_text_member(out, "nonce", envelope.nonce);
  out += ',';
  append_text_member(out, "ciphertext", envelope.ciphertext);
  out += ',';
  append_text_member(out, "ciphertextChecksum", envelope.ciphertext_checksum);
  out += '}';
  return out;
}

// The KDF numbers must equal the constants, not just stay under a limit, so a file cannot ask for
// a costlier derivation. It also means that changing a constant refuses files written before. Salt
// and nonce are only capped in length here; their exact sizes are checked when they are decoded.
SpatialResult<void> validate_recovery_envelope(const MigrationRecoveryEnvelope& envelope) {
  const bool valid = envelope.version == kRecoveryFileVersion &&
                     envelope.kind == kRecoveryFileKind &&
                     envelope.kdf.algorithm == spatial::kRecoveryAlgorithm &&
                     envelope.kdf.memory_kib == spatial::kRecoveryMemoryKib &&
                     envelope.kdf.iterations == spatial::kRecoveryIterations &&
                     envelope.kdf.parallelism == spatial::kRecoveryParallelism &&
                     names_fit(envelope.owner_id, kMaxRecoveryFileIdBytes) &&
                     names_fit(envelope.run_id, kMaxRecoveryFileIdBytes) &&
                     names_fit(envelope.backup_id, kMaxRecoveryFileBackupIdBytes) &&
                     is_lower_hex_digest(envelope.inventory_checksum) &&
                     is_lower_hex_digest(envelope.ciphertext_checksum) &&
                     envelope.salt.size() <= kMaxRecoveryFieldText &&
                     envelope.nonce.size() <= kMaxRecoveryFieldText &&
                     envelope.ciphertext.size() <= kMaxRecoveryFileCiphertextText;
  if (!valid) return unexpected(kRecoveryFailed);
  return {};
}

// Version, kind and KDF numbers come from the constants, not from an envelope. That works for
// opening because the shape check has already required the envelope's values to equal them.
// Sealing and opening must produce identical bytes, so the order of the parts is part of the file
// format.
SpatialResult<std::vector<std::uint8_t>> build_recovery_aad(std::string_view owner_id,
                                                            std::string_view run_id,
                                                            std::string_view backup_id,
                                                            std::string_view inventory_checksum) {
  const auto version = spatial::be32_part(kRecoveryFileVersion);
  const auto memory = spatial::be32_part(spatial::kRecoveryMemoryKib);
  const auto passes = spatial::be32_part(spatial::kRecoveryIterations);
  const auto lanes = spatial::be32_part(spatial::kRecoveryParallelism);
  // The length in front of each part keeps neighbours apart: owner "ab" with run "c" and owner "a"
  // with run "bc" would otherwise join to the same bytes.
  auto aad = spatial::build_length_prefixed_aad(
      {spatial::labels::bytes_of(spatial::labels::kMigrationRecoveryAad), version,
       bytes_of(kRecoveryFileKind), bytes_of(owner_id), bytes_of(run_id), bytes_of(backup_id),
       bytes_of(inventory_checksum), memory, passes, lanes});
  if (!aad) return unexpected(spatial::map_key_error(aad.error()));
  return std::move(*aad);
}

SpatialResult<MigrationRecoveryEnvelope> seal_recovery_file(
    std::string_view owner_id, std::string_view run_id, std::string_view backup_id,
    std::string_view inventory_checksum, SecretBytes snapshot, SecretBytes passphrase,
    PermitGate::Hold permit, const crypto::Argon2idFunction& derive) {
  // Locals are destroyed in reverse order, so the permit, declared first, is given back last,
  // after the key, plaintext, snapshot and passphrase are gone. Moving the arguments into locals
  // also ties their end to this body rather than to the caller's expression.
  const PermitGate::Hold held = std::move(permit);
  const SecretBytes phrase = std::move(passphrase);
  const SecretBytes canonical = std::move(snapshot);
  // Checked before any random bytes or derivation are spent. A snapshot above the limit would give
  // a file too large for the import to accept.
  if (!passphrase_fits(phrase) || canonical.size() > kMaxSnapshotCanonicalBytes)
    return unexpected(kRecoveryFailed);
  // A fresh salt gives each export its own key even if the passphrase is reused, and a fresh nonce
  // keeps to GCM's rule that a key and nonce pair must not serve twice.
  auto salt = random_bytes(spatial::kRecoverySaltSize);
  if (!salt) return unexpected(salt.error());
  auto nonce = random_bytes(spatial::kRecoveryNonceSize);
  if (!nonce) return unexpected(nonce.error());
  auto key = spatial::derive_passphrase_key(phrase.span(), salt->span(), derive);
  if (!key) return unexpected(key.error());

  SecretBytes plaintext;
  // The full length is reserved up front, so the appends need not move the plaintext to a larger
  // block. The magic goes first because opening compares and strips the leading 8 bytes: a
  // snapshot of 1,000 bytes is sealed as 1,008.
  plaintext.reserve(kRecoveryFileMagic.size() + canonical.size());
  plaintext.append(kRecoveryFileMagic);
  plaintext.append(canonical.span());
  auto aad = build_recovery_aad(owner_id, run_id, backup_id, inventory_checksum);
  if (!aad) return unexpected(aad.error());
  auto sealed = crypto::aes256gcm_seal(key->span(), nonce->span(), *aad, plaintext.span());
  if (!sealed) return unexpected(kRecoveryFailed);

  MigrationRecoveryEnvelope envelope;
  envelope.version = kRecoveryFileVersion;
  envelope.kind = std::string(kRecoveryFileKind);
  envelope.owner_id = std::string(owner_id);
  envelope.run_id = std::string(run_id);
  envelope.backup_id = std::string(backup_id);
  envelope.inventory_checksum = std::string(inventory_checksum);
  envelope.kdf = spatial::current_recovery_kdf();
  // Encoding consumes the salt and the nonce, so it has to wait until the derivation and the
  // cipher have read them.
  envelope.salt = spatial::encode_base64_standard(std::move(*salt));
  envelope.nonce = spatial::encode_base64_standard(std::move(*nonce));
  envelope.ciphertext_checksum = sha256_hex(std::span<const std::uint8_t>(*sealed));
  // The encoder takes its input as SecretBytes, so the bytes are copied over first. The checksum
  // and this copy both have to precede the wipe, which leaves the vector empty.
  SecretBytes ciphertext{std::span<const std::uint8_t>(*sealed)};
  wipe(*sealed);
  envelope.ciphertext = spatial::encode_base64_standard(std::move(ciphertext));
  return envelope;
}

SpatialResult<SecretBytes> open_recovery_file(const MigrationRecoveryEnvelope& envelope,
                                              SecretBytes passphrase, PermitGate::Hold permit,
                                              const crypto::Argon2idFunction& derive) {
  const PermitGate::Hold held = std::move(permit);
  const SecretBytes phrase = std::move(passphrase);
  // Repeated although the import command has checked already: this function can be called
  // directly, and the associated data below is right only for an envelope that passed.
  if (auto shape = validate_recovery_envelope(envelope); !shape) return unexpected(shape.error());
  if (!passphrase_fits(phrase)) return unexpected(kRecoveryFailed);
  auto salt = spatial::decode_recovery_salt(envelope.salt);
  if (!salt) return unexpected(kRecoveryFailed);
  auto nonce = spatial::decode_recovery_nonce(envelope.nonce);
  if (!nonce) return unexpected(kRecoveryFailed);
  // The limit is 16,777,216 snapshot bytes, 8 of magic and 16 of tag, 16,777,240 in all. In base64
  // that is 5,592,414 groups of four characters, or 22,369,656, the text limit of the shape check.
  auto ciphertext =
      spatial::decode_base64_exact(envelope.ciphertext, kMaxRecoveryFileCiphertextBytes);
  if (!ciphertext) return unexpected(kRecoveryFailed);
  // A damaged or mismatched file is refused before it costs a derivation.
  if (sha256_hex(ciphertext->span()) != envelope.ciphertext_checksum)
    return unexpected(kRecoveryFailed);

  auto key = spatial::derive_passphrase_key(phrase.span(), salt->span(), derive);
  if (!key) return unexpected(kRecoveryFailed);
  auto aad = build_recovery_aad(envelope.owner_id, envelope.run_id, envelope.backup_id,
                                envelope.inventory_checksum);
  if (!aad) return unexpected(kRecoveryFailed);
  // A wrong passphrase shows up only here: it derives another key and the tag does not match. A
  // changed owner, run, backup or inventory checksum fails the same way, through the associated
  // data.
  auto plaintext = crypto::aes256gcm_open(key->span(), nonce->span(), *aad, ciphertext->span());
  if (!plaintext) return unexpected(kRecoveryFailed);
  // The length test also guards the subspan below, which is undefined for fewer than 8 bytes. A
  // plaintext of the magic alone passes and gives empty bytes, which the JSON step then refuses.
  if (plaintext->size() < kRecoveryFileMagic.size() ||
      plaintext->view().substr(0, kRecoveryFileMagic.size()) != kRecoveryFileMagic)
    return unexpected(kRecoveryFailed);
  return SecretBytes(plaintext->span().subspan(kRecoveryFileMagic.size()));
}

SpatialResult<ParsedPreMigrationSnapshot> restore_recovery_snapshot(
    SecretBytes snapshot, std::string_view inventory_checksum) {
  auto value = json::read_json(snapshot.view());
  if (!value) return unexpected(kRecoveryFailed);
  // The parse hashes the bytes, checks they are the value's canonical text
  // and validates every source; the bytes are wiped with its result.
  auto parsed = parse_canonical_pre_migration_snapshot(std::move(*value), std::move(snapshot));
  // The cipher proves only that the envelope still names the checksum it was sealed with; this
  // comparison ties that checksum to the snapshot itself.
  if (!parsed || parsed->inventory_checksum != inventory_checksum)
    return unexpected(kRecoveryFailed);
  return std::move(*parsed);
}

// Reads only the four identifiers of the envelope, so the import can pass one whose other members
// are unset.
std::string write_migration_recovery_import_json(const MigrationRecoveryEnvelope& envelope,
                                                 const ParsedPreMigrationSnapshot& snapshot) {
  // A valid snapshot's canonical text is also its compact text with keys in
  // byte order: it is the snapshot as a JSON value.
  const std::string_view text = snapshot.canonical_bytes.view();
  std::string out;
  out.reserve(text.size() + 512);
  out += '{';
  append_text_member(out, "ownerId", envelope.owner_id);
  out += ',';
  append_text_member(out, "runId", envelope.run_id);
  out += ',';
  append_text_member(out, "backupId", envelope.backup_id);
  out += ',';
  append_text_member(out, "inventoryChecksum", envelope.inventory_checksum);
  out += ",\"snapshot\":";
  out += text;
  out += '}';
  return out;
}

void spatial_migration_recovery_export_with(framework::Invocation invocation,
                                            const crypto::Argon2idFunction& derive) {
  std::string owner_id;
  std::string run_id;
  spatial::RecoveryPassphrase passphrase;
  auto call = MigrationCall::open_with(invocation, arg("ownerId", owner_id), arg("runId", run_id),
                                       secret_arg("passphrase", passphrase));
  if (!call) return;
  // The passphrase is looked at only in the sealing step.
  if (!validate_request_text(owner_id) || !validate_request_text(run_id))
    return call->reject(kValidation);
  spatial::SpatialRepositoryState& state = call->state();
  Runtime& runtime = invocation.app().runtime();
  // The state stays held shared until the envelope is built, so no lock can
  // close the repository underneath the export.
  auto envelope = call->with_repository(
      [&](const SpatialRepository& repository) -> SpatialResult<MigrationRecoveryEnvelope> {
        // Taken inside the repository call but before the backup is opened: a locked repository is
        // reported as such, and a busy permit costs no decryption.
        auto permit = state.recovery_permit.try_acquire();
        if (!permit) return unexpected(kRecoveryFailed);
        auto source = read_export_source(repository, owner_id, run_id);
        if (!source) return unexpected(source.error());
        // The result has two layers: the outer one tells whether the work ran, the inner one is
        // the sealing's own. The closure owns the snapshot, passphrase and permit and has its own
        // copies of the ids.
        auto sealed = runtime.run_blocking(
            state.waits.blocking_work,
            [owner = owner_id, run = run_id, from = std::move(*source),
             phrase = std::move(passphrase.bytes), held = std::move(*permit), derive]() mutable {
              return seal_recovery_file(owner, run, from.backup_id, from.inventory_checksum,
                                        std::move(from.snapshot), std::move(phrase),
                                        std::move(held), derive);
            });
        if (!sealed) return unexpected(kRecoveryFailed);
        // Hands on the inner result unchanged, so a derivation or associated data error keeps its
        // own code.
        return std::move(*sealed);
      });
  if (!envelope) return call->reject(envelope.error());
  call->answer(write_migration_recovery_envelope_json(*envelope));
}

void spatial_migration_recovery_import_with(framework::Invocation invocation,
                                            const crypto::Argon2idFunction& derive) {
  spatial::RecoveryPassphrase passphrase;
  MigrationRecoveryEnvelope envelope;
  std::string expected_owner;
  std::string expected_run;
  std::string expected_backup;
  std::string expected_inventory;
  auto call = MigrationCall::open_with(
      invocation, secret_arg("passphrase", passphrase), arg("envelope", envelope),
      arg("expectedOwnerId", expected_owner), arg("expectedRunId", expected_run),
      arg("expectedBackupId", expected_backup),
      arg("expectedInventoryChecksum", expected_inventory));
  if (!call) return;
  // Compared before a permit or a derivation is spent. These names are still unproven at this
  // point; the cipher confirms them later, so a match here plus a successful opening means the
  // file belongs to the expected run.
  if (!validate_recovery_envelope(envelope) || envelope.owner_id != expected_owner ||
      envelope.run_id != expected_run || envelope.backup_id != expected_backup ||
      envelope.inventory_checksum != expected_inventory)
    return call->reject(kRecoveryFailed);
  spatial::SpatialRepositoryState& state = call->state();
  auto permit = state.recovery_permit.try_acquire();
  if (!permit) return call->reject(kRecoveryFailed);
  // The answer names what the envelope names; the large texts go to the
  // blocking step.
  MigrationRecoveryEnvelope names;
  // Copied now because the closure below takes the envelope by move.
  names.owner_id = envelope.owner_id;
  names.run_id = envelope.run_id;
  names.backup_id = envelope.backup_id;
  names.inventory_checksum = envelope.inventory_checksum;
  auto opened = invocation.app().runtime().run_blocking(
      state.waits.blocking_work,
      [sealed = std::move(envelope), phrase = std::move(passphrase.bytes),
       held = std::move(*permit), derive]() mutable {
        return open_recovery_file(sealed, std::move(phrase), std::move(held), derive);
      });
  // Both layers are tested, the outer first, since the inner result exists only if the work ran.
  if (!opened || !*opened) return call->reject(kRecoveryFailed);
  // Runs after the blocking step, when the permit has already been given back, so parsing a large
  // snapshot does not keep another export or import out.
  auto snapshot = restore_recovery_snapshot(std::move(**opened), names.inventory_checksum);
  if (!snapshot) return call->reject(snapshot.error());
  call->answer(write_migration_recovery_import_json(names, *snapshot));
}

void spatial_migration_recovery_export(framework::Invocation invocation) {
  spatial_migration_recovery_export_with(std::move(invocation), crypto::argon2id_derive);
}

void spatial_migration_recovery_import(framework::Invocation invocation) {
  spatial_migration_recovery_import_with(std::move(invocation), crypto::argon2id_derive);
}

}  // namespace vk::migration
