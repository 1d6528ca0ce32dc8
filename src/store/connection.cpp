#include "store/connection.hpp"

#include <system_error>
#include <utility>

#include "common/hex.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/path_text.hpp"

namespace vk::store {
namespace {

StoreError integrity_error() {
  return StoreError::make(StoreErrorKind::Integrity, msg::kIntegrity);
}

// A local copy of the key that is wiped on every path out of the caller.
SecretBytes copy_key(DatabaseKey key) { return SecretBytes(std::span<const std::uint8_t>(key)); }

// The path with its folder made canonical and its last component as given:
// a link in place of the file itself is refused where SQLite opens it
// (platform/database_files.hpp), never followed to what it names.
Expected<std::filesystem::path, std::error_code> canonical_folder_path(
    const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  auto canonical = platform::canonical_path(folder.empty() ? std::filesystem::path(".") : folder);
  if (!canonical) return unexpected(canonical.error());
  return *canonical / path.filename();
}

}  // namespace

SecretBytes secret_hex_from_key(DatabaseKey key) { return to_lower_hex_secret(key); }

StoreResult<void> apply_key_pragmas(Connection& connection, const SecretBytes& key_text) {
  {
    SecretBytes statement;
    statement.reserve(key_text.size() + 20);
    statement.append(std::string_view("PRAGMA key = \"x'"));
    statement.append(key_text.span());
    statement.append(std::string_view("'\""));
    statement.append(std::string_view("\0", 1));  // NUL terminator for the C interface
    auto keyed = connection.execute_batch(reinterpret_cast<const char*>(statement.data()));
    if (!keyed) return unexpected(store_error_from_sqlite(keyed.error()));
  }
  if (auto settings = connection.execute_batch(kCipherSettingsSql); !settings) {
    return unexpected(store_error_from_sqlite(settings.error()));
  }
  auto probe = connection.prepare(kProbeSql);
  if (!probe) return unexpected(store_error_from_sqlite(probe.error()));
  auto row = probe->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return unexpected(store_error_from_sqlite(DbError{0, "probe returned no row"}));
  return {};
}

StoreResult<void> bringup_with_secret_hex(Connection& connection, const SecretBytes& key_text,
                                          bool read_only) {
  if (auto keyed = apply_key_pragmas(connection, key_text); !keyed) return keyed;
  if (!read_only) {
    if (auto wal = connection.execute_batch(kJournalSql); !wal) {
      return unexpected(store_error_from_sqlite(wal.error()));
    }
  }
  if (auto settings = connection.execute_batch(kSettingsSql); !settings) {
    return unexpected(store_error_from_sqlite(settings.error()));
  }
  return {};
}

namespace {

// Opens `url` read-only and keys it; the connection is closed again.
StoreResult<void> probe_url(const std::string& url, const SecretBytes& key_text) {
  auto connection = Connection::open(url, Connection::kReadOnlyFlags);
  if (!connection) return unexpected(store_error_from_sqlite(connection.error()));
  auto keyed = apply_key_pragmas(*connection, key_text);
  connection->close();
  return keyed;
}

// A "-wal" companion that holds frames: committed pages that may not be in the
// main file yet.
bool has_wal_frames(const std::filesystem::path& canonical_database) {
  std::filesystem::path wal = canonical_database;
  wal += "-wal";
  auto kind = platform::entry_kind(wal);
  if (!kind || *kind != platform::EntryKind::RegularFile) return false;
  std::error_code error;
  const auto size = std::filesystem::file_size(wal, error);
  return !error && size > 0;
}

}  // namespace

StoreResult<void> prove_database_key(const std::filesystem::path& database_path, DatabaseKey key) {
  const SecretBytes key_copy = copy_key(key);
  auto kind = platform::entry_kind(database_path);
  if (!kind || *kind != platform::EntryKind::RegularFile) return unexpected(integrity_error());
  auto canonical = canonical_folder_path(database_path);
  if (!canonical) return unexpected(integrity_error());
  auto url = platform::file_url(*canonical);
  if (!url) return unexpected(integrity_error());
  const SecretBytes key_text = secret_hex_from_key(
      std::span<const std::uint8_t, kDatabaseKeySize>(key_copy.data(), kDatabaseKeySize));

  // A file shorter than one page holds no database. SQLite would take it for
  // a new one that any key opens (and, opening it, delete a journal beside
  // it), so nothing can be proved against it: refused before it is opened,
  // and left as it is.
  std::error_code size_error;
  const auto size = std::filesystem::file_size(*canonical, size_error);
  if (size_error) return unexpected(integrity_error());
  if (size < kPageSize)
    return unexpected(integrity_error().with_details({{"kind", "empty_database_file"}}));

  auto immutable = probe_url(*url + "?immutable=1", key_text);
  if (immutable || immutable.error().kind() != StoreErrorKind::Integrity ||
      !has_wal_frames(*canonical)) {
    return immutable;
  }
  // An immutable open ignores the journal. After a crash in the middle of a
  // checkpoint the main file alone is inconsistent while the file and its
  // journal together are intact; refusing it here would keep the repository
  // locked for good. So the key is proved once more on an ordinary read-only
  // connection, which reads the journal and never writes the database or it.
  return probe_url(*url + "?mode=ro", key_text);
}

StoreAccess view_access(const std::filesystem::path& database_path) {
  std::filesystem::path wal = database_path;
  wal += "-wal";
  auto status = platform::entry_status(wal);
  if (status && status->kind == platform::EntryKind::Missing) return StoreAccess::Snapshot;
  if (status && status->kind == platform::EntryKind::RegularFile && status->size == 0)
    return StoreAccess::Snapshot;
  return StoreAccess::ReadOnly;
}

StoreAccess access_for_existing(const std::filesystem::path& database_path) {
  const std::filesystem::path parent = database_path.parent_path();
  auto read_only =
      platform::file_system_read_only(parent.empty() ? std::filesystem::path(".") : parent);
  if (!read_only || !*read_only) return StoreAccess::ReadWrite;
  return view_access(database_path);
}

StoreResult<std::string> store_connection_name(const std::filesystem::path& database_path,
                                               StoreAccess access) {
  if (access != StoreAccess::Snapshot) {
    auto name = platform::utf8_path(database_path);
    if (!name) return unexpected(integrity_error());
    return std::move(*name);
  }
  auto canonical = canonical_folder_path(database_path);
  if (!canonical) return unexpected(integrity_error());
  auto url = platform::file_url(*canonical);
  if (!url) return unexpected(integrity_error());
  return *url + "?immutable=1";
}

StoreResult<Connection> open_store_connection(const std::filesystem::path& database_path,
                                              DatabaseKey key, StoreAccess access) {
  const bool read_only = access != StoreAccess::ReadWrite;
  auto name = store_connection_name(database_path, access);
  if (!name) return unexpected(name.error());
  auto connection =
      Connection::open(*name, read_only ? Connection::kReadOnlyFlags : Connection::kStoreFlags);
  if (!connection) return unexpected(store_error_from_sqlite(connection.error()));
  const SecretBytes key_text = secret_hex_from_key(key);
  if (auto up = bringup_with_secret_hex(*connection, key_text, read_only); !up) {
    return unexpected(up.error());
  }
  return std::move(*connection);
}

StoreResult<void> checkpoint_journal(Connection& store_connection) {
  auto stmt = store_connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return unexpected(store_error_from_sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  // The row is (busy, frames in the journal, frames copied); a checkpoint that
  // was kept from finishing says so in the first column, not as a failure.
  if (!*row || stmt->column_int64(0) != 0)
    return unexpected(
        store_error_from_sqlite(DbError{5 /* SQLITE_BUSY */, "checkpoint could not complete"}));
  return {};
}

StoreResult<void> check_cipher_integrity_rows(std::span<const std::string> rows) {
  if (rows.empty()) return {};
  return unexpected(
      integrity_error().with_details({{"kind", "cipher_integrity_check"},
                                      {"row_count", static_cast<std::uint64_t>(rows.size())}}));
}

StoreResult<void> check_integrity_first_row(const std::string& first_row) {
  if (first_row == "ok") return {};
  return unexpected(integrity_error().with_details({{"kind", "integrity_check"}}));
}

StoreResult<void> check_store_integrity(Connection& store_connection) {
  {
    auto stmt = store_connection.prepare("PRAGMA cipher_integrity_check");
    if (!stmt) return unexpected(store_error_from_sqlite(stmt.error()));
    std::vector<std::string> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return unexpected(store_error_from_sqlite(row.error()));
      if (!*row) break;
      rows.emplace_back(stmt->column_text(0));
    }
    if (auto cipher = check_cipher_integrity_rows(rows); !cipher) return cipher;
  }
  auto stmt = store_connection.prepare("PRAGMA integrity_check");
  if (!stmt) return unexpected(store_error_from_sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row)
    return unexpected(store_error_from_sqlite(DbError{0, "integrity check returned no row"}));
  if (stmt->column_type(0) != kColumnText) {
    return unexpected(store_error_from_sqlite(DbError{0, "integrity check row is not text"}));
  }
  return check_integrity_first_row(std::string(stmt->column_text(0)));
}

}  // namespace vk::store
