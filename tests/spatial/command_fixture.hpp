#pragma once
// The application as the shell starts it, for running spatial commands end
// to end: the real setup hook with the root key in an in-memory credential
// store, the full command table, and the test driver. A test may reach into
// the open repository's store connection to seed or inspect rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_surface.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_state.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial {

// A rejection as the driver reports it.
inline Expected<std::string, std::string> rejected(std::string_view error_json) {
  return unexpected(std::string(error_json));
}

// The spatial errors as the interface sees them.
inline constexpr std::string_view kLockedJson =
    R"({"code":"LOCKED","message":"spatial repository is locked"})";
inline constexpr std::string_view kConflictJson =
    R"({"code":"CONFLICT","message":"spatial repository conflict"})";
inline constexpr std::string_view kValidationJson =
    R"({"code":"VALIDATION","message":"spatial repository request is invalid"})";
inline constexpr std::string_view kIntegrityJson =
    R"({"code":"INTEGRITY","message":"spatial repository integrity check failed"})";

// The framework's rejection of an unreadable argument, as the driver reports
// it (a JSON string).
inline Expected<std::string, std::string> invalid_args(std::string_view key,
                                                       std::string_view command,
                                                       std::string_view cause) {
  const std::string text = "invalid args `" + std::string(key) + "` for command `" +
                           std::string(command) + "`: " + std::string(cause);
  return unexpected(nlohmann::json(text).dump());
}

class SpatialCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup_spatial_repository(app_, credentials_)); }

  Expected<std::string, std::string> call(std::string_view command,
                                          nlohmann::json args = nlohmann::json::object(),
                                          std::string_view window = "main") {
    return framework::invoke(app_, command, std::move(args), std::string(window));
  }
  void unlock() {
    ASSERT_EQ(call("spatial_project_unlock"), std::string(R"({"state":"UNLOCKED"})"));
  }
  void lock() { ASSERT_EQ(call("spatial_project_lock"), std::string(R"({"state":"LOCKED"})")); }

  SpatialRepositoryState& state() { return app_.states().state<SpatialRepositoryState>(); }

  // Runs `work(connection)` on the open repository's store connection under
  // a shared hold of the state and the store lock, as a command would.
  template <class Work>
  decltype(auto) with_store(Work&& work) {
    auto hold = lock_spatial_state(state());
    EXPECT_TRUE(hold->has_value()) << "the repository is locked";
    auto store = store::lock_repository_store(*(*hold)->store);
    return std::forward<Work>(work)(*store);
  }

  // A copy of the open repository's root key.
  SecretBytes root_key() {
    auto hold = lock_spatial_state(state());
    EXPECT_TRUE(hold->has_value()) << "the repository is locked";
    return SecretBytes((*hold)->root_key.span());
  }

  vk::testing::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = app::build_command_table();
  framework::App app_{table_, framework::AppPaths{dir_.path()}};
};

}  // namespace vk::spatial

// The revision tests' fixture.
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
