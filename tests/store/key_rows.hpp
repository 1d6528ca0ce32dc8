/*
 * Helpers that write single rows straight into the store's tables, past the functions under test,
 * so a test can build states such as a half-done rotation or a deleted project. Most splice their
 * arguments into the SQL text and hand it to exec; the envelope helper binds them instead. They
 * report failures through gtest assertions and return nothing.
 */
#pragma once
// Seeds project, envelope, rotation and migration-run rows with plain SQL, the
// way an earlier run or another writer would have left them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "store_fixture.hpp"

namespace vk::store::testing {

inline void exec(Connection& connection, const std::string& sql) {
  auto done = connection.execute_batch(sql);
  // A fatal assertion returns only from the function it stands in. The calling test is marked as
  // failed but goes on to its next statement.
  ASSERT_TRUE(done) << sql << ": " << done.error().text;
}

// The owner and id go into the SQL between single quotes without escaping, so they must not
// contain a quote themselves. A deleted project gets a fixed deleted_at, a live one SQL NULL.
inline void insert_project(Connection& connection, std::string_view owner, std::string_view id,
                           bool deleted = false) {
  exec(connection,
       "INSERT INTO astro_vastu_projects (id, owner_id, title, property_program, locale, "
       "display_unit, created_at, updated_at, deleted_at) VALUES ('" +
           std::string(id) + "', '" + std::string(owner) +
           "', 'Plan', 'RESIDENTIAL', 'en', 'METRIC', '2024-01-01T00:00:00Z', "
           "'2024-01-01T00:00:00Z', " +
           (deleted ? "'2024-02-01T00:00:00Z'" : "NULL") + ")");
}

inline void insert_envelope(Connection& connection, std::string_view project_id,
                            std::int64_t key_version, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> ciphertext, bool current,
                            std::string_view created_at) {
  // Parameters are bound here because the nonce and ciphertext are raw bytes that cannot be
  // spliced into the statement as quoted text.
  auto statement = connection.prepare(
      "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
      "nonce, ciphertext, is_current, created_at) VALUES (?1, ?2, 'AES-256-GCM', ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind_text(1, project_id));
  ASSERT_TRUE(statement->bind_int64(2, key_version));
  ASSERT_TRUE(statement->bind_blob(3, nonce));
  ASSERT_TRUE(statement->bind_blob(4, ciphertext));
  ASSERT_TRUE(statement->bind_int64(5, current ? 1 : 0));
  ASSERT_TRUE(statement->bind_text(6, created_at));
  auto done = statement->run();
  ASSERT_TRUE(done) << done.error().text;
}

inline void insert_rotation(Connection& connection, std::string_view project_id, std::int64_t from,
                            std::int64_t target, std::string_view phase,
                            std::string_view started_at) {
  // started_at also fills updated_at. The envelopes of both key versions are not created here; a
  // test that wants them inserts them itself.
  exec(connection,
       "INSERT INTO spatial_project_key_rotations (project_id, from_key_version, "
       "target_key_version, phase, started_at, updated_at) VALUES ('" +
           std::string(project_id) + "', " + std::to_string(from) + ", " + std::to_string(target) +
           ", '" + std::string(phase) + "', '" + std::string(started_at) + "', '" +
           std::string(started_at) + "')");
}

// A migration run of the owner naming the project. Without a checksum, the
// inventory checksum is made from the run id, so runs of one owner differ.
inline void insert_run(Connection& connection, std::string_view run_id, std::string_view owner,
                       std::string_view project_id, std::string_view stage,
                       std::string_view resolution, std::string_view inventory_checksum = {}) {
  std::string checksum(inventory_checksum);
  if (checksum.empty()) {
    unsigned sum = 0;
    for (const char c : run_id) sum += static_cast<unsigned char>(c);
    // Repeats one hex digit 64 times, picked by the byte sum of the run id modulo 16. For run-1
    // the sum is 114 + 117 + 110 + 45 + 49 = 435, and 435 % 16 is 3, which gives 64 times '3';
    // run-2 gives '4'.
    checksum.assign(64, "0123456789abcdef"[sum % 16]);
  }
  exec(connection,
       "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, "
       "source_count, stage, resolution, created_at, updated_at) VALUES ('" +
           std::string(run_id) + "', '" + std::string(owner) + "', '" + std::string(project_id) +
           "', '" + checksum + "', 1, '" + std::string(stage) + "', '" + std::string(resolution) +
           "', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
}

}  // namespace vk::store::testing
