// The backup's seal and opening: every change to the stored row, and every
// plaintext that is not the run's canonical snapshot, fails.
#include "spatial/migration/migration_backup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "json/canonical.hpp"
#include "json/compare.hpp"
#include "spatial/migration/migration_fixture.hpp"

namespace vk::migration::testing {
namespace {

using spatial::SpatialErrorCode;

// One row and run as the store hands them over, sealed for a generated
// snapshot with a fixed root key.
struct Sealed {
  store::MigrationRun run;
  store::MigrationBackup backup;
  // Held apart from run.owner_id because open() passes it as its own argument. The tamper row for
  // another owner changes this one alone, so the run still names the owner it was sealed for.
  std::string owner_id{kOwner};
};

// The generated snapshot is shared by the whole suite, so the generator runs once and not for each
// test. Tests must treat it as read-only and change copies. The repository, with its root key, is
// built anew for each test.
class MigrationBackupOpening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two text keys and one capture make three present sources, the count the first test asserts
    // before anything else.
    snapshot_ = new GeneratedSnapshot(generate_snapshot(
        scenario_of({"vk-vastu-floorplan", "vk-vastu-property"}, "data:image/png;base64,AAAA")));
  }
  static void TearDownTestSuite() {
    delete snapshot_;
    snapshot_ = nullptr;
  }

  MigrationBackupOpening() {
    std::array<std::uint8_t, 32> root{};
    // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so the cast loses nothing and all 32 differ.
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i * 7 + 1);
    repository_.root_key = SecretBytes(root);
  }

  // The row of `plaintext` sealed for the run, as the store command writes it.
  Sealed seal(std::string_view plaintext) {
    Sealed sealed;
    sealed.run.id = std::string(kRun);
    sealed.run.owner_id = std::string(kOwner);
    sealed.run.inventory_checksum = snapshot_->inventory_checksum;
    // The sealing call below is not given this count. The tamper rows that change it therefore
    // leave the sealed row wholly intact.
    sealed.run.source_count = snapshot_->present;
    auto row = seal_migration_backup(
        repository_.root_key.span(), kOwner, kRun, sealed.run.inventory_checksum,
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    EXPECT_TRUE(row.has_value());
    // ASSERT macros need a void function, so a failed sealing is recorded above and returns here,
    // before the empty result is dereferenced.
    if (!row) return sealed;
    sealed.backup.id = std::string(kBackup);
    sealed.backup.run_id = std::string(kRun);
    sealed.backup.nonce = row->nonce;
    sealed.backup.ciphertext = row->ciphertext;
    sealed.backup.checksum = row->checksum;
    return sealed;
  }

  SpatialResult<ParsedPreMigrationSnapshot> open(const Sealed& sealed) {
    return load_run_backup_snapshot(repository_, sealed.owner_id, sealed.run, sealed.backup);
  }

  static std::string canonical() { return canonical_text(snapshot_->snapshot); }

  static GeneratedSnapshot* snapshot_;
  spatial::SpatialRepository repository_;
};

GeneratedSnapshot* MigrationBackupOpening::snapshot_ = nullptr;

TEST_F(MigrationBackupOpening, TheSealedSnapshotOpensAsTheRunsSnapshot) {
  ASSERT_EQ(snapshot_->present, 3);
  const Sealed sealed = seal(canonical());
  EXPECT_EQ(sealed.backup.nonce.size(), 12u);
  // The ciphertext is the plaintext's length plus a 16-byte tag, and the checksum below covers
  // both.
  EXPECT_EQ(sealed.backup.ciphertext.size(), canonical().size() + 16);
  EXPECT_EQ(sealed.backup.checksum,
            sha256_hex(std::span<const std::uint8_t>(sealed.backup.ciphertext)));
  auto opened = open(sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().code_text();
  EXPECT_EQ(opened->canonical_bytes.view(), canonical());
  EXPECT_EQ(opened->snapshot_checksum, snapshot_->checksum);
  EXPECT_EQ(opened->inventory_checksum, snapshot_->inventory_checksum);
  EXPECT_EQ(opened->sources.size(), 3u);
  EXPECT_TRUE(opened->floor_plan.has_value());
  EXPECT_EQ(opened->sources.back().source_key, kIndexedDbKey);
  ASSERT_TRUE(opened->sources.back().parsed_content.has_value());
  // The opened snapshot lists just the present sources, so the capture is its third and last. The
  // raw snapshot keeps missing sources in place, which puts the same capture at index 11.
  EXPECT_TRUE(json::json_values_equal(*opened->sources.back().parsed_content,
                                      snapshot_->snapshot["sources"][11]["indexedDbRecords"]));
  // Every sealing draws its own nonce.
  EXPECT_NE(seal(canonical()).backup.nonce, sealed.backup.nonce);
}

TEST_F(MigrationBackupOpening, TamperTable) {
  // The checksum is left stale here, so this row alone could be caught by comparing hashes.
  const auto flip_byte = [](Sealed& s) { s.backup.ciphertext[5] ^= 0x80; };
  const std::vector<std::pair<std::string, std::function<void(Sealed&)>>> changes{
      {"a ciphertext byte", flip_byte},
      {"a ciphertext byte with its checksum",
       [&flip_byte](Sealed& s) {
         flip_byte(s);
         // With the checksum made to match the changed bytes, a hash comparison passes and the
         // opening has to fail on the encryption itself.
         s.backup.checksum = sha256_hex(std::span<const std::uint8_t>(s.backup.ciphertext));
       }},
      {"the tag cut off with its checksum",
       [](Sealed& s) {
         s.backup.ciphertext.resize(s.backup.ciphertext.size() - 16);
         s.backup.checksum = sha256_hex(std::span<const std::uint8_t>(s.backup.ciphertext));
       }},
      {"the checksum", [](Sealed& s) { s.backup.checksum.assign(64, '0'); }},
      {"the checksum in capitals",
       [](Sealed& s) {
         // The hex digits keep their value and change only in case, so the checksum has to match
         // as exact text.
         for (char& c : s.backup.checksum) c = static_cast<char>(std::toupper(c));
       }},
      {"another owner", [](Sealed& s) { s.owner_id = "owner-2"; }},
      {"another run", [](Sealed& s) { s.run.id = "run-2"; }},
      {"another inventory", [](Sealed& s) { s.run.inventory_checksum.assign(64, 'f'); }},
      {"a nonce of 11 bytes", [](Sealed& s) { s.backup.nonce.pop_back(); }},
      {"a nonce of 13 bytes", [](Sealed& s) { s.backup.nonce.push_back(0); }},
      {"another nonce", [](Sealed& s) { s.backup.nonce[0] ^= 1; }},
      {"a source count one more", [](Sealed& s) { ++s.run.source_count; }},
      {"a source count of twelve", [](Sealed& s) { s.run.source_count = 12; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each row starts from a fresh sealing, so changes never add up.
    Sealed sealed = seal(canonical());
    change(sealed);
    auto opened = open(sealed);
    // The assertion leaves the test at the first row that opens, since error() below needs a
    // failed result. The trace names that row.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), SpatialErrorCode::Integrity);
  }
}

TEST_F(MigrationBackupOpening, PlaintextsThatAreNotTheCanonicalSnapshot) {
  std::string spaced = canonical();
  // The space goes right after the opening brace, so the JSON value stays the same and only its
  // bytes differ.
  spaced.insert(1, " ");
  json::Value other = snapshot_->snapshot;
  // This edits a copy. The row is still sealed under the run's real inventory checksum, so the
  // mismatch lies only inside the plaintext.
  other["inventoryChecksum"] = std::string(64, 'e');
  // The reordered case relies on version being the last member: {"a":1,"version":1} has its cut at
  // 6, keeps the five characters "a":1 and becomes {"version":1,"a":1}.
  const std::vector<std::pair<std::string, std::pair<std::string, SpatialErrorCode>>> cases{
      {"white space", {spaced, SpatialErrorCode::Integrity}},
      {"a member reordered",
       {R"({"version":1,)" + canonical().substr(1, canonical().rfind(R"(,"version":1})") - 1) + "}",
        SpatialErrorCode::Integrity}},
      {"not JSON", {canonical().substr(1), SpatialErrorCode::Integrity}},
      {"JSON, not a snapshot", {"[1,2]", SpatialErrorCode::Integrity}},
      {"a snapshot of another inventory", {canonical_text(other), SpatialErrorCode::Integrity}},
      {"a key no document may hold", {R"({"__proto__":1})", SpatialErrorCode::Validation}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // The row itself is sealed correctly for this run and key, so the rejection has to come from
    // what the plaintext holds.
    auto opened = open(seal(c.first));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), c.second);
  }
}

}  // namespace
}  // namespace vk::migration::testing
