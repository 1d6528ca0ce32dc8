/*
 * Decides whether the text stored under a legacy key is usable and produces the value kept for it.
 * The entry point at the end picks a route by key: most keys parse the JSON and run a predicate
 * over the tree, while property, capture and placements have their own parsers because they build
 * a new value. Predicates over fixed-shape objects check the member names first, and the `at`
 * calls after that rely on it. A single failed rule rejects the whole text, so partial state such
 * as recorded ids is simply dropped.
 */
#include "spatial/migration/legacy_source_content.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/text_rules.hpp"
#include "spatial/migration/legacy_json.hpp"
#include "spatial/migration/placement_labels.hpp"

namespace vk::migration {
namespace {

using json::Value;

constexpr std::string_view kDataImagePrefix = "data:image/";
constexpr std::size_t kMaxRemedyNameUnits = 256;
constexpr std::size_t kMaxPlacementLabelUnits = 160;
// Compared with the absolute area, in squared coordinate units; an outline exactly this large
// passes.
constexpr double kMinOutlineArea = 0.000001;

// Upper case, because `normalize_direction` folds its input before the lookup. Keep the array size
// equal to the number of entries: a larger size would add empty views at the end, and an empty
// direction would then match.
constexpr std::array<std::string_view, 49> kDirectionKeys{
    "N",   "E",   "S",   "W",      "NE", "SE", "SW", "NW", "NNE", "ENE", "ESE", "SSE", "SSW",
    "WSW", "WNW", "NNW", "CENTER", "E1", "E2", "E3", "E4", "E5",  "E6",  "E7",  "E8",  "N1",
    "N2",  "N3",  "N4",  "N5",     "N6", "N7", "N8", "S1", "S2",  "S3",  "S4",  "S5",  "S6",
    "S7",  "S8",  "W1",  "W2",     "W3", "W4", "W5", "W6", "W7",  "W8"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_property_type(std::string_view text) { return is_one_of(text, kPropertyTypes); }

// The type test must come first, since `get_ref` throws when the value is not a string.
bool is_text_equal(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Refuses the empty string but lets white space through: " " passes.
bool is_non_empty_text(const Value& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

bool is_positive_number(const Value& value) {
  return value.is_number() && number_as_double(value) > 0;
}

// A member of an object, or nullptr.
const Value* member(const Value& object, std::string_view key) {
  // A member that is present but null yields a pointer to that null, not nullptr. Optional members
  // written as null therefore reach the callers' type tests and are refused there. The pointer
  // borrows from `object`.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_data_image(const Value& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with(kDataImagePrefix);
}

// ---- floor plan ----

bool is_point(const Value& value) {
  // The key check also refuses non-objects and extra members, so {"x":1,"y":2,"z":0} is no point.
  // It has to run before `at`, which throws on a missing member.
  return check_object_keys(value, {"x", "y"}) && value.at("x").is_number() &&
         value.at("y").is_number();
}

// Repeated or collinear points pass here. The outline gets a further area test in
// `is_legacy_floor_plan`; room polygons do not.
bool is_polygon(const Value& value) {
  if (!value.is_array() || value.size() < 3) return false;
  return std::all_of(value.begin(), value.end(), is_point);
}

// Half the sum of x(i)·y(i+1) − y(i)·x(i+1), the last point wrapping to the
// first. This file is compiled without floating-point contraction, so the sum
// is the same as the legacy interface's, rounding for rounding.
double signed_area(const Value& polygon) {
  // The polygon must already have passed `is_polygon`. For (0,0), (4,0), (4,3), (0,3) the cross
  // terms are 0, 12, 12 and 0, giving 12; the same points in reverse order give -12, which is why
  // the caller takes the absolute value.
  const std::size_t n = polygon.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Value& p = polygon[i];
    const Value& q = polygon[(i + 1) % n];
    const double cross = number_as_double(p.at("x")) * number_as_double(q.at("y")) -
                         number_as_double(p.at("y")) * number_as_double(q.at("x"));
    sum += cross;
  }
  return sum / 2;
}

// Records a collection id: non-empty text not seen before in its collection.
bool record_id(const Value& id, std::set<std::string, std::less<>>& seen) {
  // `insert` reports false in `second` for an id already in the set, so a duplicate fails just
  // like an empty or non-text id.
  if (!is_non_empty_text(id)) return false;
  return seen.insert(id.get<std::string>()).second;
}

// `ids` is shared by the rooms of one plan and gains this room's id even if a later test fails,
// which does no harm because the failure rejects the plan. The name must be non-empty, while an
// optional label may be empty text.
bool is_room(const Value& room, std::set<std::string, std::less<>>& ids) {
  if (!check_object_keys(room, {"id", "name", "polygon"}, {"label"})) return false;
  if (!record_id(room.at("id"), ids)) return false;
  if (!is_non_empty_text(room.at("name"))) return false;
  if (const Value* label = member(room, "label"); label != nullptr && !label->is_string()) {
    return false;
  }
  return is_polygon(room.at("polygon"));
}

// The two end points are not compared, so a wall whose `from` equals its `to` is accepted.
bool is_wall(const Value& wall, std::set<std::string, std::less<>>& ids) {
  if (!check_object_keys(wall, {"id", "from", "to"}, {"loadBearing"})) return false;
  if (!record_id(wall.at("id"), ids)) return false;
  if (!is_point(wall.at("from")) || !is_point(wall.at("to"))) return false;
  const Value* load_bearing = member(wall, "loadBearing");
  return load_bearing == nullptr || load_bearing->is_boolean();
}

// `main_count` accumulates over the calls for one plan, and the caller judges the total after its
// loop. An `isMain` of false is accepted without being counted.
bool is_opening(const Value& opening, std::set<std::string, std::less<>>& ids, int& main_count) {
  if (!check_object_keys(opening, {"id", "kind", "center"}, {"width", "isMain"})) return false;
  if (!record_id(opening.at("id"), ids)) return false;
  const Value& kind = opening.at("kind");
  if (!is_text_equal(kind, "door") && !is_text_equal(kind, "window") &&
      !is_text_equal(kind, "passage")) {
    return false;
  }
  if (const Value* width = member(opening, "width");
      width != nullptr && !is_positive_number(*width)) {
    return false;
  }
  if (const Value* is_main = member(opening, "isMain"); is_main != nullptr) {
    if (!is_main->is_boolean()) return false;
    if (is_main->get<bool>()) ++main_count;
  }
  return is_point(opening.at("center"));
}

// Width and depth must be above zero, but `rotation` may be any number, negative or beyond a full
// turn included.
bool is_furniture_item(const Value& item, std::set<std::string, std::less<>>& ids) {
  if (!check_object_keys(item, {"id", "category", "center", "w", "d", "rotation"})) return false;
  if (!record_id(item.at("id"), ids)) return false;
  return is_non_empty_text(item.at("category")) && is_positive_number(item.at("w")) &&
         is_positive_number(item.at("d")) && item.at("rotation").is_number() &&
         is_point(item.at("center"));
}

// Checks names, then scalar members, then geometry and collections. The name check guarantees that
// the `at` calls below find their members, and a member outside the two lists rejects the plan.
bool is_legacy_floor_plan(const Value& plan) {
  if (!check_object_keys(
          plan,
          {"id", "version", "units", "scale", "northHeading", "northConfidence", "propertyType",
           "outline", "rooms", "walls", "openings", "source", "capturedAt"},
          {"furniture"})) {
    return false;
  }
  const Value& version = plan.at("version");
  const Value& confidence = plan.at("northConfidence");
  const Value& property = plan.at("propertyType");
  const Value& source = plan.at("source");
  const Value& captured = plan.at("capturedAt");
  // The version test can demand the unsigned form because `read_legacy_json` has already
  // normalised numbers: 1 and 1.0 both pass, while "1", 2 and 1.5 do not.
  const bool members_ok =
      is_non_empty_text(plan.at("id")) &&
      (version.is_number() && json::number_form(version) == json::NumberForm::Unsigned &&
       version.get<std::uint64_t>() == 1) &&
      is_text_equal(plan.at("units"), "m") && is_positive_number(plan.at("scale")) &&
      plan.at("northHeading").is_number() &&
      (is_text_equal(confidence, "high") || is_text_equal(confidence, "med") ||
       is_text_equal(confidence, "low") || is_text_equal(confidence, "unset")) &&
      (property.is_string() && is_property_type(property.get_ref<const std::string&>())) &&
      (is_text_equal(source, "roomplan") || is_text_equal(source, "ai-photo") ||
       is_text_equal(source, "manual") || is_text_equal(source, "arcore")) &&
      (captured.is_string() && is_rfc3339_timestamp(captured.get_ref<const std::string&>()));
  if (!members_ok) return false;

  // The winding direction does not matter. Points on one line give 0 and are refused, and so is a
  // balanced bow-tie such as (0,0), (1,1), (1,0), (0,1), whose cross terms 0, -1, 1 and 0 cancel.
  const Value& outline = plan.at("outline");
  // A NaN area (coordinates whose products overflow) is no area either.
  if (!is_polygon(outline) || !(std::fabs(signed_area(outline)) >= kMinOutlineArea)) return false;

  // One set serves the collections in turn and is cleared between them, so ids are unique within a
  // collection while a room and a wall may share one. Omitting a clear would reject such plans.
  std::set<std::string, std::less<>> ids;
  const Value& rooms = plan.at("rooms");
  if (!rooms.is_array()) return false;
  for (const Value& room : rooms) {
    if (!is_room(room, ids)) return false;
  }
  ids.clear();
  const Value& walls = plan.at("walls");
  if (!walls.is_array()) return false;
  for (const Value& wall : walls) {
    if (!is_wall(wall, ids)) return false;
  }
  ids.clear();
  const Value& openings = plan.at("openings");
  if (!openings.is_array()) return false;
  int main_count = 0;
  for (const Value& opening : openings) {
    if (!is_opening(opening, ids, main_count)) return false;
  }
  // A plan with no main opening is accepted; two or more are refused.
  if (main_count > 1) return false;
  if (const Value* furniture = member(plan, "furniture"); furniture != nullptr) {
    if (!furniture->is_array()) return false;
    ids.clear();
    for (const Value& item : *furniture) {
      if (!is_furniture_item(item, ids)) return false;
    }
  }
  return true;
}

// ---- the other keys ----

bool is_object_or_array(const Value& value) { return value.is_object() || value.is_array(); }

// Unlike the checks built on `check_object_keys`, this one tolerates further members beside the
// two it needs.
bool is_graph(const Value& value) {
  if (!value.is_object()) return false;
  const Value* graph = member(value, "graph");
  const Value* analysis = member(value, "analysis");
  return graph != nullptr && graph->is_object() && analysis != nullptr && analysis->is_object();
}

// An absent member passes. The maximum is inclusive: with 27, the values 1 and 27 pass, while 0,
// 27.5 and 28 fail.
bool is_whole_index(const Value* value, double maximum) {
  if (value == nullptr) return true;
  if (!value->is_number()) return false;
  const double d = number_as_double(*value);
  return d == std::trunc(d) && d >= 1 && d <= maximum;
}

// The key check comes first so that both required lengths exist for `at`. The two owner indexes
// are independent: either may be given without the other.
bool is_ayadi_dimensions(const Value& value) {
  if (!check_object_keys(value, {"lengthFt", "widthFt"},
                         {"heightFt", "ownerNakshatraIndex", "ownerRashiIndex"})) {
    return false;
  }
  if (!is_positive_number(value.at("lengthFt")) || !is_positive_number(value.at("widthFt"))) {
    return false;
  }
  if (const Value* height = member(value, "heightFt");
      height != nullptr && !is_positive_number(*height)) {
    return false;
  }
  return is_whole_index(member(value, "ownerNakshatraIndex"), 27) &&
         is_whole_index(member(value, "ownerRashiIndex"), 12);
}

// The cast matters where `char` is signed: bytes of non-ASCII characters would be negative,
// compare below 0x20, and be taken for control characters.
bool has_c0_or_delete(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// An entry may hold nothing but true, so {"a":false} is refused, while an empty object passes.
// Names must already be trimmed; they are compared with their trimmed form, not altered.
bool is_remedy_checklist(const Value& value) {
  if (!value.is_object()) return false;
  for (const auto& [name, checked] : value.items()) {
    if (name.empty() || trim_white_space(name) != name ||
        utf16_length(name) > kMaxRemedyNameUnits || has_c0_or_delete(name)) {
      return false;
    }
    if (!checked.is_boolean() || !checked.get<bool>()) return false;
  }
  return true;
}

std::optional<Value> parse_property(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Bare words such as home are not JSON, so they have to be recognised before the reader refuses
  // them.
  if (is_property_type(trimmed)) return Value(std::string(trimmed));
  const auto value = read_legacy_json(text);
  if (!value) return std::nullopt;
  // An object with no members or several stays its own candidate and fails the string test below.
  // {"type":"shop"} moves the candidate to the inner string and yields "shop".
  const Value* candidate = &*value;
  if (value->is_object() && value->size() == 1) {
    candidate = member(*value, "id");
    if (candidate == nullptr) candidate = member(*value, "type");
    if (candidate == nullptr) return std::nullopt;
  }
  if (candidate->is_string() && is_property_type(candidate->get_ref<const std::string&>())) {
    return Value(candidate->get<std::string>());
  }
  return std::nullopt;
}

// A bare data URL is not a JSON document, so the prefix is tested before parsing. A quoted one
// starts with a quotation mark and goes through the reader instead.
std::optional<Value> parse_capture(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.starts_with(kDataImagePrefix)) return Value(std::string(trimmed));
  const auto value = read_legacy_json(text);
  if (!value) return std::nullopt;
  const auto image = extract_capture_image(*value);
  if (!image) return std::nullopt;
  // The view points into the local `value`, so the text is copied before the function returns.
  return Value(std::string(*image));
}

std::optional<std::string> normalize_direction(const Value& direction) {
  if (!direction.is_string()) return std::nullopt;
  std::string key(trim_white_space(direction.get_ref<const std::string&>()));
  // Folds ASCII letters by hand, which keeps the result independent of the locale: " ne " becomes
  // "NE" and "e1" becomes "E1".
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!is_one_of(key, kDirectionKeys)) return std::nullopt;
  return key;
}

struct Placement {
  std::string_view label;  // borrowed from the parsed document
  std::string direction;
};

// Checks one placement and appends it; false makes the whole source MALFORMED.
bool validate_placement_item(std::string_view label, const Value& direction,
                             std::set<std::string_view>& accepted,
                             std::vector<Placement>& placements) {
  // Labels with outer white space are refused rather than trimmed, whereas directions are trimmed
  // and folded.
  if (label.empty() || trim_white_space(label) != label ||
      utf16_length(label) > kMaxPlacementLabelUnits) {
    return false;
  }
  if (!is_placement_label(label)) return false;
  // Catches a label repeated in the list form. In the map form the reader has already merged
  // repeated names, keeping the last value.
  if (!accepted.insert(label).second) return false;
  auto key = normalize_direction(direction);
  if (!key) return false;
  placements.push_back(Placement{label, std::move(*key)});
  return true;
}

std::optional<Value> parse_placements(std::string_view text) {
  const auto value = read_legacy_json(text);
  if (!value) return std::nullopt;
  // Both containers hold views into `value`, which must stay alive and unchanged until the labels
  // are copied into the result.
  std::set<std::string_view> accepted;
  std::vector<Placement> placements;
  placements.reserve(value->size());
  if (value->is_object()) {
    for (const auto& [label, direction] : value->items()) {
      if (!validate_placement_item(label, direction, accepted, placements)) return std::nullopt;
    }
  } else if (value->is_array()) {
    for (const Value& element : *value) {
      // Refuses elements that are not objects as well as those with missing or extra members, so
      // both `at` calls below succeed.
      if (!check_object_keys(element, {"item", "dirKey"})) return std::nullopt;
      const Value& item = element.at("item");
      if (!item.is_string()) return std::nullopt;
      if (!validate_placement_item(item.get_ref<const std::string&>(), element.at("dirKey"),
                                   accepted, placements)) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  // Labels are unique, so the order is total.
  std::sort(placements.begin(), placements.end(),
            [](const Placement& a, const Placement& b) { return a.label < b.label; });
  // Both input forms end in the same array. With accepted labels a and b, {"b":"n","a":" sw "}
  // gives the entry for a with "SW", then the one for b with "N". An empty map or list gives an
  // empty array, which still counts as usable.
  Value result = Value::array();
  for (Placement& placement : placements) {
    Value item = Value::object();
    item["dirKey"] = std::move(placement.direction);
    item["item"] = std::string(placement.label);
    result.push_back(std::move(item));
  }
  return result;
}

// Reads the JSON and keeps it when `accept` holds of it.
template <class Accept>
std::optional<Value> parse_checked(std::string_view text, Accept&& accept) {
  // `accept` runs on the tree after number normalisation, and that same tree is returned, so 1.0
  // in the text comes back as the integer 1.
  auto value = read_legacy_json(text);
  if (!value || !accept(*value)) return std::nullopt;
  return value;
}

}  // namespace

// A listed member that is no data image does not end the search: with "dataUrl" empty and "image"
// a data image, the latter is returned. `is_data_image` guards each `get_ref`, since an exception
// leaving this noexcept function would end the program.
std::optional<std::string_view> extract_capture_image(const json::Value& value) noexcept {
  if (is_data_image(value)) return value.get_ref<const std::string&>();
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view key : {"dataUrl", "image", "imageData", "capture"}) {
    const Value* candidate = member(value, key);
    if (candidate != nullptr && is_data_image(*candidate)) {
      return candidate->get_ref<const std::string&>();
    }
  }
  return std::nullopt;
}

bool is_source_missing_only(const json::Value& value) noexcept {
  // The size test must precede `value[0]`, because indexing a constant array past its end is
  // undefined.
  return value.is_array() && value.size() == 1 && is_text_equal(value[0], "SOURCE_MISSING");
}

// Looks at names alone, so a required member holding null counts as present. The first loop finds
// missing names and the second finds unlisted ones; both are needed, as {"x":1,"z":2} and
// {"x":1,"y":2,"z":3} each fail a different one for the point shape.
bool check_object_keys(const json::Value& value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional) {
  if (!value.is_object()) return false;
  for (const std::string_view key : required) {
    if (!value.contains(key)) return false;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const auto listed = [&key](std::string_view name) { return name == key; };
    if (std::none_of(required.begin(), required.end(), listed) &&
        std::none_of(optional.begin(), optional.end(), listed)) {
      return false;
    }
  }
  return true;
}

// What each key accepts, and the value it gives:
//   "vk-vastu-floorplan": the legacy floor plan; the value is the parsed object.
//   "vk-vastu-plan", "-cad", "-plan-compare", "-world-jobs": any object or array.
//   "vk-vastu-graph": an object whose `graph` and `analysis` are objects.
//   "vk-vastu-property": a property type as bare text (trimmed of Unicode
//     white space), as a JSON string (not trimmed), or as an object of one
//     member `id` or `type` holding it; the value is the type as a JSON string.
//   "vk-vastu-3d-capture": a capture image as bare trimmed text, or found by
//     `extract_capture_image` in the JSON; the value is the data URL.
//   "vk-vastu-ayadi-dims", "vk-vastu-remedy-checklist": the parsed object.
//   "vk-vastu-dosha-placements": map or list form; the value is the array of
//     {"dirKey", "item"} objects sorted by label bytes.
std::optional<json::Value> parse_legacy_source_payload(std::string_view source_key,
                                                       std::optional<std::string_view> text) {
  // Encoding is checked ahead of the routes because some of them return the bare text without
  // passing it through the JSON reader.
  if (!text || !is_well_formed_utf8(*text)) return std::nullopt;
  if (source_key == "vk-vastu-floorplan") return parse_checked(*text, is_legacy_floor_plan);
  if (source_key == "vk-vastu-plan" || source_key == "vk-vastu-cad" ||
      source_key == "vk-vastu-plan-compare" || source_key == "vk-vastu-world-jobs") {
    // Scalars and null are refused, but an empty object or array passes, as nothing inside it is
    // examined.
    return parse_checked(*text, is_object_or_array);
  }
  if (source_key == "vk-vastu-graph") return parse_checked(*text, is_graph);
  if (source_key == "vk-vastu-property") return parse_property(*text);
  if (source_key == "vk-vastu-3d-capture") return parse_capture(*text);
  if (source_key == "vk-vastu-ayadi-dims") return parse_checked(*text, is_ayadi_dimensions);
  if (source_key == "vk-vastu-remedy-checklist") return parse_checked(*text, is_remedy_checklist);
  if (source_key == "vk-vastu-dosha-placements") return parse_placements(*text);
  // Keys are matched exactly, so a key without a branch above ends here whatever its text holds.
  return std::nullopt;
}

}  // namespace vk::migration
