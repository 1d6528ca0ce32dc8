#pragma once
// The only error value of the spatial and migration commands: a code and the
// code's fixed message. No store detail, path or key material is ever carried.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store_error.hpp"

namespace vk::spatial {

enum class SpatialErrorCode : std::uint8_t {
  Locked,
  Conflict,
  Validation,
  Integrity,
  RecoveryFailed
};

class SpatialError {
 public:
  explicit constexpr SpatialError(SpatialErrorCode code) noexcept : code_(code) {}

  [[nodiscard]] constexpr SpatialErrorCode code() const noexcept { return code_; }
  // "LOCKED", "CONFLICT", "VALIDATION", "INTEGRITY" or "RECOVERY_FAILED".
  [[nodiscard]] std::string_view code_text() const noexcept;
  // The code's fixed message.
  [[nodiscard]] std::string_view message() const noexcept;

  friend constexpr bool operator==(SpatialError a, SpatialError b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  SpatialErrorCode code_;
};

template <class T>
using SpatialResult = Expected<T, SpatialError>;

// The five errors, one per code.
inline constexpr SpatialError kLocked{SpatialErrorCode::Locked};
inline constexpr SpatialError kConflict{SpatialErrorCode::Conflict};
inline constexpr SpatialError kValidation{SpatialErrorCode::Validation};
inline constexpr SpatialError kIntegrity{SpatialErrorCode::Integrity};
inline constexpr SpatialError kRecoveryFailed{SpatialErrorCode::RecoveryFailed};

// {"code": ..., "message": ...}, "code" first.
[[nodiscard]] nlohmann::ordered_json serialize_spatial_error(SpatialError error);

// `Invalid` and `NotFound` give VALIDATION, `Conflict` gives CONFLICT, every
// other kind INTEGRITY; the store error's message and details are dropped.
[[nodiscard]] SpatialError spatial_error_from_store(const store::StoreError& error) noexcept;

}  // namespace vk::spatial
