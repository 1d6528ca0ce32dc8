#pragma once
// A JSON tree that holds a plaintext (a decrypted payload, a payload about to
// be sealed): every text (keys included), number and boolean in it is
// overwritten with zeros before the tree is released, whether it is destroyed
// or replaced. Moving it hands the tree over whole and leaves null behind.
// Move-only; not thread-safe.
#include "json/value.hpp"

namespace vk::json {

// Overwrites every text (object keys included), number and boolean of
// `value` with zeros, releases the tree and leaves `value` null. Never fails.
void wipe_value(Value& value) noexcept;

class SecretValue {
 public:
  SecretValue() noexcept = default;
  // Takes the tree over.
  SecretValue(Value&& value) noexcept
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;
  SecretValue(SecretValue&& other) noexcept = default;
  SecretValue& operator=(SecretValue&& other) noexcept {
    if (this != &other) {
      wipe_value(value_);
      value_ = std::move(other.value_);
    }
    return *this;
  }
  SecretValue& operator=(Value&& value) noexcept {
    wipe_value(value_);
    value_ = std::move(value);
    return *this;
  }
  ~SecretValue() { wipe_value(value_); }

  [[nodiscard]] const Value& get() const noexcept { return value_; }
  [[nodiscard]] const Value& operator*() const noexcept { return value_; }
  [[nodiscard]] const Value* operator->() const noexcept { return &value_; }

 private:
  Value value_;
};

}  // namespace vk::json
