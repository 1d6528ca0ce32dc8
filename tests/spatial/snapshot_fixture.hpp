#pragma once
// The reference snapshot (tests/spatial/data/reference_snapshot.json) and small
// edits of it addressed by JSON pointer.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial::testing {

inline constexpr const char* kOwnerId = "owner-7";
inline constexpr const char* kProjectId = "prj-0001";

inline std::string reference_snapshot_path() {
  return std::string(VK_SOURCE_DIR) + "/tests/spatial/data/reference_snapshot.json";
}

inline json::Value parse(std::string_view text) {
  json::ReadOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::read_json(text, options);
  if (!value) ADD_FAILURE() << "unreadable JSON: " << value.error().message << " in " << text;
  return value ? std::move(*value) : json::Value();
}

inline json::Value reference_snapshot() {
  return parse(vk::testing::read_file(reference_snapshot_path()));
}

enum class Edit { Replace, Add, Remove };

// Applies one edit; Replace and Remove require the target to exist, so a
// mistyped pointer fails the test instead of silently testing nothing.
inline void apply_edit(json::Value& document, Edit edit, const std::string& pointer,
                       std::string_view value_text) {
  const json::Value::json_pointer target(pointer);
  if (edit != Edit::Add) {
    ASSERT_TRUE(document.contains(target)) << "no value at " << pointer;
  } else {
    ASSERT_TRUE(document.contains(target.parent_pointer())) << "no parent of " << pointer;
  }
  if (edit == Edit::Remove) {
    json::Value& parent = document[target.parent_pointer()];
    if (parent.is_array()) {
      parent.erase(static_cast<std::size_t>(std::stoul(target.back())));
    } else {
      parent.erase(target.back());
    }
    return;
  }
  document[target] = parse(value_text);
}

}  // namespace vk::spatial::testing
