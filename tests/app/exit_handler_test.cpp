// The exit's own steps: an open spatial repository is closed as one complete
// file, which alone holds what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exit_handler.hpp"
#include "spatial/command_fixture.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using spatial::CallResult;

class ExitSteps : public spatial::SpatialCommandTest {};

TEST_F(ExitSteps, BothExitEventsLeaveTheRepositoryClosedInItsMainFileAlone) {
  unlock();
  ASSERT_TRUE(call("spatial_project_create", {{"input", spatial::project_input("plan-1")}}));

  // One handler takes both events in turn, and the checks come only after the second, so they hold
  // whichever of the two passes did the closing.
  ExitHandler exit_handler;
  for (const auto kind : {framework::RunEventKind::ExitRequested, framework::RunEventKind::Exit})
    exit_handler.handle_run_event(app_->handle(), framework::RunEvent{kind, std::nullopt});

  EXPECT_EQ(call("spatial_repository_status"), CallResult(std::string(spatial::kLockedState)));
  const fs::path wal = database().string() + "-wal";
  // SQLite keeps committed pages in the -wal file until a checkpoint copies them into the
  // database, so a leftover file is accepted only when it is empty.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  // With the side files gone, the second unlock can find plan-1 only in the main file; fs::remove
  // does not throw when one is already absent.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(database().string() + suffix);
  unlock();
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("plan-1"), std::string::npos) << *listed;
}

}  // namespace
}  // namespace vk::app
