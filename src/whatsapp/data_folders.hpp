#pragma once
// The connector's folders under the application-data folder ("whatsapp-auth"
// and "whatsapp-web-cache", made before every connector start), and the
// checks that guard every use of them: no link on the way, real directories,
// canonical paths inside the application-data folder, and the same directory
// found again at every look, so that the connector is never pointed at (and
// an erase never confirms) a folder that was swapped between two checks.
// Every failure is "VK-WA-LOCAL-STORE"; the system error is dropped. Nothing
// created is removed again. The functions hold no lock, run on the caller's
// thread and are re-entrant.
#include <filesystem>
#include <string_view>

#include "common/expected.hpp"
#include "platform/file_identity.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp {

inline constexpr std::string_view kAuthFolder = "whatsapp-auth";
inline constexpr std::string_view kSessionFolder = "session-velkor";
inline constexpr std::string_view kWebCacheFolder = "whatsapp-web-cache";

// The application-data folder as handed to the connector. Made once per use
// and never changed; move-only, as it holds the directory open. A connector
// run shares it (std::shared_ptr) with the bridge state.
struct ConnectorDataRoot {
  platform::DirectoryIdentity identity;  // of the canonical folder, held open
  std::filesystem::path path;            // as the host gave it
  std::filesystem::path canonical_path;  // every link resolved
};

// Resolves the application-data folder through `host`, creates it with any
// missing parent, and proves that the folder found before the creation (if
// any), after it, at its canonical path and once more at its path are one
// directory, and that its canonical form did not change meanwhile.
[[nodiscard]] Expected<ConnectorDataRoot, BridgeError> prepare_connector_data_root(
    const BridgeHost& host);

// Succeeds when the record's path and canonical path both still name the
// record's directory and the path still has that canonical form. Changes
// nothing on disk.
[[nodiscard]] Expected<void, BridgeError> verify_connector_data_root(const ConnectorDataRoot& root);

// Makes "whatsapp-auth", checks the session folder if it exists (never making
// it) and makes "whatsapp-web-cache", under the canonical application-data
// folder; stops at the first failure.
[[nodiscard]] Expected<void, BridgeError> ensure_connector_data_folders(
    const std::filesystem::path& canonical_app_data);

// Whether a paired session is stored: prepares and verifies the data root
// (so the application-data folder is created when missing), locates the
// session folder, verifies the root again, then tells whether an entry exists
// at the session path (following links; an error counts as none).
[[nodiscard]] Expected<bool, BridgeError> has_stored_whatsapp_session(const BridgeHost& host);

// Succeeds when the entry at `path` (its last component not followed) is
// missing or is not a symbolic link; fails for a link or an unreadable entry.
[[nodiscard]] Expected<void, BridgeError> ensure_not_link(const std::filesystem::path& path);

// Creates `base`/`name` (with any missing parent) and gives its canonical
// path, which must equal the canonical `base` joined with `name` and lie
// within it. `base` and the folder must not be links, checked before and
// after the creation; an existing directory is accepted, anything else not.
[[nodiscard]] Expected<std::filesystem::path, BridgeError> ensure_data_subfolder(
    const std::filesystem::path& base, std::string_view name);

// The path of "whatsapp-auth/session-velkor" under the canonical
// application-data folder; creates nothing. Each of the two folders must be
// absent or a real directory (no link) whose canonical path is exactly the
// expected one inside the folder.
[[nodiscard]] Expected<std::filesystem::path, BridgeError> connector_session_path(
    const std::filesystem::path& canonical_app_data);

}  // namespace vk::whatsapp
