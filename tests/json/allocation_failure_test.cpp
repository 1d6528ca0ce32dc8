// Running out of memory while reading is a failure of the process, never a
// verdict on the text: every allocation the readers make is failed in turn,
// and each failure must reach the caller as std::bad_alloc.
#include <gtest/gtest.h>

#include <string>

#include "json/compact.hpp"
#include "json/reader.hpp"
#include "support/allocation_failures.hpp"

namespace vk::json {
namespace {

using vk::testing::walk_allocation_failures;

const std::string kText =
    R"({"commands":[{"id":"c-1","kind":"ADD_ROOM","payload":{"name":"Hall","size":[4.5,3]}}],)"
    R"("note":"a text long enough to live on the heap rather than in the string","n":-7})";

TEST(ReadingOutOfMemory, IsNeverASyntaxError) {
  walk_allocation_failures([] { return read_json(kText); });
  walk_allocation_failures([] { return parse_stored_json(kText); });
  walk_allocation_failures([] { return read_json(kText, {.reject_duplicate_keys = true}); });
}

TEST(ReadingOutOfMemory, StoredTextIsNeverDeclined) {
  const std::string compact = *to_compact_json(*read_json(kText));
  walk_allocation_failures([&] { return stored_json_compact_text(compact); });
}

}  // namespace
}  // namespace vk::json
