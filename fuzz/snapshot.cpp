// Fuzz entry: a floor-plan snapshot as a revision carries it: the schema
// check and both digests. The owner and project the check compares with are
// the snapshot's own metadata texts when it has them, so inputs get past
// that comparison to the rest of the rules.
// Properties: the content hash exists exactly when no forbidden key does; a
// snapshot that passes has a provenance digest (unless a forbidden key sits
// in it), and each of its entities passes the single-entity rules, alone and
// as an entity command's payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/snapshot_digest.hpp"
#include "spatial/snapshot_validation.hpp"

namespace {

using vk::json::Value;

std::string metadata_text(const Value& snapshot, const char* key, const char* otherwise) {
  if (!snapshot.is_object()) return otherwise;
  const auto metadata = snapshot.find("metadata");
  if (metadata == snapshot.end() || !metadata->is_object()) return otherwise;
  const auto found = metadata->find(key);
  if (found == metadata->end() || !found->is_string()) return otherwise;
  return found->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto snapshot = vk::json::read_json(vk::fuzz::as_text(data, size));
  if (!snapshot) return 0;
  const std::string owner = metadata_text(*snapshot, "ownerId", "owner-7");
  const std::string project = metadata_text(*snapshot, "projectId", "prj-0001");
  const bool valid = vk::spatial::validate_snapshot(*snapshot, owner, project).has_value();
  const bool clean = vk::check_forbidden_keys(*snapshot).has_value();

  const auto provenance = vk::spatial::compute_provenance_digest(*snapshot);
  if (provenance) VK_FUZZ_CHECK(vk::is_lower_hex_digest(*provenance));
  if (valid && clean) VK_FUZZ_CHECK(provenance.has_value());
  const std::vector<std::string> command_ids{"01890a5d-ac96-7002-8000-000000000001"};
  const auto content =
      vk::spatial::compute_content_hash(std::nullopt, *snapshot, command_ids, "DRAFT",
                                        provenance ? *provenance : std::string(64, '0'));
  VK_FUZZ_CHECK(content.has_value() == clean);

  if (!valid) return 0;
  for (const std::string_view collection : vk::spatial::kCollectionKeys) {
    for (const Value& entity : snapshot->at(std::string(collection))) {
      VK_FUZZ_CHECK(vk::spatial::validate_entity(collection, entity).has_value());
      const Value payload{{"collection", std::string(collection)}, {"entity", entity}};
      VK_FUZZ_CHECK(vk::spatial::validate_collection_entity(payload, "entity").has_value());
    }
  }
  return 0;
}
