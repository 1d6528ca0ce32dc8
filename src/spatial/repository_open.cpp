#include "spatial/repository_open.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/hex.hpp"
#include "crypto/crypto.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/random.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/key_hierarchy.hpp"
#include "store/connection.hpp"
#include "store/key_queries.hpp"
#include "store/pool.hpp"
#include "store/schema_migrations.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPoolSize = 8;

// The name of an operating-system error's category, for the details of a
// failed folder creation.
std::string_view io_kind_name(const std::error_code& error) {
  switch (error.value()) {
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Other";
  }
}

store::DatabaseKey as_database_key(const SecretBytes& key) {
  return store::DatabaseKey(key.data(), store::kDatabaseKeySize);
}

// The store connection, migrated, and the pool beside it. Whatever was built
// before a failure is dropped (and so closed) before the error is returned.
store::StoreResult<std::shared_ptr<store::LocalStore>> open_local_store(
    const fs::path& database_path, store::DatabaseKey key, store::StoreAccess access) {
  const fs::path parent = database_path.parent_path();
  // The folder is normally there already; this covers one that vanished
  // between the path checks and now.
  if (!parent.empty() && !platform::exists_following_links(parent)) {
    if (auto made = platform::make_directories(parent); !made) {
      return unexpected(store::StoreError::make(store::StoreErrorKind::Internal,
                                                store::msg::kParentDirCreateFailed)
                            .with_details({{"io_kind", io_kind_name(made.error())}}));
    }
  }
  auto connection = store::open_store_connection(database_path, key, access);
  if (!connection) return unexpected(connection.error());
  if (auto migrated = store::run_migrations(*connection); !migrated)
    return unexpected(migrated.error());
  auto pool = store::build_keyed_pool(database_path, key, kPoolSize, {}, access);
  if (!pool) return unexpected(pool.error());
  return std::make_shared<store::LocalStore>(database_path, std::move(*connection),
                                             std::move(*pool), SecretBytes(key), access);
}

// Removes a staging file and the companions SQLite may have left beside it;
// what cannot be removed now is removed by the next staging cleanup.
void remove_staged(const fs::path& staged) {
  (void)platform::remove_entry(staged);
  for (const fs::path& companion : build_store_file_siblings(staged))
    (void)platform::remove_entry(companion);
}

// A journal left beside a database file that is gone belongs to no database:
// SQLite would replay it onto the new file under the same name and break it.
// Nothing can read it without its file, so it goes before the new one comes.
bool remove_orphaned_companions(const fs::path& database_path) {
  for (const fs::path& companion : build_store_file_siblings(database_path)) {
    if (!platform::remove_entry(companion) && !platform::entry_missing(companion)) return false;
  }
  return true;
}

// The staged file, migrated, committed and folded into one synced file; the
// connection is closed (and with it the journal removed) before it returns.
store::StoreResult<void> build_staged_database(const fs::path& staged, store::DatabaseKey key) {
  auto connection = store::open_store_connection(staged, key);
  if (!connection) return unexpected(connection.error());
  if (auto migrated = store::run_migrations(*connection); !migrated)
    return unexpected(migrated.error());
  // The checkpoint has the system put the main file on the disk before it
  // empties the journal, so the file renamed into place holds every page.
  if (auto folded = store::checkpoint_journal(*connection); !folded)
    return unexpected(folded.error());
  connection->close();
  return {};
}

// A new database file comes into place whole or not at all: it is made under
// a staging name in the temporary folder (keyed, brought up, migrated,
// committed, checkpointed, synced), renamed to the database path, and the
// folder is synced. A crash leaves either no database file or a whole one,
// besides a staging leftover that the next cleanup removes; a failure removes
// its own leftovers.
SpatialResult<void> create_database_whole(const fs::path& database_path,
                                          const fs::path& temporary_dir, store::DatabaseKey key) {
  // Made when missing (a folder removed since start-up), never through a link.
  if (auto ensured = ensure_store_directory(temporary_dir); !ensured)
    return unexpected(ensured.error());
  std::array<std::uint8_t, 16> suffix{};
  if (!platform::fill_random(suffix)) return unexpected(kIntegrity);
  // A name of its own every time: whatever an earlier attempt left under
  // another staging name is never opened.
  const fs::path staged =
      temporary_dir / (std::string(kStagingPrefix) + to_lower_hex(suffix) + ".db");
  auto built = build_staged_database(staged, key);
  if (!built) {
    remove_staged(staged);
    return unexpected(spatial_error_from_store(built.error()));
  }
  // The caller found no database file; one that appeared since is not ours
  // to replace.
  if (!platform::entry_missing(database_path) || !remove_orphaned_companions(database_path) ||
      !platform::rename_entry(staged, database_path)) {
    remove_staged(staged);
    return unexpected(kIntegrity);
  }
  const fs::path parent = database_path.parent_path();
  if (!parent.empty() && !platform::sync_folder(parent)) return unexpected(kIntegrity);
  return {};
}

std::int64_t saturating_successor(std::int64_t value) {
  return value == std::numeric_limits<std::int64_t>::max() ? value : value + 1;
}

// Finishes the rotations an earlier run left half done, oldest first. Only a
// "PREPARED" rotation to the next version can be finished: the target envelope
// must exist and open under the root key before the current envelope moves.
// The store lock is taken per step and never held across an unwrap.
SpatialResult<void> resume_key_rotations(SpatialRepository& repository) {
  std::vector<store::KeyRotation> rotations;
  {
    auto hold = store::lock_repository_store(*repository.store);
    auto listed = store::list_unfinished_key_rotations(*hold);
    if (!listed) return unexpected(spatial_error_from_store(listed.error()));
    rotations = std::move(*listed);
  }
  for (const auto& rotation : rotations) {
    if (rotation.phase != "PREPARED" ||
        rotation.target_key_version != saturating_successor(rotation.from_key_version))
      return unexpected(kIntegrity);
    auto envelope = load_key_envelope(repository, rotation.owner_id, rotation.project_id,
                                      rotation.target_key_version);
    if (!envelope) return unexpected(spatial_error_from_store(envelope.error()));
    if (!*envelope) return unexpected(kIntegrity);
    {
      // Only proves that the target envelope opens; the key is wiped at once.
      auto project_key = unwrap_project_key(repository.root_key.span(), rotation.project_id,
                                            static_cast<std::uint64_t>(rotation.target_key_version),
                                            (*envelope)->nonce, (*envelope)->ciphertext);
      if (!project_key) return unexpected(map_key_error(project_key.error()));
    }
    auto hold = store::lock_repository_store(*repository.store);
    if (auto completed = store::complete_key_rotation(*hold, rotation); !completed)
      return unexpected(spatial_error_from_store(completed.error()));
  }
  return {};
}

}  // namespace

SpatialResult<SpatialRepository> open_spatial_repository(std::span<const std::uint8_t, 32> root_key,
                                                         const SpatialRepositoryState& state,
                                                         Runtime& runtime) {
  const fs::path& database_path = state.database_path;
  const fs::path parent = database_path.parent_path();
  if (!parent.empty()) {
    if (auto ensured = ensure_store_directory(parent); !ensured) return unexpected(ensured.error());
  }
  if (auto checked = prepare_store_files(database_path, state.temporary_dir); !checked)
    return unexpected(checked.error());

  const bool database_exists = platform::exists_following_links(database_path);
  if (database_exists) {
    // A wrong key must fail on a read-only probe before anything opens the
    // file for writing.
    auto probe_key = derive_database_key(root_key);
    if (!probe_key) return unexpected(map_key_error(probe_key.error()));
    auto probed = runtime.run_blocking(
        state.waits.blocking_work, [path = database_path, key = std::move(*probe_key)] {
          return store::prove_database_key(path, as_database_key(key));
        });
    if (!probed) return unexpected(kIntegrity);
    if (!*probed) return unexpected(spatial_error_from_store(probed->error()));
  }

  std::shared_ptr<store::LocalStore> local_store;
  {
    auto database_key = derive_database_key(root_key);
    if (!database_key) return unexpected(map_key_error(database_key.error()));
    if (!database_exists) {
      auto created =
          create_database_whole(database_path, state.temporary_dir, as_database_key(*database_key));
      if (!created) return unexpected(created.error());
    }
    const store::StoreAccess access =
        database_exists ? store::access_for_existing(database_path) : store::StoreAccess::ReadWrite;
    auto opened = open_local_store(database_path, as_database_key(*database_key), access);
    if (!opened) return unexpected(spatial_error_from_store(opened.error()));
    local_store = std::move(*opened);
  }

  {
    auto hold = store::lock_repository_store(*local_store);
    if (auto healthy = store::check_store_integrity(*hold); !healthy)
      return unexpected(spatial_error_from_store(healthy.error()));
  }

  SpatialRepository repository{std::move(local_store), SecretBytes(root_key)};
  if (auto resumed = resume_key_rotations(repository); !resumed) return unexpected(resumed.error());
  return repository;
}

}  // namespace vk::spatial
