#pragma once
// Shared helpers for tests on real encrypted database files.
#include <array>
#include <cstdint>

#include "store/connection.hpp"
#include "support/temp_dir.hpp"

namespace vk::store::testing {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// Reads one text value with a fresh statement, or "<error>".
inline std::string query_text(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return "<error>";
  auto row = stmt->step();
  if (!row || !*row) return "<error>";
  return std::string(stmt->column_text(0));
}

}  // namespace vk::store::testing
