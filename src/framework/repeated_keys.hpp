#pragma once
// Keys given twice in one object of a call's arguments. The call's text is
// read once, last entry wins, and the reader records where a key came again
// (json::RepeatedKeys, carried by the Invocation). A strict record refuses
// such an object with "duplicate field `k`"; a free value inside the record
// (a snapshot, a payload) keeps the later entry, as the tree already holds.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "json/reader.hpp"

namespace vk::framework {

// Where one value stands within the arguments, and the marks to look in.
// Cheap to copy; borrows the marks, which must outlive it. A default scope
// has no marks: nothing is ever found repeated (arguments made in code).
class RepeatedKeyScope {
 public:
  RepeatedKeyScope() = default;
  RepeatedKeyScope(const json::RepeatedKeys& marks, std::string pointer)
      : marks_(&marks), pointer_(std::move(pointer)) {}

  // The scope of the argument `key` of a call whose marks these are.
  [[nodiscard]] static RepeatedKeyScope argument(const json::RepeatedKeys& marks,
                                                 std::string_view key) {
    std::string pointer;
    json::append_pointer_token(pointer, key);
    return {marks, std::move(pointer)};
  }

  // The first key found repeated in the object at this place, if any.
  [[nodiscard]] std::optional<std::string_view> repeated_key() const noexcept {
    if (marks_ == nullptr) return std::nullopt;
    for (const json::RepeatedKey& mark : *marks_) {
      if (mark.pointer == pointer_) return std::string_view(mark.key);
    }
    return std::nullopt;
  }

  // The scope of a member of the object, or of an element of the array, here.
  [[nodiscard]] RepeatedKeyScope member(std::string_view key) const {
    if (marks_ == nullptr) return {};
    std::string pointer = pointer_;
    json::append_pointer_token(pointer, key);
    return {*marks_, std::move(pointer)};
  }
  [[nodiscard]] RepeatedKeyScope element(std::size_t index) const {
    if (marks_ == nullptr) return {};
    return {*marks_, pointer_ + "/" + std::to_string(index)};
  }

 private:
  const json::RepeatedKeys* marks_ = nullptr;
  std::string pointer_;
};

// "duplicate field `{key}`"
[[nodiscard]] inline std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Fails with duplicate_field_message when `value` is an object in which the
// page gave a key twice; a strict record calls it before reading its fields.
[[nodiscard]] inline Expected<void, std::string> refuse_repeated_keys(
    const nlohmann::json& value, const RepeatedKeyScope& scope) {
  if (!value.is_object()) return {};
  if (auto key = scope.repeated_key()) return unexpected(duplicate_field_message(*key));
  return {};
}

}  // namespace vk::framework
