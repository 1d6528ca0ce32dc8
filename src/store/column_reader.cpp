/*
 * Reads typed values from a statement's current row, binds parameters by position and runs single
 * write statements. Each basic read checks the stored type before it fetches the value, because
 * SQLite would otherwise convert silently, for example the text 12 to an integer. Reading and
 * binding report a DbError, which execute_write turns into a store error for its callers.
 */
#include "store/column_reader.hpp"

#include <sqlite3.h>

#include "json/reader.hpp"
#include "json/text_rules.hpp"

namespace vk::store {
namespace {

// Callers pass the column's position in the whole row, not the reader's own index: index 1 of a
// reader that starts at column 3 is reported as column 4. The rejected value itself is left out of
// the text.
DbError column_error(int index, std::string_view what) {
  std::string text = "column " + std::to_string(index) + ": ";
  text.append(what);
  return DbError{0, std::move(text)};
}

}  // namespace

DbResult<std::string> RowReader::text(int index) const {
  const int column = first_ + index;
  if (statement_.column_type(column) != kColumnText) {
    return unexpected(column_error(column, "not a text value"));
  }
  const std::string_view value = statement_.column_text(column);
  // SQLite does not check the encoding of stored text, so a TEXT value can still hold malformed
  // bytes.
  if (!is_well_formed_utf8(value)) return unexpected(column_error(column, "text is not UTF-8"));
  // Returns a copy, since SQLite's own buffer lasts only until the statement is stepped, reset or
  // finalized.
  return std::string(value);
}

DbResult<std::optional<std::string>> RowReader::optional_text(int index) const {
  // Only NULL means absent. An empty text comes back as a present, empty string, and any other
  // type falls through to text() and fails there.
  if (statement_.column_type(first_ + index) == kColumnNull) return std::optional<std::string>();
  auto value = text(index);
  if (!value) return unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

DbResult<std::int64_t> RowReader::int64(int index) const {
  const int column = first_ + index;
  if (statement_.column_type(column) != kColumnInteger) {
    return unexpected(column_error(column, "not an integer value"));
  }
  return statement_.column_int64(column);
}

DbResult<std::optional<std::int64_t>> RowReader::optional_int64(int index) const {
  if (statement_.column_type(first_ + index) == kColumnNull) return std::optional<std::int64_t>();
  auto value = int64(index);
  if (!value) return unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

DbResult<std::vector<std::uint8_t>> RowReader::bytes(int index) const {
  const int column = first_ + index;
  if (statement_.column_type(column) != kColumnBlob) {
    return unexpected(column_error(column, "not a byte value"));
  }
  // A zero-length blob gives an empty vector, whereas NULL has already failed the type check.
  const auto value = statement_.column_blob(column);
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

DbResult<std::vector<std::string>> RowReader::text_list_json(int index) const {
  auto stored = text(index);
  if (!stored) return unexpected(std::move(stored.error()));
  // Goes through text() first, so the parser sees only well-formed UTF-8. The value [] gives an
  // empty list, while ["a",1] fails as a whole and no partial list is returned.
  auto value = json::read_json(*stored);
  if (!value || !value->is_array()) {
    return unexpected(column_error(first_ + index, "not a JSON array of strings"));
  }
  std::vector<std::string> list;
  list.reserve(value->size());
  for (auto& element : *value) {
    if (!element.is_string()) {
      return unexpected(column_error(first_ + index, "not a JSON array of strings"));
    }
    // The parsed array is local and dropped on return, so its strings can be moved out instead of
    // copied.
    list.push_back(std::move(element.get_ref<std::string&>()));
  }
  return list;
}

DbResult<void> bind_params(Statement& statement, std::initializer_list<SqlParam> params) {
  // SQLite treats an unbound parameter as NULL, so without this check a list that is too short
  // would run with NULL in the gap. The count is the highest parameter number: a statement using
  // ?1 twice and ?2 once takes two values.
  if (sqlite3_bind_parameter_count(statement.handle()) != static_cast<int>(params.size())) {
    return unexpected(DbError{0, "parameter count differs from the statement's"});
  }
  // SQLite numbers parameters from 1, unlike columns, which start at 0.
  int index = 1;
  for (const SqlParam& param : params) {
    DbResult<void> bound;
    switch (param.kind()) {
      case SqlParam::Kind::Null:
        bound = statement.bind_null(index);
        break;
      case SqlParam::Kind::Text:
        bound = param.borrowed() ? statement.bind_borrowed_text(index, param.text())
                                 : statement.bind_text(index, param.text());
        break;
      case SqlParam::Kind::Integer:
        bound = statement.bind_int64(index, param.integer());
        break;
      case SqlParam::Kind::Bytes:
        bound = statement.bind_blob(index, param.bytes());
        break;
    }
    // Stops at the first failure with the earlier parameters still bound, so the statement must
    // not be run afterwards.
    if (!bound) return bound;
    ++index;
  }
  return {};
}

StoreResult<std::int64_t> execute_write(Connection& connection, std::string_view sql,
                                        std::initializer_list<SqlParam> params) {
  auto statement = connection.prepare(sql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, params); !bound) {
    return unexpected(store_error_from_sqlite(bound.error()));
  }
  if (auto ran = statement->run(); !ran) return unexpected(store_error_from_sqlite(ran.error()));
  // The count belongs to the connection, so it is read before another write can replace it. An
  // update that matches no row succeeds with 0, and callers that need a row to change must test
  // for that.
  return connection.changes();
}

}  // namespace vk::store
