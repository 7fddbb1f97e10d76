#pragma once

// The SQLite side of a storage, shared by the units that implement its operations: the
// connection, its prepared statements, and the guard every operation runs under. Only those
// units include it; no other header names SQLiteCpp.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stand/results/storage.h"

namespace stand::storage_detail {

inline constexpr const char* CLOSED = "базу результатів уже закрито";

inline int result_code(const SQLite::Exception& error) {
  if (error.getExtendedErrorCode() >= 0) return error.getExtendedErrorCode();
  // SQLiteCpp's own refusals (an unknown column name, say) carry no code of SQLite's.
  return error.getErrorCode() >= 0 ? error.getErrorCode() : SQLITE_ERROR;
}

inline StorageError storage_error(const SQLite::Exception& error) {
  return StorageError(result_code(error), error.what());
}

// One operation, whole under the storage's lock, on the open connection. What SQLite raises
// leaves as StorageError; a transaction the operation began has been rolled back by its guard
// on the way out.
template <typename Connection, typename Operation>
auto under_lock(std::recursive_mutex& lock, const std::unique_ptr<Connection>& connection, Operation&& operation) {
  std::lock_guard guard(lock);
  if (!connection) throw StorageError(SQLITE_MISUSE, CLOSED);
  try {
    return operation(*connection);
  } catch (const SQLite::Exception& error) {
    throw storage_error(error);
  }
}

// A prepared statement lent out for one use; it is reset on the way out, so that no read stays
// open (a pending read would pin an old snapshot of the file) whatever escaped.
class Query {
 public:
  explicit Query(SQLite::Statement& statement) : _statement(statement) {}
  ~Query() { _statement.tryReset(); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  SQLite::Statement* operator->() { return &_statement; }
  SQLite::Statement& operator*() { return _statement; }

 private:
  SQLite::Statement& _statement;
};

inline std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

inline std::optional<double> optional_number(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getDouble();
}

inline std::optional<std::chrono::seconds> optional_seconds(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return std::chrono::seconds(column.getInt64());
}

// Binds `value` at `index`, or NULL: a value not known, or a condition of FIND_RUNS switched off.
template <typename Value>
void bind_or_null(Query& query, int index, const std::optional<Value>& value) {
  if (value) {
    query->bind(index, *value);
  } else {
    query->bind(index);
  }
}

}  // namespace stand::storage_detail

namespace stand {

// The SQLite side of a storage: the connection and its statements, each prepared once.
class Storage::Connection {
 public:
  using Query = storage_detail::Query;

  Connection(const std::filesystem::path& path, Access access);

  Query query(const char* text) {
    auto& statement = _statements[text];
    if (!statement) statement = std::make_unique<SQLite::Statement>(db, text);
    return Query(*statement);
  }

  SQLite::Database db;

 private:
  void migrate();
  void give_sync_ids();
  void read_as_current_schema();

  // Declared after `db`, so destroyed before it: a connection closes only once its statements are gone.
  std::map<const char*, std::unique_ptr<SQLite::Statement>> _statements;  // by SQL text
};

}  // namespace stand
