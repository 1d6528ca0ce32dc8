#pragma once
// Thin RAII handles over the SQLite C interface. Every failure is a DbError
// carrying the extended result code; callers turn it into a StoreError.
// A Connection is used by one thread at a time (connections are opened without
// SQLite's internal mutex).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vk::store {

class Statement;
class StatementCache;

class Connection {
 public:
  // Open flags of the three connection kinds.
  static constexpr int kStoreFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;
  static constexpr int kReadOnlyFlags = 0x00000001 | 0x00000040 | 0x00008000;

  // Opens `name` with `flags`, with extended result codes on and the default
  // busy handler waiting up to 5000 milliseconds. Every file SQLite opens for
  // the connection, now or later, goes through the checks of
  // platform/database_files.hpp: a link, a directory or a special file is
  // refused, and a journal, "-wal" or "-shm" with a second name (SQLITE_CANTOPEN
  // from the call that needed it).
  [[nodiscard]] static DbResult<Connection> open(const std::string& name, int flags);
  // Opens the file `path` names (not a URL) as `open` does. A path that has
  // no UTF-8 form (on Windows, an unpaired surrogate) cannot be opened.
  [[nodiscard]] static DbResult<Connection> open_file(const std::filesystem::path& path, int flags);

  Connection() noexcept = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

  // Runs a batch of statements; rows are ignored. `sql` must be NUL-terminated
  // at sql.size() (the key statement is executed from a secret buffer).
  [[nodiscard]] DbResult<void> execute_batch(const char* sql);
  [[nodiscard]] DbResult<void> execute_batch(const std::string& sql) {
    return execute_batch(sql.c_str());
  }
  // A statement for `sql`, reused when this connection prepared the same text
  // before: a statement goes back to the connection when destroyed, reset and
  // with its bindings cleared, so a repeated command pays SQLite's compiler
  // once. Only the first statement of `sql` is prepared.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // Prepares, binds nothing, steps to completion; returns the changed-row count.
  [[nodiscard]] DbResult<std::int64_t> execute(std::string_view sql);
  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] bool autocommit() const noexcept;
  // True once a call on this connection or one of its statements has failed
  // in a way that can leave the connection itself unusable (an I/O error, a
  // full disk, memory, a damaged or unreadable page): the owner should open a
  // fresh connection before relying on it again.
  [[nodiscard]] bool suspect() const noexcept;

  void close() noexcept;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  // Shared with the statements taken from it, so one that outlives the
  // connection finds it closed and finalizes itself.
  std::shared_ptr<StatementCache> statements_;
};

// A prepared statement. Parameters are numbered from 1 as in the SQL (?1 ...).
class Statement {
 public:
  Statement() noexcept = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] DbResult<void> bind_text(int index, std::string_view text);
  // As bind_text, without the copy: the text must stay valid until the
  // statement has run, is reset or rebound, or is finalized.
  [[nodiscard]] DbResult<void> bind_borrowed_text(int index, std::string_view text);
  [[nodiscard]] DbResult<void> bind_int64(int index, std::int64_t value);
  // Not copied, since blobs can be megabytes: the bytes must stay valid
  // until the statement has run, is reset or rebound, or is finalized.
  [[nodiscard]] DbResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  [[nodiscard]] DbResult<void> bind_null(int index);
  [[nodiscard]] DbResult<void> bind_optional_text(int index,
                                                  const std::optional<std::string>& text);

  // Steps once: true when a row is available, false when done.
  [[nodiscard]] DbResult<bool> step();
  // Steps to completion, refusing rows (a statement that returned rows where
  // none were expected is a failure without a result code).
  [[nodiscard]] DbResult<void> run();
  [[nodiscard]] DbResult<void> reset();

  [[nodiscard]] int column_count() const noexcept;
  // The SQLite fundamental type of a column of the current row.
  [[nodiscard]] int column_type(int index) const noexcept;
  [[nodiscard]] bool column_is_null(int index) const noexcept;
  [[nodiscard]] std::int64_t column_int64(int index) const noexcept;
  // The bytes of a TEXT or BLOB column (valid until the next step or reset).
  [[nodiscard]] std::string_view column_text(int index) const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> column_blob(int index) const noexcept;

  [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> home) noexcept
      : stmt_(stmt), db_(db), home_(std::move(home)) {}
  // Gives the statement back to its connection, or finalizes it.
  void release() noexcept;
  [[nodiscard]] DbError error_from(int rc) const;
  // `destructor` is SQLite's: SQLITE_TRANSIENT copies, SQLITE_STATIC borrows.
  [[nodiscard]] DbResult<void> bind_text_as(int index, std::string_view text,
                                            void (*destructor)(void*));

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;
};

// The fundamental column types (SQLITE_INTEGER ...), named for readers.
inline constexpr int kColumnInteger = 1;
inline constexpr int kColumnFloat = 2;
inline constexpr int kColumnText = 3;
inline constexpr int kColumnBlob = 4;
inline constexpr int kColumnNull = 5;

}  // namespace vk::store
