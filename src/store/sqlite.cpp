/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into error values. A
 * connection opens a database, then runs SQL directly or prepares statements; a statement is
 * bound, stepped and read, and on destruction goes back to a list of idle ones for the next
 * prepare of the same text. Connection and statements share that list through a shared pointer, so
 * a statement may outlive its connection. Failed SQLite calls are reported through one function,
 * which also marks a connection that may be broken.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "platform/database_files.hpp"
#include "platform/path_text.hpp"

namespace vk::store {

// The idle statements of one connection. The store prepares a few dozen fixed
// texts, so a short list searched by text serves; beyond its bound the
// statement given back longest ago is finalized.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  [[nodiscard]] bool is_open() const noexcept { return open_; }

  // An idle statement prepared from exactly `sql`, now taken out; null when
  // there is none.
  [[nodiscard]] sqlite3_stmt* take(std::string_view sql) noexcept {
    // Removing the entry gives the statement a single holder: preparing the same text while it is
    // in use finds nothing, or another copy, so two users never step one statement.
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->size == sql.size() && std::memcmp(it->text, sql.data(), sql.size()) == 0) {
        sqlite3_stmt* stmt = it->stmt;
        idle_.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  // Keeps a statement that is reset and has no bindings.
  void keep(sqlite3_stmt* stmt) noexcept {
    const char* text = sqlite3_sql(stmt);
    if (!open_ || text == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    // Entries stand in the order they were given back, so the front has been idle longest. With 64
    // kept, the next one first finalizes the front; its text pointer dies with it, so the entry is
    // erased at once.
    if (idle_.size() == kCapacity) {
      sqlite3_finalize(idle_.front().stmt);
      idle_.erase(idle_.begin());
    }
    try {
      idle_.push_back({stmt, text, std::strlen(text)});
    } catch (...) {
      // Growing the list can throw, and nobody else holds the statement by now, so it would leak
      // if not finalized here.
      sqlite3_finalize(stmt);
    }
  }

  // Finalizes every idle statement; those still taken finalize themselves
  // when they are destroyed.
  void close() noexcept {
    // With the flag cleared, a later keep finalizes instead of storing. A second close finds an
    // empty list.
    open_ = false;
    for (const Idle& idle : idle_) sqlite3_finalize(idle.stmt);
    idle_.clear();
  }

 private:
  struct Idle {
    sqlite3_stmt* stmt;
    // SQLite's copy of the statement's text, valid while it lives.
    const char* text;
    std::size_t size;
  };
  std::vector<Idle> idle_;
  bool open_ = true;
};

// The header's values are handed to SQLite unchanged, so a mismatch must stop the build. Under
// SQLITE_OPEN_NOMUTEX SQLite does not lock the connection: callers must not use it from two
// threads at once.
static_assert(Connection::kStoreFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(Connection::kReadOnlyFlags ==
              (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kColumnInteger == SQLITE_INTEGER && kColumnFloat == SQLITE_FLOAT &&
              kColumnText == SQLITE_TEXT && kColumnBlob == SQLITE_BLOB &&
              kColumnNull == SQLITE_NULL);

namespace {

// The name under which a connection carries its mark (SQLite's client data).
constexpr const char* kSuspectMark = "vk-suspect";
char suspect_marker = 0;

// Failures after which the connection itself may be broken: SQLCipher, for
// one, takes a page that could not be read for a page that failed to
// decrypt and refuses every page from then on.
bool breaks_connection(int code) noexcept {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // gives 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

// Prefers the connection's own extended code and falls back on rc when there is no handle or no
// recorded error. Call it before another call on the connection replaces that record.
DbError error_of(sqlite3* db, int rc) {
  DbError error;
  error.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (error.code == SQLITE_OK) error.code = rc;
  error.text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db != nullptr && (breaks_connection(error.code) || breaks_connection(rc)))
    sqlite3_set_clientdata(db, kSuspectMark, &suspect_marker, nullptr);
  return error;
}

}  // namespace

DbResult<Connection> Connection::open(const std::string& name, int flags) {
  platform::check_database_file_opens();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message, so the error is built
    // before the handle is closed. Closing a null handle does nothing.
    DbError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to 5000 ms before SQLITE_BUSY is returned.
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

DbResult<Connection> Connection::open_file(const std::filesystem::path& path, int flags) {
  const auto name = platform::utf8_path(path);
  if (!name) return unexpected(DbError{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
  return open(*name, flags);
}

Connection::Connection(sqlite3* db) : db_(db) {
  try {
    statements_ = std::make_shared<StatementCache>();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    sqlite3_close_v2(db);
    throw;
  }
}

// Statements hold the raw handle and the shared list, not this object, so they stay usable after
// the move.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Idle statements go first, since any left would keep the database open. Statements still in use
  // are why sqlite3_close_v2 is called: it puts off the real close until the last of them is
  // finalized.
  if (statements_) {
    statements_->close();
    statements_.reset();
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

DbResult<void> Connection::execute_batch(const char* sql) {
  // Stops at the first failing statement; the effects of earlier ones stay unless a surrounding
  // transaction is rolled back.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (statements_) {
    if (sqlite3_stmt* kept = statements_->take(sql)) return Statement(kept, db_, statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(error_of(db_, rc));
  }
  // SQLite accepts blank or comment-only text and returns no statement, which is reported here
  // with code 0.
  if (stmt == nullptr) return unexpected(DbError{0, "empty statement"});
  return Statement(stmt, db_, statements_);
}

DbResult<std::int64_t> Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return unexpected(stmt.error());
  auto done = stmt->run();
  if (!done) return unexpected(done.error());
  return changes();
}

// Statements other than INSERT, UPDATE and DELETE leave the count alone: after a DELETE of 3 rows,
// a BEGIN still yields 3.
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

// Some errors make SQLite roll back by itself; this tells whether a transaction is still open.
bool Connection::autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::suspect() const noexcept {
  return db_ != nullptr && sqlite3_get_clientdata(db_, kSuspectMark) != nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  // Both members are emptied first, so a second release, or one after a move, returns early.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StatementCache> home = std::move(home_);
  if (stmt == nullptr) return;
  // A statement whose last step failed is not kept: the failure may have been
  // the connection's, and a fresh prepare costs little beside it.
  if (!home || !home->is_open() || sqlite3_reset(stmt) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return;
  }
  // Borrowed texts and blobs must not be reachable from the idle statement.
  sqlite3_clear_bindings(stmt);
  home->keep(stmt);
}

DbError Statement::error_from(int rc) const { return error_of(db_, rc); }

DbResult<void> Statement::bind_text(int index, std::string_view text) {
  return bind_text_as(index, text, SQLITE_TRANSIENT);
}

// SQLite keeps only the pointer, so the text must stay alive and unchanged until it is rebound or
// the statement is released.
DbResult<void> Statement::bind_borrowed_text(int index, std::string_view text) {
  return bind_text_as(index, text, SQLITE_STATIC);
}

DbResult<void> Statement::bind_text_as(int index, std::string_view text,
                                       void (*destructor)(void*)) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), destructor, SQLITE_UTF8);
  if (rc != SQLITE_OK) return unexpected(error_from(rc));
  return {};
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return unexpected(error_from(rc));
  return {};
}

// The bytes are not copied and must outlive their use by the statement.
DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return unexpected(error_from(rc));
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return unexpected(error_from(rc));
  return {};
}

DbResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error_from(rc));
}

// For statements that yield no rows; a first row is reported as an error with code 0.
DbResult<void> Statement::run() {
  auto row = step();
  if (!row) return unexpected(row.error());
  if (*row) return unexpected(DbError{0, "statement returned rows"});
  return {};
}

DbResult<void> Statement::reset() {
  // sqlite3_reset repeats the error of the last step, so a failure here may be an earlier one.
  // Bindings are kept.
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return unexpected(error_from(rc));
  return {};
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }
bool Statement::column_is_null(int index) const noexcept {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int index) const noexcept {
  return sqlite3_column_int64(stmt_, index);
}
std::string_view Statement::column_text(int index) const noexcept {
  // The text is fetched before its size because the fetch may convert the value: an integer 42
  // becomes "42", size 2. The view lasts only until the next step, reset or release.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}
std::span<const std::uint8_t> Statement::column_blob(int index) const noexcept {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns null for a zero-length blob as well as for NULL; column_is_null tells them
  // apart.
  if (blob == nullptr) return {};
  return {blob, static_cast<std::size_t>(size)};
}

}  // namespace vk::store
