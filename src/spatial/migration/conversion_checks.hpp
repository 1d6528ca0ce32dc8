#pragma once
// How the native side holds the interface's conversion of the legacy floor
// plan to account. The interface builds the converted snapshot; these checks
// say which conversion warnings its report must list, which property program
// the floor plan maps to, and whether the snapshot is bound to the floor plan,
// the run's backup and the floor plan's source checksum. They also decide when
// a legacy attachment cannot be kept beside the converted plan.
//
// Every function is pure and re-entrant; every failure is the one VALIDATION
// error, which names no rule.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::migration {

// The distance, in metres, within which a wall hosts an opening (inclusive).
inline constexpr double kOpeningHostTolerance = 0.25;
inline constexpr double kFeetPerMetre = 3.280839895013123;

inline constexpr std::string_view kFloorPlanSourceKey = "vk-vastu-floorplan";
inline constexpr std::string_view kLegacyFloorPlanNamespace = "com.velkor.legacy.floorplan-v1";

// The warning codes of the floor plan source, in ascending byte order, each
// once: the four due always, the wall and furniture estimates, a candidate
// identifier that is not an identifier (LEGACY_ID_CANONICALIZED), passages,
// and openings that no wall hosts. VALIDATION when the floor plan lacks what
// the derivation reads (a plan the legacy content rules accepted never does).
[[nodiscard]] spatial::SpatialResult<std::vector<std::string>> collect_conversion_warnings(
    const json::Value& floor_plan);

// True when some wall of `walls` (the floor plan's array) lies within
// kOpeningHostTolerance of (px, py), the opening's centre already scaled.
// Each wall end is scaled by `scale`; the distance is to the wall segment (a
// wall of zero length is its point). A wall that is not an object, lacks
// `from` or `to`, or has a coordinate that is not a number hosts nothing.
[[nodiscard]] bool opening_on_wall(const json::Value& walls, double scale, double px,
                                   double py) noexcept;

// The project's property program of the floor plan's `propertyType`: home ->
// "residential", shop -> "retail", land -> "plot"; apartment, office,
// factory, farm unchanged. VALIDATION for any other value or none.
[[nodiscard]] spatial::SpatialResult<std::string_view> map_property_program(
    const json::Value& floor_plan);

// The converted snapshot is bound to the floor plan, to `backup_id` and to
// `source_checksum` (the floor plan source's): the metadata's unit, program
// and times, its legacy provenance, exactly one floor-plan extension entry
// carrying the floor plan's own values, and legacy provenance and legacy
// extensions on every entity of the eight collections.
[[nodiscard]] spatial::SpatialResult<void> check_converted_snapshot(
    const json::Value& snapshot, const json::Value& floor_plan, std::string_view backup_id,
    std::string_view source_checksum);

// The one warning that keeps an attachment source out of the project, or
// none: only a VALID-or-CONFLICTING ATTACHMENT with parsed content can have
// one. Dosha placements and remedy checklists always do; Ayadi dimensions
// when they do not fit the floor plan's outline (either orientation, within
// max(1 %, 0.1 ft) of each extent); a property classification when it
// disagrees with the floor plan's type; any other attachment always.
[[nodiscard]] std::optional<std::string_view> derive_attachment_warnings(
    const LegacySourceResult& result, const std::optional<json::Value>& floor_plan);

// The texts of `texts` in ascending byte order, each once.
[[nodiscard]] std::vector<std::string> sort_unique_texts(std::vector<std::string> texts);

}  // namespace vk::migration
