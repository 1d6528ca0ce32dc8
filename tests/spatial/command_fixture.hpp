#pragma once
// The application as the shell starts it (the spatial setup hook has run, the
// root key lives in an in-memory credential store), with helpers to call
// commands through the framework's driver and to reach the open repository's
// store connection directly for seeding and inspection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/command_surface.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_state.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial::testing {

using CallResult = Expected<std::string, std::string>;

// A rejection with a spatial error, as the driver reports it.
inline CallResult spatial_rejection(SpatialErrorCode code) {
  return unexpected(serialize_spatial_error(SpatialError(code)).dump());
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup_spatial_repository(app_, credentials_)); }

  CallResult call(const char* command, nlohmann::json args, const char* window = "main") {
    return framework::invoke(app_, command, std::move(args), std::string(window));
  }
  void unlock() {
    ASSERT_EQ(call("spatial_project_unlock", nlohmann::json::object()),
              CallResult(R"({"state":"UNLOCKED"})"));
  }
  void lock() {
    ASSERT_EQ(call("spatial_project_lock", nlohmann::json::object()),
              CallResult(R"({"state":"LOCKED"})"));
  }

  // Runs `work` on the open repository's store connection, holding the state
  // lock and the store lock as a command would.
  template <class F>
  auto with_store(F&& work) {
    auto* state = app_.states().try_state<SpatialRepositoryState>();
    EXPECT_NE(state, nullptr);
    auto hold = lock_spatial_state(*state);
    EXPECT_TRUE(hold->has_value());
    auto store_hold = store::lock_repository_store(*(*hold)->store);
    return work(*store_hold);
  }

  // The open repository's store, for calling store operations that take the
  // store lock themselves.
  template <class F>
  auto with_local_store(F&& work) {
    auto* state = app_.states().try_state<SpatialRepositoryState>();
    auto hold = lock_spatial_state(*state);
    return work(*(*hold)->store);
  }

  // A live project without revisions, with a current key envelope.
  void seed_project(const std::string& owner, const std::string& project) {
    with_store([&](store::Connection& connection) {
      store::SpatialProjectCreateInput input{
          project, owner, std::nullopt, "Plan", "campus", "en-IN", "metre", "2024-02-29T08:15:00Z"};
      auto inserted = store::insert_project(connection, input);
      ASSERT_TRUE(inserted) << inserted.error().message();
      store::ProjectKeyEnvelope envelope{project,
                                         1,
                                         "AES-256-GCM",
                                         std::vector<std::uint8_t>(12, 0x11),
                                         std::vector<std::uint8_t>(48, 0x22),
                                         "2024-02-29T08:15:00Z"};
      auto wrapped = store::insert_key_envelope(connection, envelope);
      ASSERT_TRUE(wrapped) << wrapped.error().message();
    });
  }

  vk::testing::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = app::build_command_table();
  framework::App app_{table_, framework::AppPaths{dir_.path()}};
};

}  // namespace vk::spatial::testing
