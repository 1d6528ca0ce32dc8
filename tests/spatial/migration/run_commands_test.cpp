// The migration command frame, run begin and run get, through the router.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spatial/migration/migration_fixture.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;
using spatial::invalid_args;
using spatial::kConflictJson;
using spatial::kIntegrityJson;
using spatial::kLockedJson;
using spatial::kValidationJson;
using spatial::rejected;

constexpr std::string_view kBegin = "spatial_migration_begin";

// 64 digits each, the only length a checksum may have. There are two because an owner holds one
// run per inventory, so a second run of the same owner needs another one.
const std::string kInventoryA(64, 'a');
const std::string kInventoryB(64, 'b');

// One begin and its whole answer, success or refusal. The window comes last and has a default, so
// only the cases about windows name it.
struct BeginCase {
  std::string name;
  nlohmann::json input;
  CallResult want;
  std::string window = "main";
};

// The answer for arguments that cannot be read into the input's type. An input that reads well but
// breaks a rule gets rejected(kValidationJson) instead; the tables below keep the two apart.
CallResult input_error(std::string_view cause) { return invalid_args("input", kBegin, cause); }

class MigrationRunTest : public MigrationCommandTest {
 protected:
  // The cases of a table run in order on the same store, so a run begun by one is there for the
  // next. A mismatch is recorded and the following cases still run.
  void run_table(const std::vector<BeginCase>& cases) {
    for (const BeginCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(begin(c.input, c.window), c.want);
    }
  }

  // What begin answers for a new run. Fields not set here keep RunView's defaults, which must
  // therefore match a run begun at kCreated; for a run that has moved on, the tests change the
  // fields concerned.
  static RunView run_of(std::string_view id, const std::string& inventory, std::int64_t count,
                        std::string_view owner = kOwner) {
    RunView run;
    run.id = std::string(id);
    run.owner_id = std::string(owner);
    run.inventory_checksum = inventory;
    run.source_count = count;
    return run;
  }
};

TEST_F(MigrationRunTest, BeginTheFramesGatesAndTheRulesOfItsInput) {
  // 128 bytes is the longest id begin accepts: this one succeeds below, while an owner of 129
  // bytes is refused.
  const std::string id128(128, 'r');
  const std::string inventory_c(64, 'c');
  // While locked: the rules come before the lock, the gate before the rules,
  // and the arguments before the gate.
  run_table({
      {"a blank before the owner, locked", begin_input(kRun, " owner", kInventoryA, 3),
       rejected(kValidationJson)},
      {"valid input, locked", begin_input(kRun, kOwner, kInventoryA, 3), rejected(kLockedJson)},
      {"a call window without sourceCount",
       [] {
         // Wrong in two ways at once: a field is missing, and the window may not call the command.
         // The answer names the field, which shows that the arguments are read before the gate is
         // asked.
         auto input = begin_input(kRun, kOwner, kInventoryA, 3);
         input.erase("sourceCount");
         return input;
       }(),
       input_error("missing field `sourceCount`"), "call-1"},
  });
  unlock();
  // A window other than exactly "main" gets the same answer as a locked store, and case counts. A
  // sourceCount of 0 or 1025 reads well but is out of range, whereas 12.0 is refused by its type
  // although it is a whole number, and 2^63 is one more than an i64 can hold.
  run_table({
      {"window Main", begin_input(kRun, kOwner, kInventoryA, 3), rejected(kLockedJson), "Main"},
      {"window call-1", begin_input(kRun, kOwner, kInventoryA, 3), rejected(kLockedJson), "call-1"},
      {"sourceCount 0", begin_input(kRun, kOwner, kInventoryA, 0), rejected(kValidationJson)},
      {"sourceCount -1", begin_input(kRun, kOwner, kInventoryA, -1), rejected(kValidationJson)},
      {"sourceCount 1025", begin_input(kRun, kOwner, kInventoryA, 1025), rejected(kValidationJson)},
      {"sourceCount 12.0", begin_input(kRun, kOwner, kInventoryA, 12.0),
       input_error("invalid type: floating point `12.0`, expected i64")},
      {"sourceCount 2^63", begin_input(kRun, kOwner, kInventoryA, 9223372036854775808ULL),
       input_error("invalid value: integer `9223372036854775808`, expected i64")},
      {"sourceCount as text", begin_input(kRun, kOwner, kInventoryA, "3"),
       input_error("invalid type: string \"3\", expected i64")},
      {"a sixth key",
       [] {
         // An unknown key is refused, not ignored, even though the five known ones are all there
         // and valid.
         auto input = begin_input(kRun, kOwner, kInventoryA, 3);
         input["note"] = "x";
         return input;
       }(),
       input_error("unknown field `note`, expected one of `runId`, `ownerId`, "
                   "`inventoryChecksum`, `sourceCount`, `createdAt`")},
      {"an array of four", nlohmann::json::array({kRun, kOwner, kInventoryA, 3}),
       input_error("invalid length 4, expected struct MigrationBeginInput with 5 elements")},
      {"an owner of 129 bytes", begin_input(kRun, std::string(129, 'o'), kInventoryA, 3),
       rejected(kValidationJson)},
      {"a run id with a trailing blank", begin_input("run-1 ", kOwner, kInventoryA, 3),
       rejected(kValidationJson)},
      {"a tab inside the owner", begin_input(kRun, "own\ter", kInventoryA, 3),
       rejected(kValidationJson)},
      {"one upper-case digit", begin_input(kRun, kOwner, "A" + kInventoryA.substr(1), 3),
       rejected(kValidationJson)},
      {"63 digits", begin_input(kRun, kOwner, kInventoryA.substr(1), 3), rejected(kValidationJson)},
      {"65 digits", begin_input(kRun, kOwner, kInventoryA + "a", 3), rejected(kValidationJson)},
      {"a created-at without zone",
       begin_input(kRun, kOwner, kInventoryA, 3, "2024-05-01T10:00:00"), rejected(kValidationJson)},
  });
  // Nothing refused above wrote a run.
  EXPECT_EQ(get(kOwner, kRun), CallResult("null"));

  // The accepted ends of the ranges refused above: counts of 1 and 1024, ids of 128 bytes. Each
  // case has an owner and inventory of its own, as a second run for the same pair would be a
  // conflict.
  run_table({
      {"sourceCount 1", begin_input("run-a", kOwner, kInventoryA, 1),
       run_of("run-a", kInventoryA, 1).json()},
      {"sourceCount 1024 for another inventory of the owner",
       begin_input("run-b", kOwner, kInventoryB, 1024), run_of("run-b", kInventoryB, 1024).json()},
      {"ids of 128 bytes", begin_input(id128, std::string(128, 'o'), inventory_c, 2),
       run_of(id128, inventory_c, 2, std::string(128, 'o')).json()},
      {"the array form",
       nlohmann::json::array({"run-d", kOwner, std::string(64, 'd'), 4, kCreated}),
       run_of("run-d", std::string(64, 'd'), 4).json()},
  });
  // Reads the runs back, so the answers of begin are compared with what was stored.
  EXPECT_EQ(get(kOwner, "run-a"), CallResult(run_of("run-a", kInventoryA, 1).json()));
  EXPECT_EQ(get(kOwner, "run-b"), CallResult(run_of("run-b", kInventoryB, 1024).json()));
}

// A begin that finds a run for its owner and inventory must agree with it in run id, count and
// creation time, otherwise it is a conflict. If there is no such run but the run id is taken, the
// answer is an integrity error.
TEST_F(MigrationRunTest, BeginRepeatsTheStoredRunAndRefusesWhatDiffers) {
  unlock();
  ASSERT_EQ(begin(begin_input(kRun, kOwner, kInventoryA, 3)),
            CallResult(run_of(kRun, kInventoryA, 3).json()));
  // Gives the later case about another owner's run its run id to collide with.
  ASSERT_EQ(begin(begin_input("run-other", "owner-2", kInventoryB, 3)),
            CallResult(run_of("run-other", kInventoryB, 3, "owner-2").json()));
  // Moved on by the commands that land later: stand in with SQL.
  set_run(kRun,
          "stage = 'LEGACY_HIDDEN', resolution = 'ROLLED_BACK', rollback_reference = 'backup-9', "
          "updated_at = '2024-06-01T00:00:00Z'");
  // A repeat is compared only with what begin was given. The run is answered as it stands now,
  // with its later stage and resolution, and is not set back to its start.
  RunView moved = run_of(kRun, kInventoryA, 3);
  moved.stage = "LEGACY_HIDDEN";
  moved.resolution = "ROLLED_BACK";
  moved.rollback_reference = "backup-9";
  moved.updated_at = "2024-06-01T00:00:00Z";

  // Creation times are compared as text: the +00:00 form names the same instant and is still a
  // conflict. In the last two cases no run exists for the owner and inventory asked for, so the
  // run id is what collides.
  run_table({
      {"the identical begin, after a rollback", begin_input(kRun, kOwner, kInventoryA, 3),
       moved.json()},
      {"the identical begin as an array",
       nlohmann::json::array({kRun, kOwner, kInventoryA, 3, kCreated}), moved.json()},
      {"another run id", begin_input("run-2", kOwner, kInventoryA, 3), rejected(kConflictJson)},
      {"another sourceCount", begin_input(kRun, kOwner, kInventoryA, 4), rejected(kConflictJson)},
      {"the same instant written +00:00",
       begin_input(kRun, kOwner, kInventoryA, 3, "2024-05-01T10:00:00+00:00"),
       rejected(kConflictJson)},
      {"the run id of another owner's run", begin_input("run-other", kOwner, kInventoryB, 3),
       rejected(kIntegrityJson)},
      {"the run id of the owner's run of another inventory",
       begin_input(kRun, kOwner, std::string(64, 'e'), 3), rejected(kIntegrityJson)},
  });
  EXPECT_EQ(get(kOwner, kRun), CallResult(moved.json()));
  // The two runs begun at the top; no repeat or refusal added a third.
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_runs"), "2");
}

// Reading is bound to the owner but not to the stage: a run at LEGACY_HIDDEN is still answered.
TEST_F(MigrationRunTest, GetReadsEveryRunOfTheOwnerOnly) {
  const std::string owner200(200, 'o');
  EXPECT_EQ(get(kOwner, kRun), rejected(kLockedJson));
  // The store is still locked here, so the form of the ids is checked before the lock.
  EXPECT_EQ(get(std::string(257, 'o'), kRun), rejected(kValidationJson));
  unlock();
  ASSERT_TRUE(begin(begin_input(kRun, kOwner, kInventoryA, 3)).has_value());
  set_run(kRun, "stage = 'LEGACY_HIDDEN'");
  RunView hidden = run_of(kRun, kInventoryA, 3);
  hidden.stage = "LEGACY_HIDDEN";
  EXPECT_EQ(get(kOwner, kRun), CallResult(hidden.json()));
  // Another owner's run is answered just like one that does not exist.
  EXPECT_EQ(get("owner-2", kRun), CallResult("null"));
  EXPECT_EQ(get(kOwner, "run-none"), CallResult("null"));
  // Get takes longer ids than begin: 200 bytes are merely not found, and 257 are refused, while
  // begin already refuses 129.
  EXPECT_EQ(get(owner200, std::string(200, 'r')), CallResult("null"));
  EXPECT_EQ(get(std::string(257, 'o'), kRun), rejected(kValidationJson));
  EXPECT_EQ(get(kOwner, std::string(257, 'r')), rejected(kValidationJson));
  EXPECT_EQ(get(kOwner, " run-1"), rejected(kValidationJson));
  EXPECT_EQ(call("spatial_migration_get", {{"ownerId", kOwner}}),
            invalid_args("runId", "spatial_migration_get",
                         "command spatial_migration_get missing required key runId"));
  // The store is unlocked by now, so this refusal is due to the window.
  EXPECT_EQ(call("spatial_migration_get", {{"ownerId", kOwner}, {"runId", kRun}}, "call-1"),
            rejected(kLockedJson));
}

}  // namespace
}  // namespace vk::migration::testing
