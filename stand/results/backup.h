#pragma once

// A copy of the results database for safe keeping, taken while the stand works: SQLite's online
// backup reads one consistent state of the database (every committed result, those still in its
// write-ahead log included) beside the connections that keep writing, which the WAL journal never
// makes wait for it.

#include <filesystem>

namespace stand {

constexpr int BACKUP_BUSY_TIMEOUT_MS = 5000;  // a checkpoint of the stand may hold the file this long

// Writes the database at `database` into `target` as one self-contained file (no journal beside
// it). The copy goes to "{target}.tmp" first and replaces `target` only when whole, so a failure
// leaves `target` as it was and nothing half-written. Throws ReplacesDatabase, before anything is
// written, when `target` is the database or its journal however spelt or linked; StorageError
// when SQLite cannot read the database or write the copy; std::filesystem::filesystem_error when
// the copy cannot be put in place.
void backup_database(const std::filesystem::path& database, const std::filesystem::path& target);

}  // namespace stand
