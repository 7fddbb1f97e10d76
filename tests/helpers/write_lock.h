#pragma once

// Another connection holding the database's write lock, as another program would: every write
// of the program's own storage fails with the busy error until `release`.

#include <SQLiteCpp/Database.h>

#include <filesystem>

namespace stand::testing {

class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database)
      : _db(database.string(), SQLite::OPEN_READWRITE, LOCK_WAIT_MS) {
    _db.exec("BEGIN IMMEDIATE");
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void release() {
    if (_held) _db.exec("ROLLBACK");
    _held = false;
  }

 private:
  static constexpr int LOCK_WAIT_MS = 5000;  // a worker of the program may be writing just now

  SQLite::Database _db;
  bool _held = true;
};

}  // namespace stand::testing
