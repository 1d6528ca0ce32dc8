/*
 * Keeps the legacy localStorage texts as function-local statics, so each is built on first use and
 * then shared by reference across all translation units that include it. The floor-plan text has a
 * function of its own because the content tests parse it and change one part at a time, while the
 * table reuses it as the usable text of its key.
 */
#pragma once
// Legacy source texts shared by the content and snapshot tests: one usable and
// one unusable text for every localStorage key.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vk::migration::testing {

// Tests that edit this plan reach into it by index: `rooms[0]`, `walls[0]`, `openings[0]` and
// `[1]`, `furniture[0]`. Keep those elements, the four outline points and the single main opening,
// or the edited cases stop testing the rule they name.
inline const std::string& base_floor_plan_text() {
  static const std::string text = R"({
    "id": "fp-1", "version": 1, "units": "m", "scale": 0.05, "northHeading": 12.5,
    "northConfidence": "high", "propertyType": "home",
    "outline": [{"x": 0, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 8}, {"x": 0, "y": 8}],
    "rooms": [{"id": "a", "name": "Kitchen", "label": "K",
               "polygon": [{"x": 0, "y": 0}, {"x": 4, "y": 0}, {"x": 4, "y": 3}]}],
    "walls": [{"id": "w1", "from": {"x": 0, "y": 0}, "to": {"x": 10, "y": 0}, "loadBearing": true}],
    "openings": [{"id": "o1", "kind": "door", "center": {"x": 5, "y": 0}, "width": 0.9,
                  "isMain": true},
                 {"id": "o2", "kind": "window", "center": {"x": 10, "y": 4}, "isMain": false}],
    "source": "manual", "capturedAt": "2024-03-01T10:00:00.5+05:30",
    "furniture": [{"id": "f1", "category": "bed", "center": {"x": 2, "y": 2}, "w": 1.5, "d": 2,
                   "rotation": -90.0}]
  })";
  return text;
}

// `key` is a view that owns nothing, so it must refer to storage that outlives the table, as
// string literals do. The two texts are owned copies.
struct LegacyTexts {
  std::string_view key;
  std::string valid;
  std::string malformed;
};

// The eleven localStorage keys in registry order.
inline const std::array<LegacyTexts, 11>& legacy_texts() {
  // The size is part of the type: a twelfth row needs a new count, and a missing row would compile
  // as an entry with empty strings.
  static const std::array<LegacyTexts, 11> texts{{
      {"vk-vastu-floorplan", base_floor_plan_text(), R"({"id": "fp-1", "version": 1.5})"},
      {"vk-vastu-plan", R"({"image": "plan.png", "opacity": 0.5})", R"("plan")"},
      {"vk-vastu-cad", R"([{"line": [0, 0, 10.0, 0]}])", "[1, 2"},
      {"vk-vastu-graph", R"({"graph": {"nodes": []}, "analysis": {}})", R"({"graph": {}})"},
      {"vk-vastu-property", " apartment ", "villa"},
      {"vk-vastu-dosha-placements", R"({"Kitchen": "se", "Dining": "W"})", R"({"Kitchen": "E9"})"},
      {"vk-vastu-ayadi-dims", R"({"lengthFt": 40, "widthFt": 30.0, "ownerRashiIndex": 3})",
       R"({"lengthFt": 40, "widthFt": 30, "ownerNakshatraIndex": 28})"},
      {"vk-vastu-remedy-checklist", R"({"Salt in corners": true})", R"({"Salt": false})"},
      {"vk-vastu-plan-compare", R"({"left": "a", "right": "b"})", "null"},
      {"vk-vastu-3d-capture", "data:image/png;base64,AAAA", "data:text/plain,x"},
      {"vk-vastu-world-jobs", R"([{"id": 1, "state": "done"}])", "{} trailing"},
  }};
  return texts;
}

}  // namespace vk::migration::testing
