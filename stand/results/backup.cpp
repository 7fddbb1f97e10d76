#include "stand/results/backup.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <system_error>

#include "stand/results/storage.h"
#include "stand/util/files.h"
#include "stand/util/text.h"

namespace stand {
namespace {

struct CloseConnection {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

StorageError failure(sqlite3* connection, int code, std::string_view doing) {
  const char* words = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  return StorageError(code, fmt::format("{}: {}", doing, words));
}

Connection open(const std::filesystem::path& file, int flags, std::string_view doing) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(strings::utf8(file).c_str(), &handle, flags, nullptr);
  Connection connection(handle);
  if (code != SQLITE_OK) throw failure(handle, code, doing);
  return connection;
}

void execute(sqlite3* connection, const char* sql, std::string_view doing) {
  if (const int code = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
    throw failure(connection, code, doing);
}

// The whole database in one step, so in one read transaction: one consistent state. (A copy in
// small steps starts over whenever another connection writes, and under a running stand might
// never end.)
void copy_into(sqlite3* source, sqlite3* copy) {
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  if (backup == nullptr) throw failure(copy, sqlite3_errcode(copy), "копію бази не почато");
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) throw failure(source, stepped, "базу не скопійовано");
  if (finished != SQLITE_OK) throw failure(copy, finished, "копію бази не записано");
}

}  // namespace

void backup_database(const std::filesystem::path& database, const std::filesystem::path& target) {
  refuse_replacing_database(target, database);
  const std::filesystem::path partial = files::temporary_sibling(target);
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);  // a stale one, left by a copy that died
  try {
    const Connection source = open(database, SQLITE_OPEN_READONLY, "базу не відкрито для копії");
    sqlite3_busy_timeout(source.get(), BACKUP_BUSY_TIMEOUT_MS);
    {
      const Connection copy = open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "копію бази не створено");
      copy_into(source.get(), copy.get());
      // One file that opens anywhere, also from a medium that cannot be written.
      execute(copy.get(), "PRAGMA journal_mode=DELETE", "копію бази не записано");
    }
    std::filesystem::rename(partial, target);
  } catch (...) {
    std::filesystem::remove(partial, ignored);
    throw;
  }
}

}  // namespace stand
