// Recording and reading a run's migration items through the router.
#include "spatial/migration/item_commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "spatial/migration/migration_fixture.hpp"

namespace vk::migration::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using spatial::CallResult;
using spatial::kConflictJson;
using spatial::kIntegrityJson;
using spatial::kLockedJson;
using spatial::kValidationJson;
using spatial::rejected;

// The command's name serves twice: to make the call and to build the argument error that
// InputReadingErrors expects, since that error names the command.
constexpr std::string_view kRecord = "spatial_migration_item_record";
constexpr std::string_view kFloorplan = "vk-vastu-floorplan";
constexpr std::string_view kPlan = "vk-vastu-plan";
constexpr std::string_view kCad = "vk-vastu-cad";
constexpr std::string_view kProperty = "vk-vastu-property";
constexpr std::string_view kUpdated = "2024-05-03T09:00:00Z";

// Generated once and shared by the tests. Inputs and expected answers both take their checksums
// from it, so the two sides agree without fixed digests.
const GeneratedSnapshot& full_snapshot() {
  static const GeneratedSnapshot snapshot = generate_snapshot(full_scenario());
  return snapshot;
}

// A key that is not in the snapshot marks the test as failed and yields an empty text, so the test
// runs on and its later comparisons may fail as well.
std::string checksum_of(const GeneratedSnapshot& snapshot, std::string_view key) {
  for (const auto& entry : snapshot.snapshot.at("sources")) {
    if (entry.at("sourceKey") == key) return entry.at("sourceChecksum").get<std::string>();
  }
  ADD_FAILURE() << "no source " << key;
  return {};
}

// The item id written out here from its definition: SHA-256 of the label, a
// zero byte and three length-prefixed texts.
std::string item_id(std::string_view run_id, std::string_view key, std::string_view checksum) {
  std::vector<std::uint8_t> bytes;
  const auto add = [&bytes](std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  // The label and the zero byte after it come before the three parts. The length before each part
  // keeps its border in the hash: without it, "ab" and "c" would give the same bytes as "a" and
  // "bc".
  add("vk-spatial-migration-item-v1");
  bytes.push_back(0);
  for (const std::string_view part : {run_id, key, checksum}) {
    // Writes the length as eight bytes, highest first. For vk-vastu-floorplan, 18 bytes long, that
    // is seven zero bytes and then 0x12. The size is widened to 64 bits before the shift, because
    // shifting a 32-bit value by 56 is undefined.
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(part.size()) >> shift));
    add(part);
  }
  return sha256_hex(std::span<const std::uint8_t>(bytes));
}

// Builds each request and the exact text of its answer separately, so a test compares the whole
// answer, field order included. A test must call unlock() before prepare() or record() can
// succeed.
class MigrationItemTest : public MigrationCommandTest {
 protected:
  // A run of `owner` with the full snapshot's backup.
  void prepare(std::string_view owner = kOwner, std::string_view backup = kBackup) {
    // The run comes first, as the backup belongs to it. An ASSERT that fails here leaves only this
    // helper, not the calling test.
    const GeneratedSnapshot& snapshot = full_snapshot();
    ASSERT_TRUE(begin(begin_input(kRun, owner, snapshot.inventory_checksum, snapshot.present)));
    ASSERT_TRUE(store_backup(store_input(snapshot, backup, kCreated, owner)));
  }

  // The order of assignment matters: InputReadingErrors turns these values into the array form by
  // position. Destination and warnings are left out, which the command accepts for a PENDING item.
  static ordered_json input(std::string_view key, std::string_view owner = kOwner) {
    ordered_json in;
    in["ownerId"] = owner;
    in["runId"] = kRun;
    in["sourceKey"] = key;
    in["sourceChecksum"] = checksum_of(full_snapshot(), key);
    in["status"] = "PENDING";
    in["updatedAt"] = kUpdated;
    return in;
  }
  CallResult record(const ordered_json& in, std::string_view window = "main") {
    // The ordered object is written out and parsed again to get the plain json type that call() is
    // given, whose keys are sorted.
    return call(kRecord, {{"input", json::parse(in.dump())}}, window);
  }
  CallResult get_item(std::string_view item, std::string_view owner = kOwner,
                      std::string_view run = kRun) {
    return call("spatial_migration_item_get",
                {{"ownerId", owner}, {"runId", run}, {"itemId", item}});
  }

  // The expected answer, with fields in the order the command writes them. Destination and
  // warnings appear as explicit nulls although the request leaves them out.
  static std::string item_json(std::string_view key, std::string_view updated = kUpdated,
                               std::string_view status = "PENDING") {
    const std::string checksum = checksum_of(full_snapshot(), key);
    ordered_json item;
    item["id"] = item_id(kRun, key, checksum);
    item["runId"] = kRun;
    item["sourceKey"] = key;
    item["sourceChecksum"] = checksum;
    item["status"] = status;
    item["destination"] = nullptr;
    item["warnings"] = nullptr;
    item["updatedAt"] = updated;
    return item.dump();
  }
  std::string item_count() { return query("SELECT COUNT(*) FROM spatial_migration_items"); }
};

// The cases share one database and build on each other: "another updatedAt" conflicts only because
// the first case stored the floor plan, and the CAD source comes too late only because the
// property was recorded before it. Moving a row can change its answer.
TEST_F(MigrationItemTest, RecordingRulesInOrder) {
  unlock();
  prepare();
  // Takes the input by value, so each case changes its own copy and calls can be nested to change
  // several fields.
  const auto with = [](ordered_json in, std::string_view key, json value) {
    in[std::string(key)] = std::move(value);
    return in;
  };
  const auto ok = [](std::string_view key, std::string_view updated = kUpdated) {
    return CallResult(item_json(key, updated));
  };
  struct Case {
    std::string name;
    ordered_json input;
    CallResult result;
  };
  const Case cases[] = {
      {"first source", input(kFloorplan), ok(kFloorplan)},
      {"identical repeat", input(kFloorplan), ok(kFloorplan)},
      {"destination and warnings null",
       with(with(input(kFloorplan), "destination", nullptr), "warnings", nullptr), ok(kFloorplan)},
      {"a later source", input(kProperty), ok(kProperty)},
      {"identical repeat after a later source", input(kFloorplan), ok(kFloorplan)},
      {"another updatedAt", with(input(kFloorplan), "updatedAt", "2024-05-04T09:00:00Z"),
       rejected(kConflictJson)},
      {"an earlier source after a later one", input(kCad), rejected(kConflictJson)},
      {"lower-case status", with(input(kPlan), "status", "pending"), rejected(kValidationJson)},
      {"destination {}", with(input(kPlan), "destination", json::object()),
       rejected(kValidationJson)},
      {"warnings []", with(input(kPlan), "warnings", json::array()), rejected(kValidationJson)},
      {"another checksum", with(input(kPlan), "sourceChecksum", std::string(64, 'a')),
       rejected(kValidationJson)},
      {"unknown source key", with(input(kPlan), "sourceKey", "vk-vastu-other"),
       rejected(kValidationJson)},
      {"owner of 200 bytes", input(kPlan, std::string(200, 'o')), rejected(kValidationJson)},
      {"another owner", input(kPlan, "owner-2"), rejected(kValidationJson)},
      {"not RFC 3339", with(input(kPlan), "updatedAt", "2024-05-03"), rejected(kValidationJson)},
      {"captures after property", input(kIndexedDbKey), ok(kIndexedDbKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record(c.input), c.result);
  }
  // Three rows: floor plan, property and captures. The identical repeats answer as the first call
  // did but add nothing.
  EXPECT_EQ(item_count(), "3");
  // The repository is open here, and the floor plan from "main" would be accepted as a repeat.
  // Only the window differs, so the locked answer comes from the window.
  EXPECT_EQ(record(input(kFloorplan), "call-1"), rejected(kLockedJson));
}

// Sources may be skipped but not returned to. CAD directly after the floor plan is accepted; the
// plan, which the registry places between them, is then a conflict although it was never recorded.
TEST_F(MigrationItemTest, SourceOrderFollowsTheRegistry) {
  unlock();
  prepare();
  EXPECT_EQ(record(input(kFloorplan)), CallResult(item_json(kFloorplan)));
  EXPECT_EQ(record(input(kCad)), CallResult(item_json(kCad)));
  EXPECT_EQ(record(input(kPlan)), rejected(kConflictJson));
  EXPECT_EQ(item_count(), "2");
}

TEST_F(MigrationItemTest, ResolutionAndStatusDecideRepeats) {
  unlock();
  const GeneratedSnapshot& snapshot = full_snapshot();
  // Begins the run without prepare(), so that recording can be tried before a backup exists.
  ASSERT_TRUE(begin(begin_input(kRun, kOwner, snapshot.inventory_checksum, snapshot.present)));
  // INVENTORIED: no backup yet.
  EXPECT_EQ(record(input(kFloorplan)), rejected(kValidationJson));
  ASSERT_TRUE(store_backup(store_input(snapshot)));
  ASSERT_EQ(record(input(kFloorplan)), CallResult(item_json(kFloorplan)));
  // Moved on (by SQL until the transition command lands): the same call no
  // longer matches.
  exec("UPDATE spatial_migration_items SET status = 'IMPORTED'");
  EXPECT_EQ(record(input(kFloorplan)), rejected(kConflictJson));
  // Putting the old status back makes the same call match again, which shows that the refused
  // repeat left the row as it was.
  exec("UPDATE spatial_migration_items SET status = 'PENDING'");
  ASSERT_EQ(record(input(kFloorplan)), CallResult(item_json(kFloorplan)));
  // A rolled-back run refuses both the repeat of a stored item and a new source, so the count
  // stays at one.
  set_run(kRun, "resolution = 'ROLLED_BACK'");
  EXPECT_EQ(record(input(kFloorplan)), rejected(kConflictJson));
  EXPECT_EQ(record(input(kPlan)), rejected(kConflictJson));
  EXPECT_EQ(item_count(), "1");
}

TEST_F(MigrationItemTest, AMissingSourceIsNeverRecorded) {
  unlock();
  const GeneratedSnapshot partial =
      generate_snapshot(scenario_of({kFloorplan, kProperty}, "data:image/jpeg;base64,BBBB"));
  // Two named sources and the captured image.
  ASSERT_EQ(partial.present, 3);
  ASSERT_TRUE(begin(begin_input(kRun, kOwner, partial.inventory_checksum, partial.present)));
  ASSERT_TRUE(store_backup(store_input(partial)));
  ordered_json missing = input(kPlan);
  // Uses the checksum the snapshot gives for the missing source, so the refusal comes from its
  // being missing and not from a checksum that differs.
  missing["sourceChecksum"] = checksum_of(partial, kPlan);
  EXPECT_EQ(record(missing), rejected(kValidationJson));
  ordered_json present = input(kProperty);
  present["sourceChecksum"] = checksum_of(partial, kProperty);
  EXPECT_TRUE(record(present));
  EXPECT_EQ(item_count(), "1");
}

TEST_F(MigrationItemTest, InputReadingErrors) {
  unlock();
  const auto args_error = [](std::string_view cause) {
    return spatial::invalid_args("input", kRecord, cause);
  };
  json array = json::array();
  // Gives six values with updatedAt at index 5. The two nulls inserted there push it to index 7,
  // making the eight elements the array form needs.
  for (const auto& value : input(kFloorplan)) array.push_back(json::parse(value.dump()));
  // Object order: ownerId, runId, sourceKey, sourceChecksum, status, updatedAt;
  // the array holds null for destination and warnings before updatedAt.
  array.insert(array.begin() + 5, nullptr);
  array.insert(array.begin() + 5, nullptr);
  json seven = array;
  seven.erase(seven.size() - 1);
  json nine = array;
  nine.push_back(nullptr);
  json extra = json::parse(input(kFloorplan).dump());
  extra["other"] = 1;
  json missing = json::parse(input(kFloorplan).dump());
  missing.erase("updatedAt");
  // No run exists yet, so these answers can come only from reading the arguments.
  EXPECT_EQ(call(kRecord, {{"input", seven}}),
            args_error("invalid length 7, expected struct MigrationItemInput with 8 elements"));
  EXPECT_EQ(call(kRecord, {{"input", nine}}),
            args_error("invalid length 9, expected fewer elements in array"));
  const CallResult unknown = call(kRecord, {{"input", extra}});
  ASSERT_FALSE(unknown);
  // Looks only for the part of the message that names the field, not for the full list of expected
  // fields.
  EXPECT_NE(unknown.error().find("unknown field `other`"), std::string::npos) << unknown.error();
  EXPECT_EQ(call(kRecord, {{"input", missing}}), args_error("missing field `updatedAt`"));
  // The array form records like the object form.
  prepare();
  EXPECT_EQ(call(kRecord, {{"input", array}}), CallResult(item_json(kFloorplan)));
}

TEST_F(MigrationItemTest, GetFindsOnlyTheRunsItems) {
  unlock();
  prepare();
  ASSERT_TRUE(record(input(kFloorplan)));
  const std::string id = item_id(kRun, kFloorplan, checksum_of(full_snapshot(), kFloorplan));
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get_item(id), CallResult(item_json(kFloorplan)));
  // A capital letter breaks the form of an id and is an error, while a well-formed id that matches
  // nothing, like the 64 zeros below, answers null.
  EXPECT_EQ(get_item(upper), rejected(kValidationJson));
  EXPECT_EQ(get_item(id, kOwner, "run-2"), CallResult("null"));
  EXPECT_EQ(get_item(std::string(64, '0')), CallResult("null"));
  EXPECT_EQ(get_item(id, "owner-2"), CallResult("null"));
  // 256 bytes are a request text; 257 are not.
  EXPECT_EQ(get_item(id, std::string(200, 'o')), CallResult("null"));
  EXPECT_EQ(get_item(id, std::string(257, 'o')), rejected(kValidationJson));

  // Stored JSON comes back as values, keys in byte order; unreadable text is
  // an integrity failure.
  exec(R"(UPDATE spatial_migration_items SET status = 'IMPORTED', )"
       R"(destination_json = '{"z":1,"a":[true,null]}', warning_json = '["W"]')");
  ordered_json moved = ordered_json::parse(item_json(kFloorplan, kUpdated, "IMPORTED"));
  // The row was stored with "z" before "a"; the answer has "a" first. Assigning to a key that
  // exists keeps its place, so the outer fields stay in record order.
  moved["destination"] = ordered_json::parse(R"({"a":[true,null],"z":1})");
  moved["warnings"] = ordered_json::array({"W"});
  EXPECT_EQ(get_item(id), CallResult(moved.dump()));
  // Valid JSON to the table's check, but nested deeper than stored JSON may be.
  exec("UPDATE spatial_migration_items SET warning_json = '" + std::string(200, '[') +
       std::string(200, ']') + "'");
  EXPECT_EQ(get_item(id), rejected(kIntegrityJson));
  lock();
  EXPECT_EQ(get_item(id), rejected(kLockedJson));
}

}  // namespace
}  // namespace vk::migration::testing
