#pragma once
// A headless application for running spatial commands end to end: the real
// setup hook with the root key in an in-memory credential store, every
// spatial command (or a table the test builds), and the test driver.
// A test may reach into the open repository's store connection to seed or
// inspect rows, and into the credential store and the files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_commands.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_state.hpp"
#include "store/connection.hpp"
#include "store/key_rows.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"
#include "support/expected_printer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vk::spatial {

// A command's answer as the driver reports it.
using CallResult = Expected<std::string, std::string>;

// The repository states as the state commands answer them.
inline constexpr std::string_view kUnlockedState = R"({"state":"UNLOCKED"})";
inline constexpr std::string_view kLockedState = R"({"state":"LOCKED"})";

// The spatial errors as the interface sees them.
inline constexpr std::string_view kLockedJson =
    R"({"code":"LOCKED","message":"spatial repository is locked"})";
inline constexpr std::string_view kConflictJson =
    R"({"code":"CONFLICT","message":"spatial repository conflict"})";
inline constexpr std::string_view kValidationJson =
    R"({"code":"VALIDATION","message":"spatial repository request is invalid"})";
inline constexpr std::string_view kIntegrityJson =
    R"({"code":"INTEGRITY","message":"spatial repository integrity check failed"})";
inline constexpr std::string_view kRecoveryFailedJson =
    R"({"code":"RECOVERY_FAILED","message":"spatial repository recovery failed"})";

// A rejection as the driver reports it.
inline CallResult rejected(std::string_view error_json) {
  return unexpected(std::string(error_json));
}

// A rejection with a spatial error, written by the error's own serializer.
inline CallResult spatial_rejection(SpatialErrorCode code) {
  return unexpected(serialize_spatial_error(SpatialError(code)).dump());
}

// The framework's rejection of an unreadable argument, as the driver reports
// it (a JSON string).
inline CallResult invalid_args(std::string_view key, std::string_view command,
                               std::string_view cause) {
  const std::string text = "invalid args `" + std::string(key) + "` for command `" +
                           std::string(command) + "`: " + std::string(cause);
  return unexpected(nlohmann::json(text).dump());
}

// A valid input of "spatial_project_create": project `id` of "owner-1".
inline nlohmann::json project_input(std::string_view id) {
  return {{"projectId", id},
          {"ownerId", "owner-1"},
          {"organizationId", nullptr},
          {"title", "Plan " + std::string(id)},
          {"propertyProgram", "residential"},
          {"locale", "en-GB"},
          {"displayUnit", "metre"},
          {"createdAt", "2024-03-01T10:00:00Z"}};
}

class SpatialCommandTest : public ::testing::Test {
 protected:
  SpatialCommandTest() = default;
  // Serves `table` in place of the spatial commands. The app keeps a
  // reference, so a test may still add commands to `table_` before its first
  // call.
  explicit SpatialCommandTest(framework::CommandTable table) : table_(std::move(table)) {}

  void SetUp() override { ASSERT_TRUE(setup_spatial_repository(app_->handle(), credentials_)); }

  CallResult call(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                  std::string_view window = "main") {
    return framework::invoke(*app_, command, std::move(args), std::string(window));
  }
  CallResult unlock_answer() { return call("spatial_project_unlock"); }
  CallResult lock_answer() { return call("spatial_project_lock"); }
  void unlock() { ASSERT_EQ(unlock_answer(), CallResult(std::string(kUnlockedState))); }
  void lock() { ASSERT_EQ(lock_answer(), CallResult(std::string(kLockedState))); }

  SpatialRepositoryState& state() { return app_->states().state<SpatialRepositoryState>(); }

  [[nodiscard]] std::filesystem::path database() const {
    return dir_.path() / kSpatialFolder / kDatabaseFile;
  }
  [[nodiscard]] std::filesystem::path temporary() const {
    return dir_.path() / kSpatialFolder / kTemporaryFolder;
  }

  // The root key in the credential store, if any.
  std::optional<SecretBytes> stored_key() {
    auto read = credentials_->read(kRootKeyService, kRootKeyAccount);
    EXPECT_TRUE(read);
    return std::move(*read);
  }
  void store_key(std::span<const std::uint8_t> key) {
    ASSERT_TRUE(credentials_->write(kRootKeyService, kRootKeyAccount, key));
  }

  // A connection of our own on the closed database, keyed from the stored key.
  store::Connection inspect() {
    auto root = stored_key();
    auto database_key = derive_database_key(root->span());
    auto connection = store::open_store_connection(
        database(), store::DatabaseKey(database_key->data(), store::kDatabaseKeySize));
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  // Runs `work(connection)` or `work(connection, root_key)` on the open
  // repository's store connection under a shared hold of the state and the
  // store lock, as a command would.
  template <class Work>
  decltype(auto) with_store(Work&& work) {
    auto hold = lock_spatial_state(state());
    check_invariant(hold->has_value(), "with_store: the repository is locked");
    auto store_hold = store::lock_repository_store(*(*hold)->store);
    if constexpr (std::is_invocable_v<Work&&, store::Connection&, ByteSpan>) {
      return std::forward<Work>(work)(*store_hold, (*hold)->root_key.span());
    } else {
      return std::forward<Work>(work)(*store_hold);
    }
  }

  // Runs `work(local_store)` on the open repository's store, for store
  // operations that take the store lock themselves.
  template <class Work>
  decltype(auto) with_local_store(Work&& work) {
    auto hold = lock_spatial_state(state());
    check_invariant(hold->has_value(), "with_local_store: the repository is locked");
    return std::forward<Work>(work)(*(*hold)->store);
  }

  // A copy of the open repository's root key.
  SecretBytes root_key() {
    auto hold = lock_spatial_state(state());
    check_invariant(hold->has_value(), "root_key: the repository is locked");
    return SecretBytes((*hold)->root_key.span());
  }

  void exec(const std::string& sql) {
    with_store([&](store::Connection& connection) { store::testing::exec(connection, sql); });
  }

  // A visible project of `owner` with a fresh project key sealed in its
  // current envelope of key version 1.
  void seed_project(std::string_view owner, std::string_view project_id) {
    with_store([&](store::Connection& connection, ByteSpan root) {
      store::SpatialProjectCreateInput input{std::string(project_id),
                                             std::string(owner),
                                             std::nullopt,
                                             "Plan",
                                             "residential",
                                             "en",
                                             "metre",
                                             "2024-01-01T00:00:00Z"};
      auto inserted = store::insert_project(connection, input);
      ASSERT_TRUE(inserted) << inserted.error().message();
      auto project_key = crypto::random_secret(kKeySize);
      ASSERT_TRUE(project_key);
      auto wrapped = wrap_project_key(root, project_id, project_key->span());
      ASSERT_TRUE(wrapped);
      store::ProjectKeyEnvelope envelope{std::string(project_id),
                                         kWrittenKeyVersion,
                                         std::string(kWrappingAlgorithm),
                                         {wrapped->nonce.begin(), wrapped->nonce.end()},
                                         {wrapped->ciphertext.begin(), wrapped->ciphertext.end()},
                                         "2024-01-01T00:00:00Z"};
      auto enveloped = store::insert_key_envelope(connection, envelope);
      ASSERT_TRUE(enveloped) << enveloped.error().message();
    });
  }

  // A first revision (number 1, no parent) of the project.
  void seed_revision(std::string_view project_id, std::string_view revision_id) {
    const std::string hash = sha256_hex(revision_id);
    exec(
        "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
        "content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
        "provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES ('" +
        std::string(revision_id) + "', '" + std::string(project_id) + "', 1, 1, '" + hash +
        "', '{}', '[\"c1\"]', 'VERIFIED', '" + hash +
        "', '{}', '{\"id\":\"u\",\"kind\":\"user\"}', 'seed', '2024-01-01T00:00:00Z')");
  }

  // A migration run of the owner naming the project; see store::testing::insert_run.
  void seed_run(std::string_view run_id, std::string_view owner, std::string_view project_id,
                std::string_view stage, std::string_view resolution,
                std::string_view inventory_checksum = {}) {
    with_store([&](store::Connection& connection) {
      store::testing::insert_run(connection, run_id, owner, project_id, stage, resolution,
                                 inventory_checksum);
    });
  }

  vk::testing::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = spatial_command_table();
  std::unique_ptr<framework::App> app_ = vk::testing::make_test_app(table_, dir_.path());
};

}  // namespace vk::spatial
