#pragma once
// Opening, keying and configuring connections to the encrypted database file.
// A connection is keyed first (raw key, cipher settings, a probe read that
// proves the key), then journaled (store connection only), then configured.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "common/secret_bytes.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

inline constexpr std::size_t kDatabaseKeySize = 32;
using DatabaseKey = std::span<const std::uint8_t, kDatabaseKeySize>;

// The page size of every database file (cipher_page_size below).
inline constexpr std::uintmax_t kPageSize = 4096;

// The statements of each phase, exactly as sent.
inline constexpr const char* kCipherSettingsSql =
    "PRAGMA cipher_compatibility = 4; PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
    "PRAGMA cipher_hmac_algorithm = HMAC_SHA256; PRAGMA cipher_kdf_algorithm = "
    "PBKDF2_HMAC_SHA256;";
inline constexpr const char* kProbeSql = "SELECT count(*) FROM sqlite_master";
inline constexpr const char* kJournalSql = "PRAGMA journal_mode = WAL;";
inline constexpr const char* kSettingsSql =
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; PRAGMA "
    "busy_timeout = 5000;";

// The key as 64 lower-case hex digits, held as a secret.
[[nodiscard]] SecretBytes secret_hex_from_key(DatabaseKey key);

// Keying: the raw-key statement (wiped after use), the cipher settings, then the
// probe read. A wrong key fails at the probe with SQLITE_NOTADB (Integrity).
[[nodiscard]] StoreResult<void> apply_key_pragmas(Connection& connection,
                                                  const SecretBytes& key_text);

// Keying, then WAL journaling unless read_only, then the per-connection settings.
[[nodiscard]] StoreResult<void> bringup_with_secret_hex(Connection& connection,
                                                        const SecretBytes& key_text,
                                                        bool read_only);

// Proves the key against an existing database file on a read-only, immutable
// probe connection that is closed again; never creates, changes or journals
// the file. A missing file, a directory, a link, a special file or an
// unresolvable folder all fail with the same Integrity error, and so does a
// file shorter than one page, whatever its journal holds (detail "kind":
// "empty_database_file"): no key can be proved against it, and it is not
// opened. Blocking: run it on the blocking pool.
[[nodiscard]] StoreResult<void> prove_database_key(const std::filesystem::path& database_path,
                                                   DatabaseKey key);

// How the store's connections open the database file.
enum class StoreAccess {
  // Read-write, created when missing, in WAL journaling.
  ReadWrite,
  // Read-only: reads the journal beside the file through its "-shm", which
  // must exist where none can be created. Every write fails (SQLITE_READONLY,
  // an Internal error).
  ReadOnly,
  // Read-only and immutable (SQLite's "immutable=1"): the file as it stands,
  // with no journal, no "-shm" and no locks, so it opens where nothing can be
  // created beside it. It reads no journal, and nothing tells it when the
  // file changes: sound only for a file with no journal frames beside it,
  // and only until the file changes (see lock_repository_store). Writes fail
  // as with ReadOnly.
  Snapshot,
};

// How a read-only view of an existing database file opens: Snapshot when its
// "-wal" is absent or empty (the file alone is the whole database), else
// ReadOnly. Looks at metadata only.
[[nodiscard]] StoreAccess view_access(const std::filesystem::path& database_path);

// How the store opens an existing database file: ReadWrite, except on a
// read-only file system (platform::file_system_read_only), where nothing can
// make the "-shm" a WAL file is read through: there view_access. ReadWrite
// when the file system cannot be told. Looks at metadata only.
[[nodiscard]] StoreAccess access_for_existing(const std::filesystem::path& database_path);

// What Connection::open takes for the file under `access`: the path's UTF-8
// text for ReadWrite and ReadOnly, a "file:" URL of the path, its folder
// made canonical, for Snapshot. Integrity when the path has no such form
// (or, for Snapshot, its folder cannot be resolved).
[[nodiscard]] StoreResult<std::string> store_connection_name(
    const std::filesystem::path& database_path, StoreAccess access);

// Opens the one store connection and brings it up: with ReadWrite creating
// the file when missing, otherwise read-only and not journaled.
[[nodiscard]] StoreResult<Connection> open_store_connection(
    const std::filesystem::path& database_path, DatabaseKey key,
    StoreAccess access = StoreAccess::ReadWrite);

// Copies every committed page of the write-ahead journal into the main file,
// has the system put that file on the disk and empties the journal
// ("PRAGMA wal_checkpoint(TRUNCATE)"). Fails when the copy could not be
// completed, a reader in the way included (busy): the committed rows are then
// still whole in the file and its journal together. On the read-write
// connection only, with no other connection reading.
[[nodiscard]] StoreResult<void> checkpoint_journal(Connection& store_connection);

// The cipher integrity check (any row fails), then SQLite's integrity check
// (the first row must be exactly "ok").
[[nodiscard]] StoreResult<void> check_store_integrity(Connection& store_connection);

// The same checks over rows already collected; split out so the row rules can
// be exercised on rows a healthy file cannot produce.
[[nodiscard]] StoreResult<void> check_cipher_integrity_rows(std::span<const std::string> rows);
[[nodiscard]] StoreResult<void> check_integrity_first_row(const std::string& first_row);

}  // namespace vk::store
