/*
 * Starts an app for each test over an in-memory credential store and a temporary directory,
 * unlocks the repository, and lets the test send commands to it or write rows beneath them. `call`
 * takes the command path and gives the JSON answer or the JSON error as text. `with_store` takes
 * the other path: it hands its work the open store connection and the root key, and the seeding
 * methods are built on it. Those methods need the unlocked state that `SetUp` leaves behind, and a
 * project has to be seeded before a revision that names it.
 */
#pragma once
// The application as the shell starts it (the spatial setup hook has run over
// an in-memory credential store), unlocked, with the command table of the
// shell, and seeding of project, envelope and revision rows on the open
// repository's own store connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/command_surface.hpp"
#include "common/crypto/crypto.hpp"
#include "common/sha256.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_state.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial::testing {

using CallResult = Expected<std::string, std::string>;

// Tests compare these texts with the driver's error as whole strings, so member order, spacing and
// wording all count.
inline constexpr const char* kLockedError =
    R"({"code":"LOCKED","message":"spatial repository is locked"})";
inline constexpr const char* kValidationError =
    R"({"code":"VALIDATION","message":"spatial repository request is invalid"})";
inline constexpr const char* kConflictError =
    R"({"code":"CONFLICT","message":"spatial repository conflict"})";
inline constexpr const char* kIntegrityError =
    R"({"code":"INTEGRITY","message":"spatial repository integrity check failed"})";

// A rejection as the driver reports it.
inline CallResult rejected(const char* error_json) { return unexpected(std::string(error_json)); }

class UnlockedRepository : public ::testing::Test {
 protected:
  // The setup hook comes first and the unlock second. Both checks are fatal, so googletest skips
  // the test body when either fails and no test runs against a locked repository.
  void SetUp() override {
    ASSERT_TRUE(setup_spatial_repository(app_, credentials_));
    ASSERT_EQ(call("spatial_project_unlock"), CallResult(R"({"state":"UNLOCKED"})"));
  }

  CallResult call(const char* command, nlohmann::json args = nlohmann::json::object(),
                  const char* window = "main") {
    return framework::invoke(app_, command, std::move(args), std::string(window));
  }

  SpatialRepositoryState& state() { return app_.states().state<SpatialRepositoryState>(); }

  // Runs `work(connection, root_key)` on the open repository's store
  // connection, holding the state shared and the store lock.
  template <class Work>
  void with_store(Work&& work) {
    // The optional behind the hold is empty when there is no open repository, so it is checked
    // before the store is reached through it. Both holds last until `work` returns, and the store
    // lock is then released before the state. A fatal assertion here or inside `work` ends only
    // that function; the test that called it goes on.
    auto hold = lock_spatial_state(state());
    ASSERT_TRUE(hold->has_value());
    auto store_hold = store::lock_repository_store(*(*hold)->store);
    work(*store_hold, (*hold)->root_key.span());
  }

  void exec(const std::string& sql) {
    with_store([&](store::Connection& connection, ByteSpan) {
      auto done = connection.execute_batch(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().text;
    });
  }

  // A visible project of `owner` with a fresh project key sealed in its
  // current envelope of key version 1.
  void seed_project(std::string_view owner, std::string_view project_id) {
    with_store([&](store::Connection& connection, ByteSpan root_key) {
      store::SpatialProjectCreateInput input{std::string(project_id),
                                             std::string(owner),
                                             std::nullopt,
                                             "Plan",
                                             "residential",
                                             "en",
                                             "metre",
                                             "2024-01-01T00:00:00Z"};
      ASSERT_TRUE(store::insert_project(connection, input));
      // The plain project key lives only inside this function. What reaches the store is its
      // wrapping under the root key, made for this `project_id`, so a later reader has to unwrap
      // it with the same root key and project id.
      auto project_key = crypto::random_secret(kKeySize);
      ASSERT_TRUE(project_key);
      auto wrapped = wrap_project_key(root_key, project_id, project_key->span());
      ASSERT_TRUE(wrapped);
      store::ProjectKeyEnvelope envelope{std::string(project_id),
                                         kWrittenKeyVersion,
                                         std::string(kWrappingAlgorithm),
                                         {wrapped->nonce.begin(), wrapped->nonce.end()},
                                         {wrapped->ciphertext.begin(), wrapped->ciphertext.end()},
                                         "2024-01-01T00:00:00Z"};
      ASSERT_TRUE(store::insert_key_envelope(connection, envelope));
    });
  }

  // A first revision (number 1, no parent) of the project.
  void seed_revision(std::string_view project_id, std::string_view revision_id) {
    // The hash of the id fills both digest columns, which gives different revisions different,
    // well-formed values without real content. The ids are pasted into the SQL text, so they must
    // not contain a single quote.
    const std::string hash = sha256_hex(revision_id);
    exec(
        "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
        "content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
        "provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES ('" +
        std::string(revision_id) + "', '" + std::string(project_id) + "', 1, 1, '" + hash +
        "', '{}', '[\"c1\"]', 'VERIFIED', '" + hash +
        "', '{}', '{\"id\":\"u\",\"kind\":\"user\"}', 'seed', '2024-01-01T00:00:00Z')");
  }

  // A migration run of the owner naming the project.
  void seed_run(std::string_view run_id, std::string_view owner, std::string_view project_id,
                std::string_view stage, std::string_view resolution) {
    // `stage` and `resolution` go in as given, so a test can set up any pairing it needs, such as
    // `VERIFIED` with `ACTIVE`.
    exec(
        "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, "
        "source_count, stage, resolution, created_at, updated_at) VALUES ('" +
        std::string(run_id) + "', '" + std::string(owner) + "', '" + std::string(project_id) +
        "', '" + sha256_hex(run_id) + "', 1, '" + std::string(stage) + "', '" +
        std::string(resolution) + "', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  }

  ::vk::testing::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = app::build_command_table();
  // Must stay below `dir_` and `table_`: members are initialised in the order they are declared,
  // and the app is built from both. Destruction runs in reverse, so the app is gone before the
  // table, the credential store and the directory.
  framework::App app_{table_, framework::AppPaths{dir_.path()}};
};

}  // namespace vk::spatial::testing
