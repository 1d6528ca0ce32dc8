// The backup store and read commands through the router, over snapshots the
// Node generator makes.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/invocation.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "support/wait.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;
using spatial::invalid_args;
using spatial::kConflictJson;
using spatial::kIntegrityJson;
using spatial::kLockedJson;
using spatial::kValidationJson;
using spatial::rejected;

constexpr std::string_view kStore = "spatial_migration_backup_store";
// The same instant as 2024-05-02T06:30:00.25Z, which a later case sends to show that times are
// compared as text. The offset and the fraction have to come back unchanged in answers and
// columns.
constexpr std::string_view kStored = "2024-05-02T08:30:00.25+02:00";

// Generated once: node costs a process per snapshot.
const GeneratedSnapshot& full_snapshot() {
  // The generator runs at the first call, so a test that never asks for this snapshot does not pay
  // for it. The reference is shared by the tests of one process, which is why it is const.
  static const GeneratedSnapshot snapshot = generate_snapshot(full_scenario());
  return snapshot;
}

class MigrationBackupTest : public MigrationCommandTest {
 protected:
  // The run at BACKUP_COMPLETE, as the store answers it.
  static RunView stored_run(const GeneratedSnapshot& snapshot, std::string_view updated = kStored) {
    // Fields not set here keep the defaults of a freshly begun run, so only what a store changes
    // or the snapshot decides is filled in.
    RunView run;
    run.inventory_checksum = snapshot.inventory_checksum;
    run.source_count = snapshot.present;
    run.stage = "BACKUP_COMPLETE";
    run.updated_at = std::string(updated);
    return run;
  }

  // The read command's answer for the stored backup of `snapshot`.
  static std::string read_answer(const GeneratedSnapshot& snapshot,
                                 std::string_view verified = kStored,
                                 std::string_view backup_id = kBackup) {
    // Put together as text with the members in alphabetical order, and with the snapshot in its
    // compact form. A change in the order or spacing of the answer has to be made here too.
    return R"({"backupId":")" + std::string(backup_id) + R"(","runId":")" + std::string(kRun) +
           R"(","snapshot":)" + compact_text(snapshot.snapshot) + R"(,"snapshotChecksum":")" +
           snapshot.checksum + R"(","verifiedAt":")" + std::string(verified) + R"("})";
  }

  // The column text is pasted into the SELECT, so an expression over several columns works as well
  // as a name. The run id goes between quotes as it is and must not contain one.
  std::string backup_column(std::string_view column, std::string_view run_id = kRun) {
    return query("SELECT " + std::string(column) +
                 " FROM spatial_migration_backups WHERE run_id = '" + std::string(run_id) + "'");
  }

  // Flips a byte of the stored ciphertext (each call another), and with
  // `checksum` stores the ciphertext's new checksum beside it.
  void damage_ciphertext(bool checksum) {
    // A failed ASSERT in this lambda leaves only the lambda. The calling test goes on with an
    // undamaged row, and its later expectations fail as well.
    with_store([&](store::Connection& connection) {
      // Neither this statement nor the UPDATE has a WHERE clause, so the helper fits only a table
      // with a single backup.
      auto select = connection.prepare("SELECT ciphertext FROM spatial_migration_backups");
      ASSERT_TRUE(select && *select->step());
      const auto blob = select->column_blob(0);
      std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
      // Flipping the same bit twice would restore the byte, so the index moves on with each call:
      // the first damages byte 0, the second byte 1, and the damage adds up.
      bytes[damaged_++] ^= 0x01;
      // With ?2 at 0 the old checksum stays and no longer fits the ciphertext. With 1 the two fit
      // again, so only a check that goes beyond this checksum can notice the damage.
      auto update = connection.prepare(
          "UPDATE spatial_migration_backups SET ciphertext = ?1, "
          "checksum = CASE WHEN ?2 = 1 THEN ?3 ELSE checksum END");
      ASSERT_TRUE(update);
      ASSERT_TRUE(update->bind_blob(1, bytes));
      ASSERT_TRUE(update->bind_int64(2, checksum ? 1 : 0));
      // Hashed after the flip, so that the checksum belongs to the damaged bytes. It is bound in
      // both modes because the statement names ?3 either way.
      ASSERT_TRUE(update->bind_text(3, sha256_hex(std::span<const std::uint8_t>(bytes))));
      ASSERT_TRUE(update->run());
    });
  }

  // GoogleTest builds a new fixture for each test, so counting starts at 0 each time. It must stay
  // below the length of the ciphertext.
  std::size_t damaged_ = 0;
};

// One backup is taken through the states of its run, so the order of the blocks matters: each
// set_run() changes the row that the next block starts from.
TEST_F(MigrationBackupTest, StoreThenReadGivesTheSnapshotAndRepeatsAnswerTheRun) {
  const GeneratedSnapshot& snapshot = full_snapshot();
  ASSERT_EQ(snapshot.present, 12);
  // Has to come before the store, which answers kLockedJson until then, as
  // RefusalsBeforeAnythingIsStored shows.
  unlock();
  begin_run(snapshot);
  const RunView stored = stored_run(snapshot);
  ASSERT_EQ(store_backup(store_input(snapshot, kBackup, kStored)), CallResult(stored.json()));
  // The store's answer must be what the run row now holds, not only text made for the reply.
  EXPECT_EQ(get(kOwner, kRun), CallResult(stored.json()));
  EXPECT_EQ(read_backup(), CallResult(read_answer(snapshot)));
  EXPECT_EQ(backup_column("verified_at"), kStored);
  EXPECT_EQ(backup_column("created_at"), kStored);
  // Three columns are joined into one text so that a single query covers them; length() of a blob
  // counts bytes, so the nonce has 12.
  EXPECT_EQ(backup_column("encryption_version || ' ' || algorithm || ' ' || length(nonce)"),
            "1 AES-256-GCM 12");

  // Kept to compare after the repeats below. A repeat that encrypted again under a new nonce and
  // replaced the row would still give the right answer, but these two values would change.
  const std::string nonce = backup_column("hex(nonce)");
  const std::string ciphertext = backup_column("hex(ciphertext)");
  // The same snapshot written with its members reversed and white space.
  json::Value reversed_scenario = full_scenario();
  reversed_scenario["layout"] = "reversed";
  const GeneratedSnapshot reversed = generate_snapshot(reversed_scenario);
  // Equal checksums show that layout does not enter the checksum. Without this the reversed store
  // below would be a different snapshot and not a repeat.
  ASSERT_EQ(reversed.checksum, snapshot.checksum);
  EXPECT_EQ(store_backup(store_input(snapshot, kBackup, kStored)), CallResult(stored.json()));
  EXPECT_EQ(store_backup(store_input(reversed, kBackup, kStored)), CallResult(stored.json()));
  // The run already has a backup, so a second id for the same content is a conflict and does not
  // add a row.
  EXPECT_EQ(store_backup(store_input(snapshot, "backup-2", kStored)), rejected(kConflictJson));
  // 08:30 at +02:00 is 06:30 in UTC, so this is the same moment written differently. It still
  // counts as another request, because a repeat must match the stored text.
  EXPECT_EQ(store_backup(store_input(snapshot, kBackup, "2024-05-02T06:30:00.25Z")),
            rejected(kConflictJson));
  EXPECT_EQ(backup_column("hex(nonce)"), nonce);
  EXPECT_EQ(backup_column("hex(ciphertext)"), ciphertext);
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "1");

  // A later stage (by SQL until its command lands): the repeat answers it.
  set_run(kRun, "stage = 'VERIFIED', updated_at = '2024-07-01T00:00:00Z'");
  // Only the stage and the time differ from the first answer. A repeated store reports the run as
  // it is now, and does not take it back to BACKUP_COMPLETE.
  RunView verified = stored;
  verified.stage = "VERIFIED";
  verified.updated_at = "2024-07-01T00:00:00Z";
  EXPECT_EQ(store_backup(store_input(snapshot, kBackup, kStored)), CallResult(verified.json()));

  // Rolled back: every store is refused, the backup stays readable.
  set_run(kRun, "resolution = 'ROLLED_BACK'");
  // Even the exact repeat that succeeded a moment ago is refused, so the run's resolution weighs
  // more than a matching backup.
  EXPECT_EQ(store_backup(store_input(snapshot, kBackup, kStored)), rejected(kConflictJson));
  EXPECT_EQ(read_backup(), CallResult(read_answer(snapshot)));

  // A damaged row is refused by the read and by a repeated store.
  set_run(kRun, "resolution = 'ACTIVE'");
  // The first pass leaves a checksum that does not fit. The second makes it fit, so the refusal
  // has to come from decryption: AES-GCM authenticates the ciphertext and fails on a changed byte.
  for (const bool with_checksum : {false, true}) {
    SCOPED_TRACE(with_checksum);
    damage_ciphertext(with_checksum);
    EXPECT_EQ(read_backup(), rejected(kIntegrityJson));
    // The input is still the right one. A repeat therefore has to examine the stored row before it
    // answers with the run.
    EXPECT_EQ(store_backup(store_input(snapshot, kBackup, kStored)), rejected(kIntegrityJson));
  }
}

TEST_F(MigrationBackupTest, RefusalsBeforeAnythingIsStored) {
  const GeneratedSnapshot& snapshot = full_snapshot();
  // Starts from a valid input and replaces one member, so each case has a single reason to be
  // refused.
  const auto with = [&snapshot](std::string_view key, nlohmann::json value) {
    auto input = store_input(snapshot);
    input[std::string(key)] = std::move(value);
    return input;
  };
  std::string upper = snapshot.checksum;
  // The cast is needed because std::toupper is undefined for negative values of a plain char. The
  // result is the same digest in a form that is refused as validation, not as an integrity
  // failure.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_checksum = snapshot.checksum;
  // The first digit is swapped for another hex digit, so the text stays a well-formed checksum
  // that is certain to differ. That gets it past the format check and into the comparison with the
  // snapshot.
  other_checksum[0] = other_checksum[0] == '0' ? '1' : '0';
  nlohmann::json eighth = store_input(snapshot);
  eighth["note"] = 1;
  nlohmann::json array = nlohmann::json::array();
  // The array form is positional, so the keys are listed in the field order that the unknown-field
  // message also shows.
  for (const char* key : {"backupId", "ownerId", "runId", "inventoryChecksum", "snapshotChecksum",
                          "snapshot", "createdAt"})
    array.push_back(store_input(snapshot)[key]);
  nlohmann::json six = array;
  // Index 6 is createdAt, the last of the seven, so the first six stay in their places.
  six.erase(6);
  nlohmann::json eight = array;
  eight.push_back(1);

  // Sent while still locked: a malformed owner is reported as validation, and the valid input on
  // the next line as locked. Input is thus checked before the lock.
  EXPECT_EQ(store_backup(with("ownerId", " owner")), rejected(kValidationJson));
  EXPECT_EQ(store_backup(store_input(snapshot)), rejected(kLockedJson));
  unlock();
  begin_run(snapshot);
  // Expects 12 sources like the snapshot, so the inventory checksum is the only thing that differs
  // in the case using it.
  ASSERT_TRUE(begin(begin_input("run-11", kOwner, std::string(64, 'f'), 12)).has_value());
  // A run whose count is not the snapshot's number of present sources.
  ASSERT_TRUE(
      begin(begin_input("run-13", "owner-13", snapshot.inventory_checksum, 11)).has_value());

  const std::vector<std::pair<std::string, std::pair<nlohmann::json, CallResult>>> cases{
      {"window call-1", {store_input(snapshot), rejected(kLockedJson)}},
      {"backup id of 257 bytes",
       {with("backupId", std::string(257, 'b')), rejected(kValidationJson)}},
      {"created-at of another form", {with("createdAt", "2024-05-02"), rejected(kValidationJson)}},
      {"run id of 129 bytes", {with("runId", std::string(129, 'r')), rejected(kValidationJson)}},
      {"snapshot checksum in capitals",
       {with("snapshotChecksum", upper), rejected(kValidationJson)}},
      {"snapshot checksum of other bytes",
       {with("snapshotChecksum", other_checksum), rejected(kIntegrityJson)}},
      {"inventory checksum not the snapshot's",
       {with("inventoryChecksum", std::string(64, 'f')), rejected(kValidationJson)}},
      {"snapshot not a snapshot", {with("snapshot", "text"), rejected(kValidationJson)}},
      {"no such run", {with("runId", "run-none"), rejected(kValidationJson)}},
      {"a run of another inventory", {with("runId", "run-11"), rejected(kConflictJson)}},
      {"a run expecting 11 sources",
       {[&] {
          auto input = with("runId", "run-13");
          // run-13 was begun under owner-13, so the owner changes along with the run id. The only
          // mismatch left is then the count, 12 present against 11 expected.
          input["ownerId"] = "owner-13";
          return input;
        }(),
        rejected(kValidationJson)}},
      {"an eighth key",
       {eighth, invalid_args("input", kStore,
                             "unknown field `note`, expected one of `backupId`, `ownerId`, "
                             "`runId`, `inventoryChecksum`, `snapshotChecksum`, `snapshot`, "
                             "`createdAt`")}},
      {"an array of six",
       {six, invalid_args("input", kStore,
                          "invalid length 6, expected struct MigrationBackupStoreInput with 7 "
                          "elements")}},
      {"an array of eight",
       {eight,
        invalid_args("input", kStore, "invalid length 8, expected fewer elements in array")}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // The case name picks the window, so renaming the first case would send it from main, where it
    // would be stored and upset the cases after it.
    EXPECT_EQ(call(kStore, {{"input", c.first}}, name == "window call-1" ? "call-1" : "main"),
              c.second);
  }
  // One count after all the cases is enough, since a row written by any of them would still be
  // there.
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "0");
  // The run exists but has no backup yet, and the answer is the same as for a run that does not
  // exist.
  EXPECT_EQ(read_backup(), rejected(kValidationJson));
  EXPECT_EQ(read_backup(kOwner, "run-none"), rejected(kValidationJson));
  EXPECT_EQ(read_backup(std::string(257, 'o'), kRun), rejected(kValidationJson));

  // The array form stores as the object form does.
  EXPECT_EQ(call(kStore, {{"input", array}}), CallResult(stored_run(snapshot, kCreated).json()));
}

TEST_F(MigrationBackupTest, ABackupIdOfAnotherRunIsIntegrityAndLeavesTheRunInventoried) {
  const GeneratedSnapshot& snapshot = full_snapshot();
  // A single source gives another inventory and a count of 1, so run-2 is a valid run of its own
  // and only the backup id clashes.
  const GeneratedSnapshot other = generate_snapshot(scenario_of({"vk-vastu-property"}));
  ASSERT_EQ(other.present, 1);
  unlock();
  begin_run(snapshot);
  ASSERT_TRUE(begin(begin_input("run-2", kOwner, other.inventory_checksum, 1)).has_value());
  ASSERT_TRUE(store_backup(store_input(snapshot, kBackup, kStored)).has_value());
  // run-2 has no backup, so this cannot be a repeat or a second backup for one run. The id already
  // belongs to the first run, which is reported as integrity and not as conflict.
  EXPECT_EQ(store_backup(store_input(other, kBackup, kStored, kOwner, "run-2")),
            rejected(kIntegrityJson));
  // The refused store must leave no half-done work: the stage has not moved, and the table still
  // holds only the first run's row.
  EXPECT_EQ(query("SELECT stage FROM spatial_migration_runs WHERE id = 'run-2'"), "INVENTORIED");
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "1");
}

TEST_F(MigrationBackupTest, ASnapshotWithElevenPresentSourcesCountsEleven) {
  std::vector<std::string_view> keys;
  for (const auto& texts : legacy_texts()) {
    // Leaving out this one text makes one source absent, which gives 11 present where
    // full_snapshot() has 12.
    if (texts.key != "vk-vastu-cad") keys.push_back(texts.key);
  }
  const GeneratedSnapshot eleven =
      generate_snapshot(scenario_of(keys, "data:image/png;base64,QQ=="));
  ASSERT_EQ(eleven.present, 11);
  unlock();
  begin_run(eleven);
  EXPECT_EQ(store_backup(store_input(eleven, kBackup, kStored)),
            CallResult(stored_run(eleven).json()));
  EXPECT_EQ(read_backup(), CallResult(read_answer(eleven)));

  // Another owner's run of the same inventory, expecting all twelve.
  ASSERT_TRUE(begin(begin_input("run-2", "owner-2", eleven.inventory_checksum, 12)).has_value());
  // Owner, run and backup id are all new, so nothing clashes with the first store. The refusal
  // comes from 11 present sources against the 12 that the run expects.
  EXPECT_EQ(store_backup(store_input(eleven, "backup-2", kStored, "owner-2", "run-2")),
            rejected(kValidationJson));
}

TEST_F(MigrationBackupTest, TwoIdenticalStoresAtOnceBothSucceedWithOneRow) {
  const GeneratedSnapshot& snapshot = full_snapshot();
  unlock();
  begin_run(snapshot);
  // Declared outside the lambda because the answers can arrive only after the hold is released at
  // its end.
  std::vector<std::future<framework::Answer>> answers;
  with_local_store([&](store::LocalStore& local) {
    // Both wait at their first read; released together, each reads before
    // the other writes.
    auto hold = store::lock_repository_store(local);
    for (int i = 0; i < 2; ++i) {
      // Shared so that the promise outlives this loop pass: the responder keeps its own reference
      // until the answer comes.
      auto promise = std::make_shared<std::promise<framework::Answer>>();
      answers.push_back(promise->get_future());
      // Invoked directly because store_backup() returns the finished answer, and waiting for the
      // first store while the lock is held here would never end.
      app_->invoke(framework::Invocation(
          app_->handle(), std::string(kStore),
          nlohmann::json{{"input", store_input(snapshot, kBackup, kStored)}}, std::string("main"),
          framework::Responder(
              [promise](framework::Answer answer) { promise->set_value(std::move(answer)); })));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both stores must be queued before the hold goes, or one could finish before the other starts
    // and there would be no race. The deadline turns a store that never arrives into a failure
    // instead of a hang.
    while (local.connection.waiting() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(local.connection.waiting(), 2u);
  });
  // One inserts the backup. The other finds it in its transaction and reads
  // the run back, or, when it reads the backups only after that commit,
  // answers the run as it read it before (still INVENTORIED).
  RunView before;
  // The stage and time keep their defaults, which describe the run before any backup.
  before.inventory_checksum = snapshot.inventory_checksum;
  before.source_count = snapshot.present;
  const std::string after = stored_run(snapshot).json();
  int moved = 0;
  for (auto& answer : answers) {
    const framework::Answer got = vk::testing::get_within(std::move(answer), "a store");
    ASSERT_TRUE(got.ok) << got.json;
    if (got.json == after) {
      ++moved;
    } else {
      EXPECT_EQ(got.json, before.json());
    }
  }
  // The store that inserted must report the new stage, and the other may report either one, so 1
  // and 2 are both right.
  EXPECT_GE(moved, 1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "1");
  EXPECT_EQ(get(kOwner, kRun), CallResult(after));
}

TEST_F(MigrationBackupTest, SixteenMiBOfCanonicalTextIsStoredAndOneByteMoreIsRefused) {
  // The exact limit has to come first: that pass unlocks the store, and the second pass relies on
  // it.
  for (const std::size_t size : {kMaxSnapshotCanonicalBytes, kMaxSnapshotCanonicalBytes + 1}) {
    SCOPED_TRACE(size);
    const GeneratedSnapshot padded =
        generate_snapshot(scenario_of({"vk-vastu-property"}), {"--pad-to", std::to_string(size)});
    if (size == kMaxSnapshotCanonicalBytes) {
      // The scenario names one source, and padding adds a second, so the runs below expect 2.
      ASSERT_EQ(padded.present, 2);
      unlock();
      begin_run(padded);
      EXPECT_EQ(store_backup(store_input(padded, kBackup, kStored)),
                CallResult(stored_run(padded).json()));
      const auto read = read_backup();
      ASSERT_TRUE(read.has_value());
      // Length and digest are compared instead of the texts, so a mismatch prints two short values
      // and not megabytes.
      EXPECT_EQ(read->size(), read_answer(padded).size());
      EXPECT_EQ(sha256_hex(*read), sha256_hex(read_answer(padded)));
    } else {
      ASSERT_TRUE(begin(begin_input("run-2", kOwner, padded.inventory_checksum, 2)).has_value());
      // A new run and a new backup id leave the extra byte as the only ground for refusal.
      EXPECT_EQ(store_backup(store_input(padded, "backup-2", kStored, kOwner, "run-2")),
                rejected(kValidationJson));
    }
  }
}

}  // namespace
}  // namespace vk::migration::testing
