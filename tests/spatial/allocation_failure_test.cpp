// A stored payload that cannot be read is INTEGRITY ("damaged"); memory
// running out while reading one must not look like that: every allocation
// of the read is failed in turn, and each failure must reach the caller as
// std::bad_alloc.
#include <gtest/gtest.h>

#include <string>

#include "json/compact.hpp"
#include "json/reader.hpp"
#include "spatial/records.hpp"
#include "support/allocation_failures.hpp"

namespace vk::spatial {
namespace {

TEST(StoredPayloadOutOfMemory, IsNeverTakenForDamage) {
  const std::string text =
      R"({"commands":[{"id":"c-1","kind":"ADD_ROOM","payload":{"name":"Hall","size":[4.5,3]}}],)"
      R"("note":"a text long enough to live on the heap rather than in the string","n":-7})";
  const std::string compact = *json::to_compact_json(*json::read_json(text));
  vk::testing::walk_allocation_failures([&] { return parse_stored_json(compact); });
}

}  // namespace
}  // namespace vk::spatial
