// I/O faults walked over the migration's writing commands, on the road the
// Node generator writes (io_fault_walk.hpp has the rules every attempt
// keeps): a backup store, a project create, an artifact put, an item
// transition, a stage advance and a rollback.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "spatial/io_fault_walk.hpp"
#include "spatial/migration/migration_commands.hpp"
#include "spatial/migration/migration_session_fixture.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;

class MigrationFaultWalk : public spatial::testing::FaultWalkTest {
 protected:
  MigrationFaultWalk() { spatial::add_commands(table_, kMigrationCommands); }

  const json::Value& session() const { return road_session(); }

  CallResult replay(std::string_view id) {
    const json::Value& c = session_call(session(), id);
    return call(c.at("cmd").get<std::string>(), c.at("args"));
  }

  // The repository seeded with every call of the session before `id`.
  void prepare_before(std::string_view id) {
    ASSERT_TRUE(session().is_object());
    prepare([&] {
      for (const json::Value& c : session().at("calls")) {
        const std::string label = c.at("id").get<std::string>();
        if (label == id) return;
        const CallResult answer = replay(label);
        ASSERT_TRUE(answer) << label << ": " << answer.error();
      }
    });
  }

  void walk_call(std::string_view id, Walk how = {}) {
    prepare_before(id);
    if (HasFatalFailure()) return;
    walk(std::string(id).c_str(), how, [&] { return replay(id); });
  }
};

TEST_P(MigrationFaultWalk, BackupStore) { walk_call("backup"); }

TEST_P(MigrationFaultWalk, ProjectCreate) { walk_call("project"); }

TEST_P(MigrationFaultWalk, ArtifactPut) { walk_call("put:vk-vastu-plan-compare"); }

TEST_P(MigrationFaultWalk, ItemTransition) { walk_call("transition:vk-vastu-cad"); }

// The stage prerequisites refuse on any failed read inside them: such an
// attempt answers CONFLICT, and still writes nothing.
TEST_P(MigrationFaultWalk, StageAdvance) {
  walk_call("stage:REVISIONS_IMPORTED", {.also_refused = spatial::kConflictJson});
}

TEST_P(MigrationFaultWalk, Rollback) {
  const nlohmann::json input = {{"ownerId", session().at("ownerId")},
                                {"runId", session().at("runId")},
                                {"recoveryReference", session().at("backupId")},
                                {"restoredInventoryChecksum", session().at("inventoryChecksum")},
                                {"updatedAt", "2024-05-01T19:00:00Z"}};
  prepare_before("");
  if (HasFatalFailure()) return;
  walk("rollback", {.also_refused = spatial::kConflictJson}, [&] {
    return call("spatial_migration_rollback", {{"input", input}});
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, MigrationFaultWalk,
                         ::testing::ValuesIn(spatial::testing::kFaultModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vk::migration::testing
