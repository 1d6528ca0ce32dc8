#pragma once
// The twelve legacy sources of the floor-plan migration, the statuses derived
// for them and the warning codes that this layer derives. The registry order is
// the order of a snapshot's entries, of migration items and of report entries.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "store/migration_rows.hpp"

namespace vk::migration {

// Storage kinds.
inline constexpr std::string_view kLocalStorage = "LOCAL_STORAGE";
inline constexpr std::string_view kIndexedDb = "INDEXED_DB";

// One registry row: five fixed texts. The description takes part in no check.
struct LegacySourceRow {
  std::string_view key;
  std::string_view storage_kind;          // kLocalStorage or kIndexedDb
  std::string_view role;                  // "CANONICAL_GEOMETRY", "ALTERNATE_GEOMETRY", ...
  std::string_view proposed_destination;  // "ACTIVE_REVISION", "RECOVERY_ARTIFACT", ...
  std::string_view description;
};

inline constexpr std::size_t kLegacySourceCount = 12;
inline constexpr std::size_t kFloorPlanRow = 0;
inline constexpr std::size_t kLocalCaptureRow = 9;
inline constexpr std::size_t kIndexedDbCaptureRow = 11;

inline constexpr std::array<LegacySourceRow, kLegacySourceCount> kLegacySourceRegistry{{
    {"vk-vastu-floorplan", kLocalStorage, "CANONICAL_GEOMETRY", "ACTIVE_REVISION",
     "Legacy drawn floor plan"},
    {"vk-vastu-plan", kLocalStorage, "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT",
     "Legacy image-overlay plan"},
    {"vk-vastu-cad", kLocalStorage, "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT",
     "Legacy CAD geometry"},
    {"vk-vastu-graph", kLocalStorage, "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT",
     "Legacy analysed house graph"},
    {"vk-vastu-property", kLocalStorage, "ATTACHMENT", "REVISION_ATTACHMENT",
     "Legacy property classification"},
    {"vk-vastu-dosha-placements", kLocalStorage, "ATTACHMENT", "REVISION_ATTACHMENT",
     "Legacy dosha placements"},
    {"vk-vastu-ayadi-dims", kLocalStorage, "ATTACHMENT", "REVISION_ATTACHMENT",
     "Legacy Ayadi dimensions"},
    {"vk-vastu-remedy-checklist", kLocalStorage, "ATTACHMENT", "REVISION_ATTACHMENT",
     "Legacy remedy checklist"},
    {"vk-vastu-plan-compare", kLocalStorage, "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy plan comparison"},
    {"vk-vastu-3d-capture", kLocalStorage, "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy localStorage 3D capture"},
    {"vk-vastu-world-jobs", kLocalStorage, "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy world-generation jobs"},
    {"indexeddb:velkor-vastu/captures", kIndexedDb, "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy IndexedDB 3D captures"},
}};

// The store keeps its own table of keys and roles for its checks; the two
// must name the same sources with the same roles in the same order.
constexpr bool registry_matches_store() {
  if (kLegacySourceRegistry.size() != store::kLegacySources.size()) return false;
  for (std::size_t i = 0; i < kLegacySourceRegistry.size(); ++i) {
    if (kLegacySourceRegistry[i].key != store::kLegacySources[i].key ||
        kLegacySourceRegistry[i].role != store::kLegacySources[i].role) {
      return false;
    }
  }
  return true;
}
static_assert(registry_matches_store(), "legacy source registry and store table differ");

// The position of `key` in the registry (exact bytes); none for any other key.
[[nodiscard]] constexpr std::optional<std::size_t> legacy_source_index(
    std::string_view key) noexcept {
  for (std::size_t i = 0; i < kLegacySourceRegistry.size(); ++i) {
    if (kLegacySourceRegistry[i].key == key) return i;
  }
  return std::nullopt;
}

// The status derived for a source.
enum class LegacyParsedStatus : unsigned char { Valid, Malformed, Conflicting, Missing };

// "VALID", "MALFORMED", "CONFLICTING" or "MISSING".
[[nodiscard]] constexpr std::string_view parsed_status_text(LegacyParsedStatus status) noexcept {
  switch (status) {
    case LegacyParsedStatus::Valid:
      return "VALID";
    case LegacyParsedStatus::Malformed:
      return "MALFORMED";
    case LegacyParsedStatus::Conflicting:
      return "CONFLICTING";
    case LegacyParsedStatus::Missing:
      break;
  }
  return "MISSING";
}

// Read statuses of a snapshot entry.
inline constexpr std::string_view kReadPresent = "PRESENT";
inline constexpr std::string_view kReadMissing = "MISSING";

// The warning codes derived from a snapshot.
inline constexpr std::string_view kWarningSourceMissing = "SOURCE_MISSING";
inline constexpr std::string_view kWarningParseFailed = "PARSE_FAILED";
inline constexpr std::string_view kWarningDuplicateCapture = "DUPLICATE_CAPTURE_SOURCE";
inline constexpr std::string_view kWarningConflictingCapture = "CONFLICTING_CAPTURE_SOURCE";

}  // namespace vk::migration
