#include "stand/results/backup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "helpers/eventually.h"
#include "helpers/file_text.h"
#include "helpers/temp_dir.h"
#include "stand/results/storage.h"
#include "stand/util/files.h"

namespace stand {
namespace {

using ::testing::HasSubstr;

// discharge writes this many samples and read_copy looks for finished runs with any other number,
// so both must use the same constant.
constexpr int SAMPLES_PER_RUN = 5;

// What a copy holds, read through its own connection.
struct Copy {
  std::string integrity;
  std::int64_t runs = 0;
  std::int64_t finished = 0;
  std::int64_t finished_without_all_samples = 0;  // a copy of a state no writer ever committed
  std::string journal_mode;
};

std::string single_text(sqlite3* connection, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
  std::string text;
  if (sqlite3_step(statement) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return text;
}

// Opened read-only, so that looking at the copy cannot change it. A count that fails comes back
// from single_text as an empty string, on which std::stoll throws, so it is never taken for zero.
Copy read_copy(const std::filesystem::path& file) {
  sqlite3* connection = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Copy copy{.integrity = single_text(connection, "PRAGMA integrity_check"),
            .runs = std::stoll(single_text(connection, "SELECT count(*) FROM runs")),
            .finished = std::stoll(single_text(connection, "SELECT count(*) FROM runs WHERE finished_at IS NOT NULL")),
            .finished_without_all_samples = std::stoll(
                single_text(connection, fmt::format("SELECT count(*) FROM runs r WHERE finished_at IS NOT NULL AND "
                                                    "(SELECT count(*) FROM samples s WHERE s.run_id = r.id) <> {}",
                                                    SAMPLES_PER_RUN)
                                            .c_str())),
            .journal_mode = single_text(connection, "PRAGMA journal_mode")};
  sqlite3_close_v2(connection);
  return copy;
}

class Backup : public ::testing::Test {
 protected:
  // One whole discharge: started, sampled, finished, each in a transaction of its own as the stand
  // writes them.
  static void discharge(Storage& storage) {
    const std::int64_t id = *storage.start_run(stand::Run{.serial = "SN-1"}).id;
    for (int i = 0; i < SAMPLES_PER_RUN; ++i) storage.add_sample(id, Sample{.volts = 4.0 - 0.1 * i, .amps = 1.0});
    storage.finish_run(id, {.capacity_ah = 2.5, .energy_wh = 9.0, .last_volts = 2.8});
  }

  // The order of these members matters: the path needs the folder and the storage needs the path.
  // Destruction runs backwards, so the storage goes before the folder.
  testing::TempDir dir;
  const std::filesystem::path database = dir / "stand.db";
  Storage storage{database};
};

TEST_F(Backup, CopiesEveryCommittedRunConsistentlyWhileAnotherConnectionKeepsWriting) {
  for (int i = 0; i < 20; ++i) discharge(storage);
  // The stand at work: its own connection writes discharge after discharge.
  std::atomic<std::int64_t> finished{20};
  std::atomic<bool> stop{false};
  std::thread stand([&] {
    Storage writer(database);
    while (!stop) {
      discharge(writer);
      // Counted only after finish_run has returned, so a run in the counter is already committed.
      // That makes the value read before a copy a sure lower bound for the finished runs in it.
      ++finished;
    }
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // With 24 runs finished at this point, the copy waits for the 27th.
    const std::int64_t wait_for = finished + 3;  // the writer is well under way between the copies
    EXPECT_TRUE(testing::eventually([&] { return finished >= wait_for; }));
    const auto target = dir / fmt::format("kopiya-{}.db", round);
    const std::int64_t before = finished;
    backup_database(database, target);
    const std::int64_t after = finished;
    const Copy copy = read_copy(target);
    EXPECT_EQ(copy.integrity, "ok");
    EXPECT_GE(copy.finished, before);
    EXPECT_LE(copy.finished, after);
    EXPECT_LE(copy.runs, after + 1);  // and the one running at the moment of the copy
    // The samples are committed before the finish, so at any single moment a finished run has all
    // five. Another number would mean that the copy mixed two moments.
    EXPECT_EQ(copy.finished_without_all_samples, 0);
    EXPECT_EQ(copy.journal_mode, "delete");  // one file, which opens without a journal beside it
  }
  // The writer loops until it sees this flag, so it is set before the join. Nothing may return
  // earlier: destroying a thread that is still joinable ends the whole process, which is why the
  // checks in the loop are EXPECT and not ASSERT.
  stop = true;
  stand.join();
  for (const char* left : {"kopiya-0.db.tmp", "kopiya-0.db-wal", "kopiya-0.db-journal"})
    EXPECT_FALSE(std::filesystem::exists(dir / left)) << left;
}

TEST_F(Backup, RefusesToWriteOverTheDatabaseOrItsJournalHoweverSpelt) {
  discharge(storage);
  std::filesystem::create_symlink(database, dir / "link.db");
  std::filesystem::create_directory(dir / "sub");
  // The plain path, a detour through a subfolder, a symbolic link, and the two names SQLite gives
  // the files beside a database in WAL mode. Comparing the paths as text would catch only the
  // first.
  for (const std::filesystem::path& target :
       {database, dir / "sub" / ".." / "stand.db", dir / "link.db", dir / "stand.db-wal", dir / "stand.db-shm"}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(backup_database(database, target), ReplacesDatabase);
    EXPECT_FALSE(std::filesystem::exists(files::temporary_sibling(target)));
  }
  EXPECT_EQ(storage.recent_runs().size(), 1u);
  discharge(storage);  // still the stand's working database
  EXPECT_EQ(storage.recent_runs().size(), 2u);
}

TEST_F(Backup, AFailedCopyLeavesTheEarlierCopyAsItWasAndNothingHalfWritten) {
  discharge(storage);
  const auto target = dir / "kopiya.db";
  backup_database(database, target);
  const std::string earlier = testing::file_text(target);

  // The file exists but has no SQLite header, so the failure comes from its content. The unnamed
  // stream is closed at the end of this statement, before the copy reads the file.
  std::ofstream(dir / "not-a-database.db") << std::string(4096, 'x');
  EXPECT_THAT([&] { backup_database(dir / "not-a-database.db", target); },
              ::testing::ThrowsMessage<StorageError>(HasSubstr("базу не скопійовано")));
  EXPECT_EQ(testing::file_text(target), earlier);
  EXPECT_FALSE(std::filesystem::exists(files::temporary_sibling(target)));

  // A missing target folder is an error; it is not created on the caller's behalf.
  EXPECT_THROW(backup_database(database, dir / "missing" / "kopiya.db"), StorageError);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Backup, AStaleTemporaryFileGivesWayToTheCopy) {
  discharge(storage);
  const auto target = dir / "kopiya.db";
  // Neither a database nor empty, so the copy cannot succeed by opening this file and carrying on
  // in it.
  std::ofstream(files::temporary_sibling(target)) << "left by a copy that died";
  backup_database(database, target);
  EXPECT_EQ(read_copy(target).finished, 1);
  EXPECT_FALSE(std::filesystem::exists(files::temporary_sibling(target)));
}

}  // namespace
}  // namespace stand
