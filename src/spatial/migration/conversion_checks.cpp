/*
 * Holds a converted snapshot against the legacy floor plan it came from, and derives the warning
 * codes that the conversion must report. Small readers turn a missing or wrongly typed JSON member
 * into null, false or NaN, and the checks above them treat that as a mismatch, a VALIDATION error
 * or a reason to warn. The snapshot check works from the metadata inwards, through its extension
 * entries, to the entities of each collection, and applies the same provenance test at each level.
 * The functions share constant tables but no changing state, so they can be called in any order.
 */
#include "spatial/migration/conversion_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/legacy_json.hpp"

namespace vk::migration {
namespace {

using spatial::kValidation;
using spatial::SpatialResult;

// Null for a value that is not an object as well as for an absent key, so lookups need no shape
// test first. The pointer borrows from `value` and must not outlive it.
const json::Value* member(const json::Value& value, std::string_view key) noexcept {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* text_member(const json::Value& value, std::string_view key) noexcept {
  const json::Value* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool text_member_is(const json::Value& value, std::string_view key,
                    std::string_view expected) noexcept {
  const std::string* text = text_member(value, key);
  return text && *text == expected;
}

// The form test comes before the read, so only an integer held as Unsigned reaches `get`. The
// double 1.0 and the text "1" are both refused.
bool is_unsigned_one(const json::Value* value) noexcept {
  return value && value->is_number_integer() && !value->is_number_float() &&
         json::number_form(*value) == json::NumberForm::Unsigned &&
         value->get<std::uint64_t>() == 1;
}

// A number member as a double; NaN when missing or not a number.
double coordinate(const json::Value& point, std::string_view key) noexcept {
  // The NaN survives multiplication by a scale, so callers may scale first and test the product
  // once.
  const json::Value* found = member(point, key);
  if (!found || !found->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return number_as_double(*found);
}

// Seeds the code list. The order here does not matter, because the finished list is sorted before
// it is returned.
constexpr std::array<std::string_view, 4> kAlwaysDue = {
    "DEFAULT_CLEAR_HEIGHT_ESTIMATED", "DEFAULT_SLAB_THICKNESS_ESTIMATED",
    "SITE_BOUNDARY_DERIVED_FROM_BUILDING", "WORLD_PLACEMENT_UNPLACED"};

// Legacy type first, program second. A type without a row here is refused, which fails both the
// mapping and the snapshot check that relies on it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPrograms = {{
    {"home", "residential"},
    {"apartment", "apartment"},
    {"office", "office"},
    {"factory", "factory"},
    {"shop", "retail"},
    {"land", "plot"},
    {"farm", "farm"},
}};

// Each name must be present in the snapshot as an array; an empty array passes, a missing one does
// not.
constexpr std::array<std::string_view, 8> kCollections = {
    "sites",  "terrainSurfaces", "buildings",        "levels",
    "spaces", "elements",        "assetDefinitions", "assetInstances"};

// Only `artifact` is examined: other members of the provenance are ignored, but an additional key
// inside `artifact` fails it.
bool is_legacy_provenance(const json::Value* value, std::string_view backup_id,
                          std::string_view source_checksum) noexcept {
  if (!value || !value->is_object()) return false;
  const json::Value* artifact = member(*value, "artifact");
  if (!artifact || !check_exact_object_keys(*artifact, {"reference", "checksum"})) return false;
  return text_member_is(*artifact, "reference", backup_id) &&
         text_member_is(*artifact, "checksum", source_checksum);
}

bool is_legacy_extension_entry(const json::Value& entry, std::string_view backup_id,
                               std::string_view source_checksum) noexcept {
  return text_member_is(entry, "namespace", kLegacyFloorPlanNamespace) &&
         is_unsigned_one(member(entry, "version")) &&
         is_legacy_provenance(member(entry, "provenance"), backup_id, source_checksum);
}

// An empty list passes, since there is no entry to refuse; an absent list fails. The metadata's
// need for a floor-plan entry is therefore tested separately.
bool is_legacy_extension_list(const json::Value* value, std::string_view backup_id,
                              std::string_view source_checksum) noexcept {
  if (!value || !value->is_array()) return false;
  return std::all_of(value->begin(), value->end(), [&](const json::Value& entry) {
    return is_legacy_extension_entry(entry, backup_id, source_checksum);
  });
}

// A match proves that `value` exists and is an object, which check_converted_snapshot relies on
// when it reads the entry with `at`.
bool is_floor_plan_entry(const json::Value& entry) noexcept {
  const json::Value* value = member(entry, "value");
  return value && value->is_object() && text_member_is(*value, "entityKind", "floorPlan");
}

// The ten members of the floor-plan extension's value, in the order they are
// compared.
bool floor_plan_value_matches(const json::Value& value, const json::Value& floor_plan) noexcept {
  // Must stay ahead of the loop: the exact key set guarantees that `value.at` finds its key, and a
  // throw from this noexcept function would end the process.
  if (!check_exact_object_keys(
          value, {"entityKind", "floorPlanId", "propertyType", "scale", "source", "capturedAt",
                  "northHeading", "northConfidence", "worldPlacement", "siteBoundary"}))
    return false;
  if (!text_member_is(value, "entityKind", "floorPlan")) return false;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCopied = {{
      {"floorPlanId", "id"},
      {"propertyType", "propertyType"},
      {"scale", "scale"},
      {"source", "source"},
      {"capturedAt", "capturedAt"},
      {"northHeading", "northHeading"},
      {"northConfidence", "northConfidence"},
  }};
  // A key the plan lacks is a mismatch, even when the entry holds null for it. Numbers must agree
  // in form too: a scale of 1 in the plan and 1.0 in the entry are refused.
  for (const auto& [entry_key, plan_key] : kCopied) {
    const json::Value* plan_value = member(floor_plan, plan_key);
    if (!plan_value || !json::json_values_equal(value.at(std::string(entry_key)), *plan_value))
      return false;
  }
  // These two are fixed texts; nothing in the floor plan is read for them.
  return text_member_is(value, "worldPlacement", "UNPLACED") &&
         text_member_is(value, "siteBoundary", "DERIVED_FROM_BUILDING");
}

// The ids of an array of objects, or none when an element breaks the shape.
bool append_candidates(std::vector<std::string>& out, const json::Value& items,
                       std::string_view prefix) {
  // Stops at the first item without a text id. Ids already appended stay in `out`, so a caller
  // that gets false must discard the list.
  for (const json::Value& item : items) {
    const std::string* id = text_member(item, "id");
    if (!id) return false;
    out.push_back(std::string(prefix) + *id);
  }
  return true;
}

// Within the tolerance of `extent`: max(1 % of it, 0.1), inclusive.
bool within(double value, double extent) noexcept {
  // The 0.1 floor governs extents below 10: at 5 the margin is 0.1, not 0.05, while at 40 it is
  // 0.4.
  return std::fabs(value - extent) <= std::max(extent * 0.01, 0.1);
}

bool ayadi_fits(const json::Value& dims, const std::optional<json::Value>& floor_plan) noexcept {
  const double length = coordinate(dims, "lengthFt");
  const double width = coordinate(dims, "widthFt");
  if (!std::isfinite(length) || !std::isfinite(width) || !floor_plan) return false;
  const double scale = coordinate(*floor_plan, "scale");
  const json::Value* outline = member(*floor_plan, "outline");
  if (!std::isfinite(scale) || !outline || !outline->is_array() || outline->empty()) return false;
  // Inverted infinities let the first point set all four bounds; the empty-outline test above
  // ensures that there is one.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  for (const json::Value& point : *outline) {
    const double x = coordinate(point, "x");
    const double y = coordinate(point, "y");
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const double x_feet = (max_x - min_x) * scale * kFeetPerMetre;
  const double y_feet = (max_y - min_y) * scale * kFeetPerMetre;
  // Both sides must fit in the same orientation, so a length and a width that each match only the
  // longer side are refused.
  return (within(length, x_feet) && within(width, y_feet)) ||
         (within(length, y_feet) && within(width, x_feet));
}

bool property_disagrees(const json::Value& content,
                        const std::optional<json::Value>& floor_plan) noexcept {
  const std::string* classified =
      content.is_string() ? &content.get_ref<const std::string&>() : nullptr;
  const json::Value* type = floor_plan ? member(*floor_plan, "propertyType") : nullptr;
  // Without a plan type to compare with, a text classification disagrees and any other content
  // does not.
  if (!type) return classified != nullptr;
  const std::string* plan_type = type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
  // Two values that are both not text count as agreeing, whatever they hold.
  if (!classified && !plan_type) return false;
  if (!classified || !plan_type) return true;
  return *classified != *plan_type;
}

}  // namespace

// Sorting has to come first, because `std::unique` drops only neighbouring equals.
std::vector<std::string> sort_unique_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// Projects the point onto each wall and measures to the nearest spot on it. For a wall from (0,0)
// to (4,0) at scale 1, the point (2,0.2) gives t = 0.5 and distance 0.2, so it is hosted; (4.3,0)
// is clamped to the end (4,0), and 0.3 is too far.
bool opening_on_wall(const json::Value& walls, double scale, double px, double py) noexcept {
  if (!walls.is_array()) return false;
  for (const json::Value& wall : walls) {
    const json::Value* from = member(wall, "from");
    const json::Value* to = member(wall, "to");
    if (!from || !to) continue;
    const double x1 = coordinate(*from, "x") * scale;
    const double y1 = coordinate(*from, "y") * scale;
    const double x2 = coordinate(*to, "x") * scale;
    const double y2 = coordinate(*to, "y") * scale;
    // Skips this wall only; a later one may still host the opening.
    if (std::isnan(x1) || std::isnan(y1) || std::isnan(x2) || std::isnan(y2)) continue;
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    // This is the squared length, which is what the division below needs to make `t` a fraction of
    // the wall.
    const double length = dx * dx + dy * dy;
    double nearest_x = x1;
    double nearest_y = y1;
    // A wall of zero length keeps its start as the nearest point, which avoids dividing by zero.
    if (length != 0) {
      const double t = std::clamp(((px - x1) * dx + (py - y1) * dy) / length, 0.0, 1.0);
      nearest_x = x1 + t * dx;
      nearest_y = y1 + t * dy;
    }
    if (std::hypot(px - nearest_x, py - nearest_y) <= kOpeningHostTolerance) return true;
  }
  return false;
}

SpatialResult<std::vector<std::string>> collect_conversion_warnings(const json::Value& floor_plan) {
  const std::string* id = text_member(floor_plan, "id");
  const json::Value* scale = member(floor_plan, "scale");
  const json::Value* walls = member(floor_plan, "walls");
  const json::Value* rooms = member(floor_plan, "rooms");
  const json::Value* openings = member(floor_plan, "openings");
  const json::Value* furniture = member(floor_plan, "furniture");
  // Static so that `furniture` can point at it for the rest of the call.
  static const json::Value kNoFurniture = json::Value::array();
  if (!id || !scale || !scale->is_number() || !walls || !walls->is_array() || !rooms ||
      !rooms->is_array() || !openings || !openings->is_array())
    return unexpected(kValidation);
  // Absent furniture is treated as an empty list, but furniture of another type is an error.
  if (furniture && !furniture->is_array()) return unexpected(kValidation);
  if (!furniture) furniture = &kNoFurniture;

  std::vector<std::string> codes(kAlwaysDue.begin(), kAlwaysDue.end());
  if (!walls->empty()) codes.emplace_back("DEFAULT_WALL_THICKNESS_ESTIMATED");
  if (!furniture->empty()) codes.emplace_back("DEFAULT_OBJECT_HEIGHT_ESTIMATED");

  // Builds the ids as plain joins to see whether they would all be identifiers: plan "p1" with
  // wall "w1" gives "p1:wall:w1".
  std::vector<std::string> candidates{*id + ":site", *id + ":building", *id + ":level:0"};
  if (!append_candidates(candidates, *walls, *id + ":wall:") ||
      !append_candidates(candidates, *rooms, *id + ":space:") ||
      !append_candidates(candidates, *openings, *id + ":opening:") ||
      !append_candidates(candidates, *furniture, *id + ":asset-definition:"))
    return unexpected(kValidation);
  // The instance ids pair with the definitions item by item; their shape was
  // checked just above.
  for (const json::Value& item : *furniture)
    candidates.push_back(*id + ":asset-instance:" + item.at("id").get<std::string>());
  // One failing candidate is enough, and the code is added once however many fail.
  if (!std::all_of(candidates.begin(), candidates.end(),
                   [](const std::string& candidate) { return is_identifier(candidate); }))
    codes.emplace_back("LEGACY_ID_CANONICALIZED");

  const double factor = number_as_double(*scale);
  for (const json::Value& opening : *openings) {
    const std::string* kind = text_member(opening, "kind");
    if (!kind) return unexpected(kValidation);
    // A passage is never matched to a wall, so its centre is not read and may be missing.
    if (*kind == "passage") {
      codes.emplace_back("PASSAGE_PRESERVED_AS_ANNOTATION");
      continue;
    }
    const json::Value* center = member(opening, "center");
    const json::Value* x = center ? member(*center, "x") : nullptr;
    const json::Value* y = center ? member(*center, "y") : nullptr;
    if (!x || !y || !x->is_number() || !y->is_number()) return unexpected(kValidation);
    // The centre is scaled here and the wall ends inside the call, so both sides of the distance
    // are in the same unit.
    if (!opening_on_wall(*walls, factor, number_as_double(*x) * factor,
                         number_as_double(*y) * factor)) {
      // The two codes are added together, and repeats from further openings collapse in the final
      // sort.
      codes.emplace_back("OPENING_HOST_UNRESOLVED");
      codes.emplace_back("OPENING_PRESERVED_AS_ANNOTATION");
    }
  }
  return sort_unique_texts(std::move(codes));
}

// The match is exact, so "Home" is refused. The returned view points into the constant table and
// not into `floor_plan`, so it may outlive the plan.
SpatialResult<std::string_view> map_property_program(const json::Value& floor_plan) {
  const std::string* type = text_member(floor_plan, "propertyType");
  if (!type) return unexpected(kValidation);
  for (const auto& [legacy, program] : kPrograms) {
    if (*type == legacy) return program;
  }
  return unexpected(kValidation);
}

SpatialResult<void> check_converted_snapshot(const json::Value& snapshot,
                                             const json::Value& floor_plan,
                                             std::string_view backup_id,
                                             std::string_view source_checksum) {
  const json::Value* metadata = member(snapshot, "metadata");
  const std::string* captured_at = text_member(floor_plan, "capturedAt");
  if (!metadata || !metadata->is_object() || !captured_at) return unexpected(kValidation);
  if (!text_member_is(*metadata, "displayUnitPreference", "metre")) return unexpected(kValidation);
  auto program = map_property_program(floor_plan);
  if (!program || !text_member_is(*metadata, "propertyProgram", *program))
    return unexpected(kValidation);
  // Both times are compared as text with `capturedAt`; the same instant written another way is
  // refused.
  if (!text_member_is(*metadata, "createdAt", *captured_at) ||
      !text_member_is(*metadata, "updatedAt", *captured_at))
    return unexpected(kValidation);
  if (!is_legacy_provenance(member(*metadata, "provenance"), backup_id, source_checksum))
    return unexpected(kValidation);
  const json::Value* extensions = member(*metadata, "extensions");
  // Also refuses a missing or non-array list, which is why `*extensions` may be dereferenced
  // below.
  if (!is_legacy_extension_list(extensions, backup_id, source_checksum))
    return unexpected(kValidation);
  const json::Value* floor_plan_entry = nullptr;
  for (const json::Value& entry : *extensions) {
    if (!is_floor_plan_entry(entry)) continue;
    // A second floor-plan entry is refused even if it equals the first.
    if (floor_plan_entry) return unexpected(kValidation);
    floor_plan_entry = &entry;
  }
  if (!floor_plan_entry || !floor_plan_value_matches(floor_plan_entry->at("value"), floor_plan) ||
      !is_legacy_provenance(member(*floor_plan_entry, "provenance"), backup_id, source_checksum))
    return unexpected(kValidation);
  for (const std::string_view name : kCollections) {
    const json::Value* collection = member(snapshot, name);
    if (!collection || !collection->is_array()) return unexpected(kValidation);
    for (const json::Value& entity : *collection) {
      if (!entity.is_object() ||
          !is_legacy_provenance(member(entity, "provenance"), backup_id, source_checksum) ||
          !is_legacy_extension_list(member(entity, "extensions"), backup_id, source_checksum))
        return unexpected(kValidation);
    }
  }
  return {};
}

std::optional<std::string_view> derive_attachment_warnings(
    const LegacySourceResult& result, const std::optional<json::Value>& floor_plan) {
  // Without parsed content there is nothing to judge, so no warning arises here.
  if (result.role != "ATTACHMENT" || !result.parsed_content) return std::nullopt;
  const std::string_view key = result.source_key;
  if (key == "vk-vastu-dosha-placements") return "PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY";
  if (key == "vk-vastu-remedy-checklist") return "CHECKLIST_REQUIRES_ANALYSIS_BINDING";
  if (key == "vk-vastu-ayadi-dims") {
    if (ayadi_fits(*result.parsed_content, floor_plan)) return std::nullopt;
    return "AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN";
  }
  if (key == "vk-vastu-property") {
    if (!property_disagrees(*result.parsed_content, floor_plan)) return std::nullopt;
    return "PROPERTY_CONFLICTS_WITH_FLOORPLAN";
  }
  // Reached by every key not named above, so a new attachment key warns until it gets its own
  // branch.
  return "ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION";
}

}  // namespace vk::migration
