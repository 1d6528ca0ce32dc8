#pragma once
// Shared helpers for tests on real encrypted database files.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/column_reader.hpp"
#include "store/connection.hpp"
#include "store/schema_migrations.hpp"
#include "support/temp_dir.hpp"

namespace vk::store::testing {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// A fresh connection on the store file in `dir`, keyed with a fixed test key.
inline Connection open_test_store(const vk::testing::TempDir& dir) {
  auto connection = open_store_connection(dir / "zudud-aziri.db", test_key(23));
  if (!connection) {
    ADD_FAILURE() << connection.error().message();
    return {};
  }
  return std::move(*connection);
}

// open_test_store at the newest schema.
inline Connection migrated_store(const vk::testing::TempDir& dir) {
  Connection connection = open_test_store(dir);
  if (auto migrated = run_migrations(connection); !migrated) {
    ADD_FAILURE() << migrated.error().message();
  }
  return connection;
}

// Runs one statement with its parameters.
inline void sql(Connection& connection, std::string_view text,
                std::initializer_list<SqlParam> params = {}) {
  auto done = execute_write(connection, text, params);
  if (done) return;
  const auto& details = done.error().details();
  FAIL() << text << ": " << done.error().message() << " " << (details ? details->dump() : "");
}

// Reads one text value with a fresh statement, or "<error>".
inline std::string query_text(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return "<error>";
  auto row = stmt->step();
  if (!row || !*row) return "<error>";
  return std::string(stmt->column_text(0));
}

// One text of the first row, or none when there is no row or it is NULL.
inline std::optional<std::string> query_optional_text(Connection& connection,
                                                      std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row || statement->column_is_null(0)) return std::nullopt;
  return std::string(statement->column_text(0));
}

}  // namespace vk::store::testing
