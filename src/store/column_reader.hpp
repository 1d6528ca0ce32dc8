#pragma once
// Strict reading of the columns of a statement's current row. A text column is
// read only from a TEXT value that is well-formed UTF-8, an integer column
// only from an INTEGER value, a byte column only from a BLOB value; the
// optional forms also take NULL as absent. Anything else fails with a DbError
// without result code, which store_error_from_sqlite reports as "OTHER".
//
// Also the one-statement helpers on which the row queries are built: bind by
// position, step, map, finalize.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Reads the columns of one row, each by its index (from 0).
class RowReader {
 public:
  explicit RowReader(const Statement& statement) noexcept : statement_(statement) {}

  // The same row read from column `first` on: its index 0 is that column, so
  // a joined row can be handed to each table's own mapper in turn.
  [[nodiscard]] RowReader from_column(int first) const noexcept {
    return RowReader(statement_, first_ + first);
  }

  [[nodiscard]] DbResult<std::string> text(int index) const;
  [[nodiscard]] DbResult<std::optional<std::string>> optional_text(int index) const;
  [[nodiscard]] DbResult<std::int64_t> int64(int index) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> optional_int64(int index) const;
  [[nodiscard]] DbResult<std::vector<std::uint8_t>> bytes(int index) const;
  // A TEXT column holding one JSON array of JSON strings with only JSON white
  // space around and between its tokens.
  [[nodiscard]] DbResult<std::vector<std::string>> text_list_json(int index) const;

 private:
  RowReader(const Statement& statement, int first) noexcept
      : statement_(statement), first_(first) {}

  const Statement& statement_;
  int first_ = 0;
};

// Reads columns into fields one after another; after the first failure the
// remaining reads are skipped and that failure is the row's result (finish).
class FieldSink {
 public:
  explicit FieldSink(RowReader row) noexcept : row_(row) {}

  void text(int index, std::string& out) { take(row_.text(index), out); }
  void optional_text(int index, std::optional<std::string>& out) {
    take(row_.optional_text(index), out);
  }
  void int64(int index, std::int64_t& out) { take(row_.int64(index), out); }
  void bytes(int index, std::vector<std::uint8_t>& out) { take(row_.bytes(index), out); }
  void text_list_json(int index, std::vector<std::string>& out) {
    take(row_.text_list_json(index), out);
  }

  template <class T>
  [[nodiscard]] DbResult<T> finish(T value) {
    if (error_) return unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  void take(DbResult<T> read, T& out) {
    if (error_) return;
    if (!read) {
      error_ = std::move(read.error());
      return;
    }
    out = std::move(*read);
  }

  RowReader row_;
  std::optional<DbError> error_;
};

// A statement parameter, bound by its position. It refers to the caller's
// text and bytes, which must outlive the binding call. The constructors are
// implicit so that parameters read as a braced list.
class SqlParam {
 public:
  enum class Kind : std::uint8_t { Null, Text, Integer, Bytes };

  SqlParam(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}
  SqlParam(const std::string& text) noexcept : SqlParam(std::string_view(text)) {}
  SqlParam(const char* text) noexcept : SqlParam(std::string_view(text)) {}
  SqlParam(std::int64_t value) noexcept : kind_(Kind::Integer), integer_(value) {}
  SqlParam(std::span<const std::uint8_t> bytes) noexcept : kind_(Kind::Bytes), bytes_(bytes) {}
  // An absent text is bound as NULL.
  SqlParam(const std::optional<std::string>& text) noexcept
      : kind_(text ? Kind::Text : Kind::Null), text_(text ? std::string_view(*text) : "") {}

  // A text bound without a copy, for large values (a snapshot's megabytes):
  // the caller keeps it valid until the statement has run, as for bytes.
  [[nodiscard]] static SqlParam borrowed_text(std::string_view text) noexcept {
    SqlParam param(text);
    param.borrowed_ = true;
    return param;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] bool borrowed() const noexcept { return borrowed_; }
  [[nodiscard]] std::int64_t integer() const noexcept { return integer_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  std::span<const std::uint8_t> bytes_;
  bool borrowed_ = false;
};

// Binds `params` to ?1, ?2 ...; a count that differs from the statement's
// parameter count fails without result code.
[[nodiscard]] DbResult<void> bind_params(Statement& statement,
                                         std::initializer_list<SqlParam> params);

template <class T>
using RowMapper = std::function<DbResult<T>(const RowReader&)>;

// Prepares `sql`, binds, steps once and maps the first row; absent when there
// is none. Every failure is converted by store_error_from_sqlite.
template <class T>
[[nodiscard]] StoreResult<std::optional<T>> query_optional_row(
    Connection& connection, std::string_view sql, std::initializer_list<SqlParam> params,
    const RowMapper<T>& map_row) {
  auto statement = connection.prepare(sql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, params); !bound) {
    return unexpected(store_error_from_sqlite(bound.error()));
  }
  auto row = statement->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return std::optional<T>();
  auto mapped = map_row(RowReader(*statement));
  if (!mapped) return unexpected(store_error_from_sqlite(mapped.error()));
  return std::optional<T>(std::move(*mapped));
}

// Maps every row of an already bound statement in statement order; the first
// failure ends the read and nothing is returned.
template <class T>
[[nodiscard]] DbResult<std::vector<T>> collect_rows(Statement& statement,
                                                    const RowMapper<T>& map_row) {
  std::vector<T> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return unexpected(row.error());
    if (!*row) return rows;
    auto mapped = map_row(RowReader(statement));
    if (!mapped) return unexpected(std::move(mapped.error()));
    rows.push_back(std::move(*mapped));
  }
}

// Prepares `sql`, binds, and runs it to completion; the changed-row count.
[[nodiscard]] StoreResult<std::int64_t> execute_write(Connection& connection, std::string_view sql,
                                                      std::initializer_list<SqlParam> params);

}  // namespace vk::store
