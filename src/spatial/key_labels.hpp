#pragma once
// Every fixed label of the key hierarchy, in one place. Each is part of the
// stored data's format: databases, envelopes, artifacts and recovery files
// written under one value cannot be read under another, so none of these may
// ever change once data exists. All are ASCII and pairwise distinct, so no
// two purposes can ever derive the same key or accept each other's
// ciphertexts; both properties are checked when this header is compiled.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vk::spatial::labels {

// HKDF salt of every subkey derivation.
inline constexpr std::string_view kDerivationSalt = "vk-zudud-aziri-hkdf-salt-v1";
// HKDF info of the database key.
inline constexpr std::string_view kDatabaseKeyInfo = "vk-zudud-aziri-sqlcipher-key-v1";
// HKDF info of the project-key wrapping key.
inline constexpr std::string_view kWrappingKeyInfo = "vk-zudud-aziri-project-wrap-key-v1";
// First associated-data part of every project-key envelope.
inline constexpr std::string_view kEnvelopeAad = "vk-zudud-aziri-pkenv-v1";
// HKDF info of an artifact chunk key.
inline constexpr std::string_view kChunkKeyInfo = "vk-zudud-aziri-artifact-chunk-v1";
// First associated-data part of every artifact chunk.
inline constexpr std::string_view kChunkAad = "vk-za-chunk-ad-v1";
// First associated-data part of a recovery envelope.
inline constexpr std::string_view kRecoveryAad = "vk-za-recovery-ad-v1";
// HKDF info of the migration backup key.
inline constexpr std::string_view kMigrationBackupKeyInfo = "vk-zudud-aziri-migration-backup-v1";
// First associated-data part of a migration backup.
inline constexpr std::string_view kMigrationBackupAad = "vk-za-mbackup-ad-v1";
// First associated-data part of a migration recovery file.
inline constexpr std::string_view kMigrationRecoveryAad = "vk-za-mrecovery-ad-v1";

// A label's bytes, for key derivation and associated data.
inline std::span<const std::uint8_t> bytes_of(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

namespace detail {

struct LabelSpec {
  std::string_view value;
  std::size_t length;
};

// The lengths are part of the format as much as the values.
inline constexpr std::array<LabelSpec, 10> kAll = {{
    {kDerivationSalt, 27},
    {kDatabaseKeyInfo, 31},
    {kWrappingKeyInfo, 34},
    {kEnvelopeAad, 23},
    {kChunkKeyInfo, 32},
    {kChunkAad, 17},
    {kRecoveryAad, 20},
    {kMigrationBackupKeyInfo, 34},
    {kMigrationBackupAad, 19},
    {kMigrationRecoveryAad, 21},
}};

constexpr bool lengths_hold() {
  for (const auto& spec : kAll) {
    if (spec.value.size() != spec.length) return false;
  }
  return true;
}

constexpr bool all_printable_ascii() {
  for (const auto& spec : kAll) {
    for (const char c : spec.value) {
      if (c < 0x21 || c > 0x7e) return false;
    }
  }
  return true;
}

constexpr bool pairwise_distinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i].value == kAll[j].value) return false;
    }
  }
  return true;
}

static_assert(lengths_hold(), "a key-hierarchy label has the wrong length");
static_assert(all_printable_ascii(), "a key-hierarchy label is not printable ASCII");
static_assert(pairwise_distinct(), "two key-hierarchy labels are equal");

}  // namespace detail
}  // namespace vk::spatial::labels
