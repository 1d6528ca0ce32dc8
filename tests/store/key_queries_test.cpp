/*
 * Checks the key-envelope and key-rotation reads against a migrated database in a temporary
 * directory. The tests seed rows with plain-SQL helpers, call a read function and compare the
 * answer. Reads of one envelope or version answer on two levels: the outer result fails on a store
 * error, and the optional inside is empty when no visible row matches, so the outer level is
 * asserted before anything looks inside.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "store/key_queries.hpp"
#include "store/key_rows.hpp"
#include "store/schema_migrations.hpp"
#include "store/store_fixture.hpp"

namespace vk::store {
namespace {

using testing::exec;
using testing::insert_envelope;
using testing::insert_project;
using testing::insert_run;
using vk::testing::TempDir;

// The bytes are all different, so a nonce read back shortened or reordered would not compare
// equal.
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::vector<std::uint8_t> kCiphertext(48, 0xAB);

class KeyQueries : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. Members are destroyed in reverse
  // order, which closes the connection before dir_ is destroyed.
  Connection connection_ = testing::migrated_store(dir_);
};

// Which projects owner-facing envelope reads see: the owner's, not deleted,
// and not held back by any migration run of the owner that names them.
TEST_F(KeyQueries, EnvelopeReadsFollowTheVisibilityRule) {
  struct Case {
    const char* project;
    bool deleted;
    std::vector<std::pair<const char*, const char*>> runs;  // stage, resolution
    bool visible;
  };
  // A run holds its project back unless it is both LEGACY_HIDDEN and ACTIVE. In
  // p-two-runs-one-open the first run is finished, yet the second, still VERIFIED, is enough to
  // hide the project.
  const std::vector<Case> cases = {
      {"p-plain", false, {}, true},
      {"p-deleted", true, {}, false},
      {"p-verified", false, {{"VERIFIED", "ACTIVE"}}, false},
      {"p-hidden-done", false, {{"LEGACY_HIDDEN", "ACTIVE"}}, true},
      {"p-rolled-back", false, {{"LEGACY_HIDDEN", "ROLLED_BACK"}}, false},
      {"p-two-runs-one-open", false, {{"LEGACY_HIDDEN", "ACTIVE"}, {"VERIFIED", "ACTIVE"}}, false},
      {"p-two-runs-done", false, {{"LEGACY_HIDDEN", "ACTIVE"}, {"LEGACY_HIDDEN", "ACTIVE"}}, true},
  };
  int run_number = 0;
  // All projects are seeded before the first read, each with a current version 1, so an empty
  // answer below comes from the rule and not from an absent envelope.
  for (const auto& c : cases) {
    insert_project(connection_, "owner-1", c.project, c.deleted);
    insert_envelope(connection_, c.project, 1, kNonce, kCiphertext, true, "2024-03-01T00:00:00Z");
    for (const auto& [stage, resolution] : c.runs) {
      insert_run(connection_, "run-" + std::to_string(++run_number), "owner-1", c.project, stage,
                 resolution);
    }
  }
  for (const auto& c : cases) {
    auto version = current_key_version(connection_, "owner-1", c.project);
    ASSERT_TRUE(version) << c.project;
    EXPECT_EQ(version->has_value(), c.visible) << c.project;
    auto envelope = load_key_envelope(connection_, "owner-1", c.project, 1);
    ASSERT_TRUE(envelope) << c.project;
    EXPECT_EQ(envelope->has_value(), c.visible) << c.project;

    // Another owner gets a successful but empty answer even for p-plain, just as for a hidden
    // project.
    auto foreign = load_key_envelope(connection_, "owner-2", c.project, 1);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->has_value()) << c.project;
    auto foreign_version = current_key_version(connection_, "owner-2", c.project);
    ASSERT_TRUE(foreign_version);
    EXPECT_FALSE(foreign_version->has_value()) << c.project;
  }
}

TEST_F(KeyQueries, LoadKeyEnvelopeReadsTheRequestedVersionWhole) {
  insert_project(connection_, "owner-1", "p-1");
  insert_envelope(connection_, "p-1", 1, kNonce, kCiphertext, false, "2024-03-01T00:00:00Z");
  // Differs from version 1 in length, 64 bytes against 48, as well as in content, so mixing up the
  // two rows shows in the ciphertext check.
  const std::vector<std::uint8_t> second(64, 0x5C);
  insert_envelope(connection_, "p-1", 2, kNonce, second, true, "2024-04-01T00:00:00Z");

  auto envelope = load_key_envelope(connection_, "owner-1", "p-1", 2);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(envelope->has_value());
  const ProjectKeyEnvelope& read = **envelope;
  EXPECT_EQ(read.project_id, "p-1");
  EXPECT_EQ(read.key_version, 2);
  EXPECT_EQ(read.wrapping_algorithm, "AES-256-GCM");
  EXPECT_EQ(read.nonce, std::vector<std::uint8_t>(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(read.ciphertext, second);
  EXPECT_EQ(read.created_at, "2024-04-01T00:00:00Z");

  auto current = current_key_version(connection_, "owner-1", "p-1");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::optional<std::int64_t>(2));
  auto missing = load_key_envelope(connection_, "owner-1", "p-1", 3);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A column holding another storage class than its own is never converted: the
// row is refused as a store error.
TEST_F(KeyQueries, ColumnsOfTheWrongStorageClassFailTheRead) {
  insert_project(connection_, "owner-1", "p-1");
  insert_envelope(connection_, "p-1", 1, kNonce, kCiphertext, true, "2024-03-01T00:00:00Z");
  // The first statement puts a blob into the text column. The second keeps text but ends it with
  // byte FF, which valid UTF-8 does not contain.
  const std::vector<std::string> corruptions = {
      "UPDATE spatial_project_key_envelopes SET created_at = X'323032'",
      "UPDATE spatial_project_key_envelopes SET created_at = 'x' || X'FF'",
  };
  for (const auto& corruption : corruptions) {
    // The savepoint limits each corruption to its own pass. ROLLBACK TO undoes the update but
    // leaves the savepoint open, so RELEASE follows to close it.
    exec(connection_, "SAVEPOINT corrupt; " + corruption);
    auto envelope = load_key_envelope(connection_, "owner-1", "p-1", 1);
    ASSERT_FALSE(envelope) << corruption;
    EXPECT_EQ(envelope.error().kind(), StoreErrorKind::Internal);
    EXPECT_EQ(envelope.error().message(), msg::kLocalStore);
    ASSERT_NE(envelope.error().detail("sqlite_code"), nullptr);
    EXPECT_EQ(*envelope.error().detail("sqlite_code"), "OTHER");
    exec(connection_, "ROLLBACK TO corrupt; RELEASE corrupt");
  }
  EXPECT_TRUE(load_key_envelope(connection_, "owner-1", "p-1", 1));
}

TEST_F(KeyQueries, UnfinishedRotationsAreListedOldestFirstThenByProjectId) {
  for (const char* id : {"p-c", "p-b", "p-a", "p-done", "p-gone"}) {
    // The string_view compares characters, where comparing two const char pointers would compare
    // addresses.
    insert_project(connection_, "owner-1", id, std::string_view(id) == "p-gone");
    insert_envelope(connection_, id, 1, kNonce, kCiphertext, false, "2024-03-01T00:00:00Z");
    insert_envelope(connection_, id, 2, kNonce, kCiphertext, true, "2024-03-02T00:00:00Z");
  }
  testing::insert_rotation(connection_, "p-c", 1, 2, "PREPARED", "2024-05-01T00:00:00Z");
  testing::insert_rotation(connection_, "p-b", 1, 2, "VERIFIED", "2024-05-02T00:00:00Z");
  testing::insert_rotation(connection_, "p-a", 1, 2, "REWRAPPING", "2024-05-02T00:00:00Z");
  // p-done and p-gone start earliest, so if either slipped through it would come first and shift
  // the indexes checked below.
  testing::insert_rotation(connection_, "p-done", 1, 2, "COMPLETE", "2024-04-01T00:00:00Z");
  testing::insert_rotation(connection_, "p-gone", 1, 2, "PREPARED", "2024-04-01T00:00:00Z");

  auto listed = list_unfinished_key_rotations(connection_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].project_id, "p-c");
  EXPECT_EQ((*listed)[1].project_id, "p-a");
  EXPECT_EQ((*listed)[1].phase, "REWRAPPING");
  // p-a and p-b start at the same time. p-b was inserted first, so its later place shows that the
  // project id settles the tie.
  EXPECT_EQ((*listed)[2].project_id, "p-b");
  EXPECT_EQ((*listed)[2].owner_id, "owner-1");
  EXPECT_EQ((*listed)[2].from_key_version, 1);
  EXPECT_EQ((*listed)[2].target_key_version, 2);
  EXPECT_EQ((*listed)[2].started_at, "2024-05-02T00:00:00Z");
}

}  // namespace
}  // namespace vk::store
