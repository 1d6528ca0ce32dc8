#pragma once
// The migration revision of a scenario as the Node generator builds it: the
// pre-migration snapshot, the project create input, the revision append input
// with its report, the generator's own conversion warnings and the artifact
// put inputs of the sources the report imports as artifacts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/legacy_snapshot_peer.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration::testing {

struct GeneratedRevision {
  json::Value snapshot;  // the pre-migration snapshot
  std::string checksum;
  std::string inventory_checksum;
  std::int64_t present = 0;
  json::Value project;  // MigrationProjectCreateInput's "project"
  json::Value input;    // SpatialRevisionAppendInput
  std::vector<std::string> warnings;
  json::Value artifacts;  // ArtifactPutInput of each source imported as an artifact
  json::Value values;     // {sourceKey: value} of each present source
};

// Runs the generator's revision mode over `request` ({"scenario", ...}).
inline GeneratedRevision generate_revision(const json::Value& request) {
  vk::testing::TempDir dir;
  write_json_file(dir / "request.json", request);
  GeneratedRevision generated;
  if (!run_generator({"--revision", (dir / "request.json").string(), "--out",
                      (dir / "revision.json").string()}))
    return generated;
  json::Value out = read_json_file(dir / "revision.json");
  if (!out.is_object()) return generated;
  generated.snapshot = std::move(out["snapshot"]);
  generated.checksum = out.at("checksum").get<std::string>();
  generated.inventory_checksum = generated.snapshot.at("inventoryChecksum").get<std::string>();
  generated.present = out.at("present").get<std::int64_t>();
  generated.project = std::move(out["project"]);
  generated.input = std::move(out["input"]);
  generated.warnings = out.at("warnings").get<std::vector<std::string>>();
  generated.artifacts = std::move(out["artifacts"]);
  generated.values = std::move(out["values"]);
  return generated;
}

// A scenario with the floor plan `floor_plan` (its legacy text) and, for each
// other key, the valid text of legacy_texts().
inline json::Value revision_scenario(const std::string& floor_plan,
                                     const std::vector<std::string_view>& others = {}) {
  json::Value sources = json::Value::object();
  sources["vk-vastu-floorplan"] = {{"text", floor_plan}};
  for (const auto& texts : legacy_texts()) {
    for (const std::string_view key : others) {
      if (key == texts.key) sources[std::string(key)] = {{"text", texts.valid}};
    }
  }
  return json::Value{{"sources", std::move(sources)}};
}

}  // namespace vk::migration::testing
