#pragma once
// A migration run's whole road as the Node generator writes it (its
// --session mode): the calls from begin to LEGACY_HIDDEN with labels as ids,
// the settled items and the artifact inputs. Tests replay the calls in
// process or feed them to vk-invoke, and alter stored rows in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "json/compact.hpp"
#include "json/value.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/legacy_snapshot_peer.hpp"
#include "store/column_reader.hpp"
#include "store/project_queries.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration::testing {

inline constexpr std::string_view kCaptureImage = "data:image/png;base64,AAAA";

// Ten present sources and two missing (the analysed graph and the world
// jobs): the floor plan; an alternate geometry; CAD geometry that does not
// read; a property and Ayadi dimensions that agree with the floor plan (both
// imported); dosha placements and a checklist (never imported); a plan
// comparison; and both capture sources holding one image (CONFLICTING).
inline json::Value road_scenario() {
  json::Value sources = json::Value::object();
  const auto text = [&](std::string_view key, std::string value) {
    sources[std::string(key)] = {{"text", std::move(value)}};
  };
  const auto& texts = legacy_texts();
  text("vk-vastu-floorplan", base_floor_plan_text());
  text("vk-vastu-plan", texts[1].valid);
  text("vk-vastu-cad", texts[2].malformed);
  text("vk-vastu-property", "home");
  text("vk-vastu-dosha-placements", texts[5].valid);
  // The outline is 10 by 8 at a scale of 0.05: 1.64 by 1.31 feet.
  text("vk-vastu-ayadi-dims", R"({"lengthFt": 1.6, "widthFt": 1.3, "ownerRashiIndex": 3})");
  text("vk-vastu-remedy-checklist", texts[7].valid);
  text("vk-vastu-plan-compare", texts[8].valid);
  text("vk-vastu-3d-capture", std::string(kCaptureImage));
  json::Value record = {{"key", "3d"}, {"dataUrl", kCaptureImage}, {"savedAt", 1700000000000}};
  sources["indexeddb:velkor-vastu/captures"] = {{"records", json::Value::array({record})}};
  return json::Value{{"sources", std::move(sources)}};
}

// Runs the generator's session mode over `request` ({"scenario", ...}).
inline json::Value generate_session(const json::Value& request) {
  vk::testing::TempDir dir;
  write_json_file(dir / "request.json", request);
  if (!run_generator(
          {"--session", (dir / "request.json").string(), "--out", (dir / "session.json").string()}))
    return nullptr;
  return read_json_file(dir / "session.json");
}

// The road of run-1 over road_scenario().
inline const json::Value& road_session() {
  static const json::Value session = generate_session(json::Value{{"scenario", road_scenario()}});
  return session;
}

// The call labelled `id`; a test failure and null when there is none.
inline const json::Value& session_call(const json::Value& session, std::string_view id) {
  static const json::Value kNone;
  for (const json::Value& call : session.at("calls")) {
    if (call.at("id") == id) return call;
  }
  ADD_FAILURE() << "the session has no call " << id;
  return kNone;
}

// The first number inside `value` changed to another integer; false when
// there is none.
inline bool change_a_number(json::Value& value) {
  if (value.is_number()) {
    value = value.is_number_float() ? json::Value(value.get<double>() + 1.0)
                                    : json::Value(value.get<std::int64_t>() + 7);
    return true;
  }
  if (value.is_structured()) {
    for (auto& element : value) {
      if (change_a_number(element)) return true;
    }
  }
  return false;
}

// Re-seals the stored artifact `artifact_id` of `owner` under its own
// project key after `alter` changed its decrypted payload: a row that opens
// cleanly but no longer carries what it did. Runs on the repository's store
// connection (`connection`, `root` as with_store hands them).
template <class Alter>
void reseal_artifact(store::Connection& connection, spatial::ByteSpan root, std::string_view owner,
                     std::string_view artifact_id, Alter&& alter) {
  auto row = store::load_artifact(connection, owner, artifact_id);
  ASSERT_TRUE(row && *row);
  const store::StoredArtifact& stored = **row;
  auto envelope = store::load_current_envelope(connection, owner, stored.project_id);
  ASSERT_TRUE(envelope && *envelope);
  auto payload = spatial::decrypt_artifact_payload(root, stored, **envelope);
  ASSERT_TRUE(payload);
  json::Value changed = payload->get();
  alter(changed);
  auto plaintext = json::to_compact_json(changed);
  ASSERT_TRUE(plaintext);
  auto project_key = spatial::unwrap_project_key(
      root, stored.project_id, static_cast<std::uint64_t>((*envelope)->key_version),
      (*envelope)->nonce, (*envelope)->ciphertext);
  ASSERT_TRUE(project_key);
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(plaintext->data()), plaintext->size());
  auto chunk =
      spatial::seal_artifact_chunk(project_key->span(), stored.project_id, stored.id, bytes);
  ASSERT_TRUE(chunk);
  const std::span<const std::uint8_t> nonce(chunk->nonce);
  const std::span<const std::uint8_t> ciphertext(chunk->ciphertext);
  auto updated = store::execute_write(
      connection,
      "UPDATE spatial_artifacts SET nonce = ?1, ciphertext = ?2, ciphertext_checksum = ?3 "
      "WHERE id = ?4",
      {nonce, ciphertext, sha256_hex(ciphertext), artifact_id});
  ASSERT_TRUE(updated && *updated == 1);
}

}  // namespace vk::migration::testing
