// The answers that the append, the artifact get and the artifact put write
// from a text already at hand, against the answers written from the tree, on
// random trees. A failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/secret_text.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/reader.hpp"
#include "json/secret_value.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/records.hpp"
#include "spatial/revisions.hpp"
#include "support/random_json.hpp"

namespace vk::spatial {
namespace {

using json::Value;
using vk::testing::RandomJson;

constexpr std::uint64_t kTrees = 1500;

store::StoredRevision stored_revision(std::string snapshot_text) {
  store::StoredRevision row;
  row.id = "0190a4c8-0000-7000-8000-000000000001";
  row.project_id = "p-\"1\"";
  row.revision_number = 1;
  row.schema_version = 2;
  row.content_hash = std::string(64, 'a');
  row.normalized_snapshot_json = std::move(snapshot_text);
  row.ordered_command_ids = {"c-1", "c\n2"};
  row.verification_state = "UNVERIFIED";
  row.provenance_digest = std::string(64, 'b');
  row.engine_provenance_json = "{}";
  row.author_json = R"({"id":"owner-1","kind":"user"})";
  row.reason = "r\u00e9ason";
  row.created_at = "2024-05-01T10:00:00Z";
  return row;
}

SpatialArtifact artifact(json::SecretValue payload) {
  return SpatialArtifact{
      "artifact-1",          "owner-1",          "project-1",        "rev",
      "floor-plan",          "Ground \"floor\"", std::move(payload), std::string(64, 'c'),
      "2024-03-01T10:00:00Z"};
}

TEST(AppendAnswerProperty, TheStoredSnapshotTextAnswersLikeItsTree) {
  RandomJson::Options options;
  options.ill_formed_permille = 20;
  options.max_chain = 140;
  std::size_t fast = 0;
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed, options);
    const Value snapshot = random.tree();
    // The append stores the snapshot's compact text; only when that text is
    // promised to read back does the answer take it instead of the tree.
    auto stored_text = serialize_json_text(snapshot);
    ASSERT_TRUE(stored_text) << "seed " << seed;
    if (!json::is_own_compact_text(*stored_text)) continue;
    ++fast;
    auto slow_envelope = revision_envelope_from_row(stored_revision(*stored_text));
    ASSERT_TRUE(slow_envelope) << "seed " << seed << ": the stored text does not read back";
    const std::string slow =
        write_append_result_json(RevisionAppendResult{std::move(*slow_envelope), false, true});

    auto fast_envelope = revision_envelope_from_row(stored_revision("null"));
    ASSERT_TRUE(fast_envelope);
    const std::string answered = write_append_result_json(
        RevisionAppendResult{std::move(*fast_envelope), false, true}, *stored_text);
    ASSERT_EQ(answered, slow) << "seed " << seed;
  }
  EXPECT_GT(fast, kTrees / 2);
}

TEST(ArtifactGetProperty, ThePayloadTextAnswersLikeItsTree) {
  std::size_t fast = 0;
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed);
    const Value payload = random.tree();
    // As stored by a put, and as another writer may have stored it.
    for (const std::string& plaintext :
         {json::to_compact_json(payload).value(), random.loose_text(payload)}) {
      auto tree = json::parse_stored_json(plaintext);
      if (!tree) {
        // Too deep to read: the get fails either way.
        ASSERT_FALSE(json::stored_json_compact_secret_text(plaintext)) << "seed " << seed;
        continue;
      }
      const std::string slow =
          artifact_record_to_json(artifact(json::SecretValue(std::move(*tree))));
      const std::optional<SecretText> text = json::stored_json_compact_secret_text(plaintext);
      if (!text) continue;
      ++fast;
      ASSERT_EQ(artifact_record_to_json(artifact(json::SecretValue()), text->view()), slow)
          << "seed " << seed << "\nplaintext: " << plaintext;
    }
  }
  EXPECT_GT(fast, kTrees);
}

TEST(ArtifactPutProperty, TheSealedTextAnswersLikeThePayloadTree) {
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed);
    const Value payload = random.tree();
    // The text the put seals: written once into storage reserved for its size.
    SecretText sealed;
    sealed.reserve(json::compact_json_size(payload).value());
    const std::size_t capacity = sealed.capacity();
    ASSERT_TRUE(json::append_compact_json(sealed, payload)) << "seed " << seed;
    ASSERT_EQ(sealed.capacity(), capacity) << "seed " << seed << ": the text outgrew its size";
    ASSERT_EQ(artifact_record_to_json(artifact(json::SecretValue()), sealed.view()),
              artifact_record_to_json(artifact(json::SecretValue(Value(payload)))))
        << "seed " << seed;
  }
}

}  // namespace
}  // namespace vk::spatial
