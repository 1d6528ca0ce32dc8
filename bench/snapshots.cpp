/*
 * Grows a snapshot read from a JSON file by appending renumbered copies of one of its rooms and
 * one of its walls. A running compact size decides when to stop, so the whole text is measured
 * only before and after the loop. The result must pass the size check and validate_snapshot before
 * it is returned.
 */
#include "snapshots.hpp"

#include <cstdio>
#include <string>

#include "harness.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "spatial/snapshot_validation.hpp"

namespace vk::bench {
namespace {

json::Value reference_snapshot() {
  const std::string text = testing::read_file(std::string(VK_SOURCE_DIR) +
                                              "/tests/spatial/data/reference_snapshot.json");
  auto value = json::read_json(text);
  require(value.has_value(), "the reference snapshot does not read");
  return std::move(*value);
}

std::string numbered(const char* prefix, int n) {
  char buffer[32];
  // Zero padding keeps text order equal to number order up to 99999: room-b-00002 sorts before
  // room-b-00010.
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, n);
  return buffer;
}

std::size_t compact_size(const json::Value& value) {
  auto size = json::compact_json_size(value);
  require(size.has_value(), "snapshot cannot be measured");
  return *size;
}

}  // namespace

json::Value grown_snapshot(std::size_t min_compact_bytes, std::size_t max_compact_bytes) {
  json::Value snapshot = reference_snapshot();
  // The ids sort after the reference's own ("room-a-1", "el-wall").
  const json::Value room = snapshot["spaces"][0];
  const json::Value wall = snapshot["elements"][4];
  std::size_t size = compact_size(snapshot);
  for (int n = 1;; ++n) {
    json::Value next_room = room;
    next_room["id"] = numbered("room-b-", n);
    next_room["name"] = "Room " + std::to_string(n);
    next_room["occupancy"] = n % 50;
    next_room["areaSquareMetres"] = 10.5 + n % 90;
    next_room["adjacentSpaceIds"] = json::Value::array({numbered("room-b-", n + 1)});
    json::Value next_wall = wall;
    next_wall["id"] = numbered("el-wall-", n);
    next_wall["spaceId"] = numbered("room-b-", n);
    next_wall["geometry"]["heightMetres"] = 2.5 + (n % 10) * 0.125;

    // The 2 counts one comma per array: both already hold a member, so an append adds its own text
    // and a separator.
    const std::size_t added = compact_size(next_room) + compact_size(next_wall) + 2;
    // Tested before the append, so the cap wins over the minimum when both cannot be met.
    if (size + added > max_compact_bytes) break;
    snapshot["spaces"].push_back(std::move(next_room));
    snapshot["elements"].push_back(std::move(next_wall));
    size += added;
    if (size >= min_compact_bytes) break;
  }
  require(compact_size(snapshot) <= max_compact_bytes, "snapshot outgrew its cap");
  auto valid = spatial::validate_snapshot(snapshot, kOwnerId, kProjectId);
  if (!valid) fail("generated snapshot is invalid: " + std::string(valid.error().rule));
  return snapshot;
}

}  // namespace vk::bench
