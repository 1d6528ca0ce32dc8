#pragma once
// The spatial repository's share of the application's setup hook: derives and
// checks the repository's paths, prepares its folders, clears staging
// leftovers and registers the state, locked. It neither opens the database
// nor reads the credential store.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/app_handle.hpp"
#include "platform/credential_store.hpp"

namespace vk::spatial {

inline constexpr std::string_view kAppDataUnavailable =
    "spatial repository app-data path unavailable";
inline constexpr std::string_view kInitializationFailed =
    "spatial repository initialization failed";
inline constexpr std::string_view kSpatialFolder = "spatial";
inline constexpr std::string_view kDatabaseFile = "zudud-aziri.db";
inline constexpr std::string_view kTemporaryFolder = "temporary";

// Runs on the main thread before any spatial command. The error is the setup
// hook's message. A state registered earlier stays; the new one is dropped.
[[nodiscard]] Expected<void, std::string> setup_spatial_repository(
    const framework::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace vk::spatial
