/*
 * Prepares the folders of the spatial repository and registers its state with the application.
 * setup_spatial_repository derives the paths from the app-data folder and hands them to
 * prepare_paths, which works from the outermost folder inwards: each is checked for its kind,
 * created and resolved to its canonical path before the next is touched. The state is built once
 * all of that has succeeded, so a failed check registers nothing.
 */
#include "spatial/setup.hpp"

#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/spatial_state.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;

// A folder that must be absent or a real directory, not a link.
bool absent_or_real_directory(const fs::path& path) {
  // A kind that cannot be read counts as false, which stops the setup.
  auto kind = platform::entry_kind(path);
  return kind && (*kind == platform::EntryKind::Missing || *kind == platform::EntryKind::Directory);
}

bool prepare_paths(const fs::path& app_data, const fs::path& database, const fs::path& temporary) {
  if (platform::has_parent_component(database) || platform::has_parent_component(temporary))
    return false;
  const fs::path spatial = database.parent_path();
  // The database and the temporary folder must lie directly in one folder, and that folder must
  // have a parent.
  if (spatial.empty() || !database.has_filename() || temporary.parent_path() != spatial ||
      spatial.parent_path().empty())
    return false;

  if (!absent_or_real_directory(app_data) || !ensure_store_directory(app_data)) return false;
  auto canonical_app_data = platform::canonical_path(app_data);
  if (!canonical_app_data) return false;

  if (!absent_or_real_directory(spatial) || !ensure_store_directory(spatial)) return false;
  auto canonical_spatial = platform::canonical_path(spatial);
  // Comparing resolved paths shows where the folder really lies, which its spelling alone cannot.
  if (!canonical_spatial || canonical_spatial->parent_path() != *canonical_app_data) return false;

  if (!absent_or_real_directory(temporary)) return false;
  if (!check_store_file_path(database)) return false;
  if (!check_not_reparse_point(temporary, true)) return false;
  auto canonical_temporary_parent = platform::canonical_path(temporary.parent_path());
  if (!canonical_temporary_parent) return false;
  if (!platform::make_directories(temporary)) return false;
  // The folder may exist only since the line above, so it is looked at again before its entries
  // are removed.
  if (!check_not_reparse_point(temporary, false)) return false;
  auto canonical_temporary = platform::canonical_path(temporary);
  if (!canonical_temporary || canonical_temporary->parent_path() != *canonical_temporary_parent)
    return false;
  return static_cast<bool>(remove_stale_staging_entries(temporary));
}

}  // namespace

Expected<void, std::string> setup_spatial_repository(
    const framework::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials,
    SpatialWaits waits) {
  const auto app_data = app.paths().app_data_dir();
  if (!app_data) return unexpected(std::string(kAppDataUnavailable));
  const fs::path spatial = *app_data / kSpatialFolder;
  fs::path database = spatial / kDatabaseFile;
  fs::path temporary = spatial / kTemporaryFolder;
  if (!prepare_paths(*app_data, database, temporary))
    return unexpected(std::string(kInitializationFailed));
  auto state = std::make_unique<SpatialRepositoryState>(
      std::move(database), std::move(temporary),
      std::make_shared<CredentialRootKeyStore>(std::move(credentials)), waits);
  // Must come before manage, which takes over the pointer.
  state->commands.close_when_requested(app.exit_token());
  app.states().manage(std::move(state));
  return {};
}

}  // namespace vk::spatial
