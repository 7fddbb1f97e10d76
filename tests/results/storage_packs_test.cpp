// Saved packs in the stand's results database: the shelf's rules over a real file, the file of an
// older program, and a reader that must not write.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/file_text.h"
#include "helpers/shelf_checks.h"
#include "helpers/temp_dir.h"
#include "stand/results/storage.h"

namespace stand {
namespace {

class StoragePacks : public ::testing::Test {
 protected:
  testing::TempDir folder;
  Storage storage{folder / "stand.db"};
};

TEST_F(StoragePacks, APackComesBackAsSaved) { testing::expect_round_trip(storage); }

TEST_F(StoragePacks, ACellIsInOneKeptPackAndANameNamesOne) { testing::expect_one_pack_per_cell_and_name(storage); }

TEST_F(StoragePacks, RefusesAPackThatCannotBeSaved) { testing::expect_unsaveable_refused(storage); }

TEST_F(StoragePacks, PacksOutliveTheConnectionAndADissolvedOneKeepsItsRecord) {
  storage.save_pack(testing::pack_of_cells("A", 2, 2, 1));
  storage.dissolve_pack("A");
  storage.save_pack(testing::pack_of_cells("A", 2, 2, 1));
  storage.close();
  Storage again(folder / "stand.db");
  EXPECT_THAT(testing::names_of(again.saved_packs()), ::testing::ElementsAre("A"));
  SQLite::Database file((folder / "stand.db").string());
  EXPECT_EQ(file.execAndGet("SELECT count(*) FROM packs").getInt(), 2);
  EXPECT_EQ(file.execAndGet("SELECT count(*) FROM pack_cells WHERE dissolved_at IS NOT NULL").getInt(), 4);
}

// A file of a program from before saved packs has none, and a reader of it sees that without writing.
TEST_F(StoragePacks, AReaderOfAnOlderFileSeesNoPacksAndWritesNothing) {
  storage.start_run({.serial = "SIM-1", .cell = "C-1"});
  storage.close();
  {
    SQLite::Database file((folder / "stand.db").string(), SQLite::OPEN_READWRITE);
    file.exec("DROP TABLE pack_cells");
    file.exec("DROP TABLE packs");
  }
  const std::string before = testing::file_text(folder / "stand.db");
  Storage reader(folder / "stand.db", Storage::Access::READ_ONLY);
  EXPECT_TRUE(reader.saved_packs().empty());
  EXPECT_THROW(reader.save_pack(testing::pack_of_cells("A", 1, 1, 1)), StorageError);
  EXPECT_FALSE(reader.dissolve_pack("A").has_value());
  reader.close();
  EXPECT_EQ(testing::file_text(folder / "stand.db"), before);

  Storage writer(folder / "stand.db");  // the migration adds the tables
  writer.save_pack(testing::pack_of_cells("A", 1, 1, 1));
  EXPECT_THAT(testing::names_of(Storage(folder / "stand.db", Storage::Access::READ_ONLY).saved_packs()),
              ::testing::ElementsAre("A"));
}

}  // namespace
}  // namespace stand
