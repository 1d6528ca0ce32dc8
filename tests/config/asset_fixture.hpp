#pragma once
// In-memory asset tables built by the generator's own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "assetgen.hpp"

namespace vk::testing {

// Quality 5 keeps the tests quick; the format is the same at any quality.
inline assetgen::GeneratedTable make_table(std::vector<assetgen::SourceFile> files) {
  auto table = assetgen::build_table(std::move(files), {.quality = 5, .window = 22, .jobs = 2});
  if (!table) {
    ADD_FAILURE() << table.error().message;
    std::abort();
  }
  return std::move(*table);
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Bytes that do not compress: a fixed xorshift sequence.
inline std::string noise(std::size_t size, std::uint32_t seed = 2463534242U) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return out;
}

}  // namespace vk::testing
