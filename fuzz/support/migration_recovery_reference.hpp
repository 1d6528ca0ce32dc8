/*
 * Builds one sealed migration recovery file from constants alone, so that each process that calls
 * the builder gets identical bytes. The snapshot text is prefixed with the file magic and sealed
 * with AES-256-GCM under a key derived from kRecoveryPassphrase and a fixed salt. The identifiers
 * and the inventory checksum go into the additional authenticated data and again, as plain text,
 * into the envelope. The result carries both the raw parts and the envelope that encodes them, and
 * a caller has to look for an empty ciphertext before using either.
 */
#pragma once
// The migration recovery file the migration recovery entry opens: a snapshot
// the legacy snapshot generator wrote (every source missing), sealed for fixed
// identifiers with fixed salt and nonce under the recovery entry's stand-in
// derivation (recovery_reference.hpp). Shared by the entry and the seed
// writer, so the seeds hold this file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "recovery_reference.hpp"
#include "spatial/migration/recovery_file.hpp"
#include "spatial/recovery_params.hpp"

namespace vk::fuzz {

// Canonical text; its inventory checksum is kMigrationRecoveryInventory.
inline constexpr std::string_view kMigrationRecoverySnapshot =
    R"json({"inventoryChecksum":"458bc47558598e21184bc01681105a367f74bdadf855a1a8bf5738bc5448fbab",)json"
    R"json("kind":"VELKOR_LEGACY_VASTU_PRE_MIGRATION","sources":[{"byteSize":0,"indexedDbRecords":n)json"
    R"json(ull,"parsedStatus":"MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING")json"
    R"json(,"sourceChecksum":"d022e83228273298f70a737285fdfc3bbdbf7a0e9bff1bc401b80111eaa11c91","so)json"
    R"json(urceKey":"vk-vastu-floorplan","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_MISSING")json"
    R"json(]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus":"MISSING","rawChecksum":null,"ra)json"
    R"json(wUtf16Le":null,"readStatus":"MISSING","sourceChecksum":"14cbc8501a58441bb8f7a8f894705135)json"
    R"json(234096551e74a588741ccfe49395e84c","sourceKey":"vk-vastu-plan","storageKind":"LOCAL_STORA)json"
    R"json(GE","warnings":["SOURCE_MISSING"]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus":)json"
    R"json("MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING","sourceChecksum":")json"
    R"json(33a8e0cfd654c5915726b183dcdb8b19a92bf7feefc9339e45dd8ed578a2f1a4","sourceKey":"vk-vastu-)json"
    R"json(cad","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_MISSING"]},{"byteSize":0,"indexed)json"
    R"json(DbRecords":null,"parsedStatus":"MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatu)json"
    R"json(s":"MISSING","sourceChecksum":"bb1e86f90df3f5cda63652a03bc1196b201282f70c21e445e8b0623a0)json"
    R"json(a15a7ca","sourceKey":"vk-vastu-graph","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_)json"
    R"json(MISSING"]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus":"MISSING","rawChecksum":)json"
    R"json(null,"rawUtf16Le":null,"readStatus":"MISSING","sourceChecksum":"3c38cf373d5ce73207c383a9)json"
    R"json(110a254af2b42d9c886238c3438db2759665b028","sourceKey":"vk-vastu-property","storageKind":)json"
    R"json("LOCAL_STORAGE","warnings":["SOURCE_MISSING"]},{"byteSize":0,"indexedDbRecords":null,"pa)json"
    R"json(rsedStatus":"MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING","sourc)json"
    R"json(eChecksum":"d1296ff106831b688bcdede6266ada385aaeecced84f9533d79cea812965f6eb","sourceKey)json"
    R"json(":"vk-vastu-dosha-placements","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_MISSING")json"
    R"json(]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus":"MISSING","rawChecksum":null,"ra)json"
    R"json(wUtf16Le":null,"readStatus":"MISSING","sourceChecksum":"94bba3b38c3e23905abb67008c62e034)json"
    R"json(21e9ac54651192cc2c45dcecdf7ef1a0","sourceKey":"vk-vastu-ayadi-dims","storageKind":"LOCAL)json"
    R"json(_STORAGE","warnings":["SOURCE_MISSING"]},{"byteSize":0,"indexedDbRecords":null,"parsedSt)json"
    R"json(atus":"MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING","sourceCheck)json"
    R"json(sum":"997ad07e194a38c0f8fed8fa20caecc75a9209d42e335639b9bc6f423bd475f6","sourceKey":"vk-)json"
    R"json(vastu-remedy-checklist","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_MISSING"]},{"b)json"
    R"json(yteSize":0,"indexedDbRecords":null,"parsedStatus":"MISSING","rawChecksum":null,"rawUtf16)json"
    R"json(Le":null,"readStatus":"MISSING","sourceChecksum":"40710b6de30c1c04ffd51f3dc78ab2be3c54ef)json"
    R"json(53ad5220d0959fed431a09d1cb","sourceKey":"vk-vastu-plan-compare","storageKind":"LOCAL_STO)json"
    R"json(RAGE","warnings":["SOURCE_MISSING"]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus)json"
    R"json(":"MISSING","rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING","sourceChecksum")json"
    R"json(:"887be9349b2662351220c21b709aba5bead5ddc0982e6ef1844a356d6a7769ae","sourceKey":"vk-vast)json"
    R"json(u-3d-capture","storageKind":"LOCAL_STORAGE","warnings":["SOURCE_MISSING"]},{"byteSize":0)json"
    R"json(,"indexedDbRecords":null,"parsedStatus":"MISSING","rawChecksum":null,"rawUtf16Le":null,")json"
    R"json(readStatus":"MISSING","sourceChecksum":"be4f6f3916a94e935b50b7e2ad7b60f92b99b935f47bb92c)json"
    R"json(96eed3258fed1ca9","sourceKey":"vk-vastu-world-jobs","storageKind":"LOCAL_STORAGE","warni)json"
    R"json(ngs":["SOURCE_MISSING"]},{"byteSize":0,"indexedDbRecords":null,"parsedStatus":"MISSING",)json"
    R"json("rawChecksum":null,"rawUtf16Le":null,"readStatus":"MISSING","sourceChecksum":"be5f2fa9a5)json"
    R"json(b58318bce187d454e5f155e9a69604dbf2f95438af89789dec550c","sourceKey":"indexeddb:velkor-va)json"
    R"json(stu/captures","storageKind":"INDEXED_DB","warnings":["SOURCE_MISSING"]}],"version":1})json";
// The same 64 hex digits open the snapshot text above as "inventoryChecksum". Nothing ties the two
// copies together at compile time, so a changed snapshot needs both updated.
inline constexpr std::string_view kMigrationRecoveryInventory =
    "458bc47558598e21184bc01681105a367f74bdadf855a1a8bf5738bc5448fbab";
// These three identifiers are each used twice, in the authenticated data and in the envelope. Both
// uses must take the same constant, since GCM opens only with the exact authenticated data it was
// sealed with.
inline constexpr std::string_view kMigrationRecoveryOwner = "owner-7";
inline constexpr std::string_view kMigrationRecoveryRun = "run-7";
inline constexpr std::string_view kMigrationRecoveryBackup = "backup-7";

// The same salt, nonce and ciphertext in two forms: raw bytes here, base64 text inside the
// envelope. A change to one form does not reach the other.
struct MigrationRecoveryReference {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;  // tag included; empty when sealing failed
  // Left default-constructed when the key, the authenticated data or the sealing fails.
  migration::MigrationRecoveryEnvelope envelope;
};

// Takes no input and uses no randomness. On failure it returns early with salt and nonce filled,
// rather than reporting an error.
inline MigrationRecoveryReference make_migration_recovery_reference() {
  MigrationRecoveryReference r;
  // 16 bytes, 0x30 to 0x3f. The sum is an int, hence the cast back to a byte.
  for (std::uint8_t i = 0; i < 16; ++i) r.salt.push_back(static_cast<std::uint8_t>(0x30 + i));
  // 12 bytes, 0x70 to 0x7b, the usual GCM nonce length. Repeating a nonce under one key is
  // acceptable only because key and plaintext are fixed too, so the same message is sealed each
  // time.
  for (std::uint8_t i = 0; i < 12; ++i) r.nonce.push_back(static_cast<std::uint8_t>(0x70 + i));
  // The salt must be complete by now, because it is hashed into the key. stand_in_derive reads
  // only the output size from the parameters and fails unless it is 32, the key length AES-256
  // needs.
  const auto key =
      stand_in_derive(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(kRecoveryPassphrase.data()),
                          kRecoveryPassphrase.size()),
                      r.salt, spatial::kRecoveryArgon2id);
  const auto aad =
      migration::build_recovery_aad(kMigrationRecoveryOwner, kMigrationRecoveryRun,
                                    kMigrationRecoveryBackup, kMigrationRecoveryInventory);
  if (!key || !aad) return r;
  // The snapshot follows the magic directly, with no separator or length between them, so a reader
  // has to strip exactly the magic's bytes to get the JSON.
  std::string plaintext(migration::kRecoveryFileMagic);
  plaintext += kMigrationRecoverySnapshot;
  auto sealed = crypto::aes256gcm_seal(
      key->span(), r.nonce, *aad,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                    plaintext.size()));
  if (!sealed) return r;
  // The move comes before the encoding and checksum below, which both read r.ciphertext.
  r.ciphertext = std::move(*sealed);
  auto& e = r.envelope;
  e.version = migration::kRecoveryFileVersion;
  e.kind = std::string(migration::kRecoveryFileKind);
  e.owner_id = std::string(kMigrationRecoveryOwner);
  e.run_id = std::string(kMigrationRecoveryRun);
  e.backup_id = std::string(kMigrationRecoveryBackup);
  e.inventory_checksum = std::string(kMigrationRecoveryInventory);
  // The envelope states the current derivation settings, although the key came from
  // stand_in_derive. It therefore opens only when the opener is given that same function; real
  // Argon2id would yield another key and fail authentication.
  e.kdf = spatial::current_recovery_kdf();
  e.salt = base64_encode(r.salt);
  e.nonce = base64_encode(r.nonce);
  e.ciphertext = base64_encode(r.ciphertext);
  // Hashes the raw ciphertext with its tag, not the base64 text stored in the line above.
  e.ciphertext_checksum = sha256_hex(std::span<const std::uint8_t>(r.ciphertext));
  return r;
}

}  // namespace vk::fuzz
