// The read-only opening that tools use: it never makes, migrates or writes the file.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "helpers/file_text.h"
#include "helpers/temp_dir.h"
#include "stand/results/storage.h"
#include "stand/results/storage_sql.h"

namespace stand {
namespace {

// The constructor has to throw, so reaching ADD_FAILURE means the open was accepted. The last
// check catches an open that threw but had already created the file.
TEST(StorageReadOnly, RefusesAMissingFileWithoutMakingIt) {
  const testing::TempDir folder;
  try {
    Storage storage(folder / "stand.db", Storage::Access::READ_ONLY);
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts every
    // variant: 526, which is 14 + (2 << 8), still gives 14, SQLITE_CANTOPEN.
    EXPECT_EQ(error.code() & 0xff, SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "stand.db"));
}

TEST(StorageReadOnly, ReadsTheRunsAndRefusesEveryWrite) {
  const testing::TempDir folder;
  std::int64_t id = 0;
  {
    // The block closes the writer before the bytes are taken. In write-ahead mode the last
    // connection to close moves the log into the main file, so `before` holds the whole run.
    Storage writer(folder / "stand.db");
    id = *writer.start_run({.serial = "SIM-1", .cell = "C-1"}).id;
    writer.add_sample(id, {.volts = 4.0, .amps = 1.0});
    writer.finish_run(id, {.capacity_ah = 2.5});
  }
  const std::string before = testing::file_text(folder / "stand.db");

  Storage reader(folder / "stand.db", Storage::Access::READ_ONLY);
  EXPECT_EQ(reader.get_run(id)->capacity_ah, 2.5);
  EXPECT_EQ(reader.latest_run_of_cell("C-1")->id, id);
  EXPECT_EQ(reader.samples_of(id).size(), 1u);
  const std::vector<std::function<void()>> writes = {
      [&] { reader.start_run({.serial = "SIM-2"}); },
      [&] { reader.finish_run(id, {.capacity_ah = 1.0}); },
      [&] { reader.add_sample(id, {}); },
      [&] { reader.mark_synced({id}); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "written";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.code() & 0xff, SQLITE_READONLY) << error.what();
      EXPECT_TRUE(error.unwritable());
    }
  }
  // Closed before the comparison, so that anything written on closing would show as well.
  reader.close();
  EXPECT_EQ(testing::file_text(folder / "stand.db"), before);
}

TEST(StorageReadOnly, ReadsAnOlderFileAndLeavesItAsItWas) {
  const testing::TempDir folder;
  {
    // Built from the two oldest CREATE statements, so the file has no `meta` table and no `cell`,
    // `expected_ah` or `started_utc_offset` column; the reader has to fill in for them.
    SQLite::Database old(folder / "stand.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(storage_sql::CREATE_RUNS);
    old.exec(storage_sql::CREATE_SAMPLES);
    old.exec("INSERT INTO runs (serial, started_at) VALUES ('SIM-1', '2024-05-01T14:03:09')");
  }
  {
    Storage reader(folder / "stand.db", Storage::Access::READ_ONLY);
    const auto runs = reader.find_runs({.cell_part = ""});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cell, "");
    EXPECT_EQ(runs[0].expected_ah, std::nullopt);
    EXPECT_EQ(runs[0].started_utc_offset, std::nullopt);
  }
  SQLite::Database look(folder / "stand.db");
  // An opening that migrated would have left both the table and the column behind.
  EXPECT_FALSE(look.tableExists("meta"));
  EXPECT_FALSE(SQLite::Statement(look, "SELECT 1 FROM pragma_table_info('runs') WHERE name = 'sync_id'").executeStep());
}

TEST(StorageReadOnly, RefusesAFileWithoutTheResultsTables) {
  const testing::TempDir folder;
  {
    SQLite::Database other(folder / "other.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A valid SQLite file that even has a `runs` table, but no `samples` and few of the columns;
    // it is still reported as SQLITE_NOTADB.
    other.exec("CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, serial TEXT NOT NULL)");
  }
  try {
    Storage reader(folder / "other.db", Storage::Access::READ_ONLY);
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.code(), SQLITE_NOTADB);
    EXPECT_EQ(unread_words(error, "other.db"), "other.db: файл не є базою результатів або пошкоджений");
  }
}

}  // namespace
}  // namespace stand
