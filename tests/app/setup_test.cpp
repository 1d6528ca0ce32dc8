// The setup hook on a headless application: its folders, its state, the
// script it leaves for the main window, and its failures.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/command_surface.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/spatial_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using framework::HeadlessBackend;

class SetupHook : public ::testing::Test {
 protected:
  // An application whose start creates the given windows.
  framework::App& make_app(std::vector<std::string> labels) {
    testing::TestAppOptions options;
    options.app_data = app_data_;
    for (auto& label : labels) {
      framework::WindowSettings window;
      window.label = std::move(label);
      options.windows.push_back(std::move(window));
    }
    app_ = testing::make_test_app(table_, std::move(options));
    app_->start();
    return *app_;
  }

  std::vector<HeadlessBackend::Record> evals() {
    std::vector<HeadlessBackend::Record> found;
    for (auto& record : testing::headless(*app_).records()) {
      if (record.kind == HeadlessBackend::RecordKind::Eval) found.push_back(std::move(record));
    }
    return found;
  }

  testing::TempDir root_;
  fs::path app_data_ = root_ / "com.velkor.orvane";
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = build_command_table();
  std::unique_ptr<framework::App> app_;
};

TEST_F(SetupHook, AFreshFolderGetsItsFoldersALockedStateAndTheMainWindowItsScript) {
  auto& app = make_app({"main", "call-1"});
  ASSERT_TRUE(setup_app(app.handle(), credentials_));
  app.run_pending();

  EXPECT_TRUE(fs::is_directory(app_data_ / "spatial" / "temporary"));
  EXPECT_FALSE(fs::exists(app_data_ / "spatial" / "zudud-aziri.db"));
  auto* state = app.states().try_state<spatial::SpatialRepositoryState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->repository.read()->has_value());
  EXPECT_EQ(credentials_->reads() + credentials_->writes(), 0);

  const auto scripts = evals();
  ASSERT_EQ(scripts.size(), 1U);
  EXPECT_EQ(scripts[0].label, "main");
  EXPECT_EQ(scripts[0].name,
            "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = 'in-process';");
}

TEST_F(SetupHook, WithoutAMainWindowItStillSucceeds) {
  auto& app = make_app({"call-1"});
  ASSERT_TRUE(setup_app(app.handle(), credentials_));
  app.run_pending();
  EXPECT_NE(app.states().try_state<spatial::SpatialRepositoryState>(), nullptr);
  EXPECT_TRUE(evals().empty());
}

TEST_F(SetupHook, ALinkInPlaceOfTheSpatialFolderFailsBeforeAnythingElse) {
  fs::create_directories(app_data_);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", app_data_ / "spatial");
  auto& app = make_app({"main"});
  const auto failed = setup_app(app.handle(), credentials_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "spatial repository initialization failed");
  app.run_pending();
  EXPECT_EQ(app.states().try_state<spatial::SpatialRepositoryState>(), nullptr);
  EXPECT_TRUE(evals().empty());
}

TEST_F(SetupHook, AnUnresolvableApplicationDataFolderHasItsOwnText) {
  app_data_.clear();  // the resolver cannot give it
  auto& app = make_app({"main"});
  const auto failed = setup_app(app.handle(), credentials_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "spatial repository app-data path unavailable");
}

}  // namespace
}  // namespace vk::app
