// Fuzz entry: opening a migration recovery file. The bytes are read as the
// import reads its `envelope` argument, checked against the reference file's
// identifiers (support/migration_recovery_reference.hpp) and opened with its
// passphrase under the cheap stand-in derivation; what opens is restored to
// its snapshot.
// Properties: whatever opens names the reference's identifiers, salt, nonce
// and ciphertext (the tag refuses every change that matters) and restores to
// the reference snapshot; the reference itself, and a file the export's own
// sealing makes of the same snapshot, open and restore.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/base64.hpp"
#include "common/permit.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "migration_recovery_reference.hpp"

namespace {

namespace migration = vk::migration;
using vk::SecretBytes;

SecretBytes passphrase() { return SecretBytes::from_text(vk::fuzz::kRecoveryPassphrase); }

// The import's steps after reading: shape, expected identifiers, opening,
// restoring. The snapshot's canonical text on success.
vk::spatial::SpatialResult<std::string> import(const migration::MigrationRecoveryEnvelope& e) {
  if (auto shape = migration::validate_recovery_envelope(e); !shape)
    return vk::unexpected(shape.error());
  if (e.owner_id != vk::fuzz::kMigrationRecoveryOwner ||
      e.run_id != vk::fuzz::kMigrationRecoveryRun ||
      e.backup_id != vk::fuzz::kMigrationRecoveryBackup ||
      e.inventory_checksum != vk::fuzz::kMigrationRecoveryInventory)
    return vk::unexpected(vk::spatial::kRecoveryFailed);
  static vk::PermitGate gate;
  auto permit = gate.try_acquire();
  VK_FUZZ_CHECK(permit.has_value());
  auto opened =
      migration::open_recovery_file(e, passphrase(), std::move(*permit), vk::fuzz::stand_in_derive);
  if (!opened) return vk::unexpected(opened.error());
  auto restored = migration::restore_recovery_snapshot(std::move(*opened), e.inventory_checksum);
  if (!restored) return vk::unexpected(restored.error());
  return std::string(restored->canonical_bytes.view());
}

const vk::fuzz::MigrationRecoveryReference& reference() {
  static const vk::fuzz::MigrationRecoveryReference made = [] {
    auto r = vk::fuzz::make_migration_recovery_reference();
    VK_FUZZ_CHECK(!r.ciphertext.empty());
    const auto opened = import(r.envelope);
    VK_FUZZ_CHECK(opened && *opened == vk::fuzz::kMigrationRecoverySnapshot);
    // The export's own sealing, with a fresh salt and nonce.
    vk::PermitGate gate;
    auto permit = gate.try_acquire();
    VK_FUZZ_CHECK(permit.has_value());
    const auto fresh = migration::seal_recovery_file(
        r.envelope.owner_id, r.envelope.run_id, r.envelope.backup_id, r.envelope.inventory_checksum,
        SecretBytes::from_text(vk::fuzz::kMigrationRecoverySnapshot), passphrase(),
        std::move(*permit), vk::fuzz::stand_in_derive);
    VK_FUZZ_CHECK(fresh.has_value());
    const auto reopened = import(*fresh);
    VK_FUZZ_CHECK(reopened && *reopened == vk::fuzz::kMigrationRecoverySnapshot);
    return r;
  }();
  return made;
}

bool decodes_to(const std::string& text, const std::vector<std::uint8_t>& bytes) {
  const auto decoded = vk::base64_decode(text);
  return decoded && *decoded == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& ref = reference();
  const auto value = vk::json::read_json(vk::fuzz::as_text(data, size));
  if (!value) return 0;
  const auto envelope = migration::read_migration_recovery_envelope(*value);
  if (!envelope) return 0;
  const auto opened = import(*envelope);
  if (!opened) return 0;
  VK_FUZZ_CHECK(*opened == vk::fuzz::kMigrationRecoverySnapshot);
  VK_FUZZ_CHECK(envelope->version == migration::kRecoveryFileVersion &&
                envelope->kind == migration::kRecoveryFileKind);
  VK_FUZZ_CHECK(decodes_to(envelope->salt, ref.salt) && decodes_to(envelope->nonce, ref.nonce) &&
                decodes_to(envelope->ciphertext, ref.ciphertext) &&
                envelope->ciphertext_checksum == ref.envelope.ciphertext_checksum);
  return 0;
}
