// The file on disk: what a new file holds, and how a file from before worksheet identities is
// brought up to date.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "helpers/temp_dir.h"
#include "stand/results/storage.h"
#include "stand/results/storage_sql.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  // An empty-string default is therefore the two characters '' and a zero is "0", while nullopt
  // means that the column declares no default at all.
  std::optional<std::string> default_value;  // as SQL text
  int primary_key = 0;                       // position in the primary key, 0: not part of it
  bool operator==(const ColumnInfo&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ColumnInfo. The cell column prints as: cell TEXT NOT NULL DEFAULT '' PK 0.
void PrintTo(const ColumnInfo& c, std::ostream* out) {
  *out << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT " << c.default_value.value_or("-")
       << " PK " << c.primary_key;
}

std::vector<ColumnInfo> columns_of(SQLite::Database& db, const std::string& table) {
  // "notnull" is quoted because NOTNULL is also an SQL operator.
  SQLite::Statement query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  query.bind(1, table);
  std::vector<ColumnInfo> columns;
  while (query.executeStep()) {
    auto dflt = query.getColumn(3);
    columns.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt() != 0,
                       dflt.isNull() ? std::nullopt : std::optional(dflt.getString()), query.getColumn(4).getInt()});
  }
  return columns;
}

// Lists the objects of one type, "table" or "index", in no promised order, so callers compare
// without regard to order. The filter drops SQLite's own objects, such as sqlite_sequence and the
// sqlite_autoindex entries behind constraints.
std::vector<std::string> names_of(SQLite::Database& db, const char* type) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  query.bind(1, type);
  std::vector<std::string> names;
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

struct IndexInfo {
  bool unique = false;
  bool partial = false;
  std::vector<std::string> columns;
};

// Takes the flags from the table's index list and the key columns from the index itself. A missing
// index is recorded as a non-fatal failure and an empty IndexInfo comes back, so the calling test
// runs on and may report further mismatches.
IndexInfo index_of(SQLite::Database& db, const std::string& table, const std::string& index) {
  IndexInfo info;
  SQLite::Statement list(db, "SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?");
  list.bind(1, table);
  list.bind(2, index);
  if (!list.executeStep())
    ADD_FAILURE() << "no index " << index << " on " << table;
  else
    info = {list.getColumn(0).getInt() != 0, list.getColumn(1).getInt() != 0, {}};
  // Sorted by position in the key, because an index on (run_id, at) serves other queries than one
  // on (at, run_id).
  SQLite::Statement columns(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
  columns.bind(1, index);
  while (columns.executeStep()) info.columns.push_back(columns.getColumn(0).getString());
  return info;
}

// The name of the unique index that a UNIQUE constraint made, found by its columns.
std::string unique_index_on(SQLite::Database& db, const std::string& table, const std::vector<std::string>& columns) {
  // Origin 'u' marks a UNIQUE constraint; indexes from CREATE INDEX have 'c' and those of a
  // primary key 'pk'. SQLite picks the names of constraint indexes itself, so a test should look
  // for the columns and not for a name.
  SQLite::Statement list(db, "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u'");
  list.bind(1, table);
  while (list.executeStep()) {
    const auto name = list.getColumn(0).getString();
    if (index_of(db, table, name).columns == columns) return name;
  }
  // An empty name means that no constraint covers exactly these columns in this order; callers
  // compare against "".
  return {};
}

// Keyed by run id, so comparing two maps also notices identities that were swapped between runs,
// not just new ones.
std::map<std::int64_t, std::string> sync_ids(SQLite::Database& db) {
  std::map<std::int64_t, std::string> ids;
  SQLite::Statement query(db, "SELECT id, sync_id FROM runs");
  while (query.executeStep()) ids[query.getColumn(0).getInt64()] = query.getColumn(1).getString();
  return ids;
}

// Indexes made by constraints have a NULL `sql`, so their name stands in for it. The fixed sort
// makes two texts comparable whatever order the objects were created in.
std::string schema_text(SQLite::Database& db) {
  std::string text;
  SQLite::Statement query(db, "SELECT coalesce(sql, name) FROM sqlite_master ORDER BY type, name");
  while (query.executeStep()) text += query.getColumn(0).getString() + ";\n";
  return text;
}

// Opening a migrated file again leaves its schema as the first opening made it.
void expect_migrated_once(SQLite::Database& db, const std::filesystem::path& file) {
  // `db` stays open while another connection reopens the file; its second query sees whatever that
  // connection committed.
  const std::string migrated = schema_text(db);
  Storage{file}.close();
  EXPECT_EQ(schema_text(db), migrated);
}

// GoogleTest builds a new fixture for each test, so no file is shared between them. `dir` must be
// declared before `file`, whose initializer uses it.
class StorageSchema : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / "stand.db";
};

TEST_F(StorageSchema, NewFileHasItsTablesAndTheNamedIndexes) {
  Storage{file}.close();
  SQLite::Database db(file);
  EXPECT_THAT(names_of(db, "table"),
              UnorderedElementsAre("runs", "samples", "sheet_rows", "meta", "packs", "pack_cells"));
  EXPECT_THAT(names_of(db, "index"),
              UnorderedElementsAre("runs_unsynced", "runs_lab_unsynced", "runs_sync_id", "runs_cell", "samples_run",
                                   "samples_run_order", "runs_sheet_set_aside", "runs_lab_set_aside", "packs_kept_name",
                                   "pack_cells_kept"));
  // One kept pack per cell and per name, whatever the packs dissolved before.
  for (const auto& [table, index, column] :
       {std::tuple{"packs", "packs_kept_name", "name"}, std::tuple{"pack_cells", "pack_cells_kept", "cell"}}) {
    // Both flags matter: without unique, a second kept pack would be accepted; without partial,
    // the rows of dissolved packs would block the reuse of a name or cell.
    const IndexInfo kept = index_of(db, table, index);
    EXPECT_TRUE(kept.unique && kept.partial) << index;
    EXPECT_THAT(kept.columns, ElementsAre(column));
  }

  const IndexInfo unsynced = index_of(db, "runs", "runs_unsynced");
  EXPECT_TRUE(unsynced.partial);
  EXPECT_FALSE(unsynced.unique);
  EXPECT_THAT(unsynced.columns, ElementsAre("synced_at"));
  SQLite::Statement sql(db, "SELECT sql FROM sqlite_master WHERE name = 'runs_unsynced'");
  ASSERT_TRUE(sql.executeStep());
  // The partial flag does not tell which rows are covered, so the condition is looked up in the
  // stored CREATE text.
  EXPECT_THAT(sql.getColumn(0).getString(), HasSubstr("WHERE synced_at IS NULL"));

  // This index covers every row, and the column's default is ''. Two runs left at the default
  // would collide, so each run needs an identity of its own.
  const IndexInfo sync_id = index_of(db, "runs", "runs_sync_id");
  EXPECT_TRUE(sync_id.unique);
  EXPECT_FALSE(sync_id.partial);
  EXPECT_THAT(sync_id.columns, ElementsAre("sync_id"));

  const IndexInfo samples_run = index_of(db, "samples", "samples_run");
  EXPECT_FALSE(samples_run.unique);
  EXPECT_THAT(samples_run.columns, ElementsAre("run_id", "at"));
  EXPECT_THAT(index_of(db, "samples", "samples_run_order").columns, ElementsAre("run_id", "id"));
}

TEST_F(StorageSchema, RunsColumnsInOrderWithTheCellLabsAfterSyncId) {
  Storage{file}.close();
  SQLite::Database db(file);
  const std::optional<std::string> none;
  EXPECT_THAT(
      columns_of(db, "runs"),
      ElementsAre(ColumnInfo{"id", "INTEGER", false, none, 1}, ColumnInfo{"serial", "TEXT", true, none, 0},
                  ColumnInfo{"stand", "TEXT", true, "''", 0}, ColumnInfo{"position", "INTEGER", true, "0", 0},
                  ColumnInfo{"operator", "TEXT", true, "''", 0}, ColumnInfo{"started_at", "TEXT", true, none, 0},
                  ColumnInfo{"finished_at", "TEXT", false, none, 0}, ColumnInfo{"current_set", "REAL", true, "0", 0},
                  ColumnInfo{"cutoff_volts", "REAL", true, "0", 0}, ColumnInfo{"capacity_ah", "REAL", true, "0", 0},
                  ColumnInfo{"energy_wh", "REAL", true, "0", 0}, ColumnInfo{"last_volts", "REAL", true, "0", 0},
                  ColumnInfo{"outcome", "TEXT", true, "'running'", 0}, ColumnInfo{"note", "TEXT", true, "''", 0},
                  ColumnInfo{"synced_at", "TEXT", false, none, 0}, ColumnInfo{"sync_id", "TEXT", true, "''", 0},
                  ColumnInfo{"cell", "TEXT", true, "''", 0}, ColumnInfo{"ir_mohm", "REAL", false, none, 0},
                  ColumnInfo{"ir_end_mohm", "REAL", false, none, 0}, ColumnInfo{"grade", "TEXT", true, "''", 0},
                  ColumnInfo{"expected_ah", "REAL", false, none, 0},
                  ColumnInfo{"lab_synced_at", "TEXT", false, none, 0},
                  ColumnInfo{"started_utc_offset", "INTEGER", false, none, 0},
                  ColumnInfo{"finished_utc_offset", "INTEGER", false, none, 0},
                  ColumnInfo{"sheet_set_aside", "TEXT", false, none, 0},
                  ColumnInfo{"lab_set_aside", "TEXT", false, none, 0}, ColumnInfo{"time_scale", "REAL", true, "1", 0},
                  ColumnInfo{"calibration", "TEXT", true, "''", 0}, ColumnInfo{"start_volts", "REAL", false, none, 0}));
  // AUTOINCREMENT: ids are never reused, which SQLite keeps in sqlite_sequence
  EXPECT_TRUE(db.tableExists("sqlite_sequence"));
  SQLite::Statement sql(db, "SELECT sql FROM sqlite_master WHERE name = 'runs'");
  ASSERT_TRUE(sql.executeStep());
  // sqlite_sequence exists as soon as any table uses AUTOINCREMENT, so the table's own text is
  // needed to tie it to `runs`.
  EXPECT_THAT(sql.getColumn(0).getString(), HasSubstr("id INTEGER PRIMARY KEY AUTOINCREMENT"));
}

TEST_F(StorageSchema, SamplesAndSheetRowsColumnsAndKeys) {
  Storage{file}.close();
  SQLite::Database db(file);
  const std::optional<std::string> none;
  EXPECT_THAT(
      columns_of(db, "samples"),
      ElementsAre(ColumnInfo{"id", "INTEGER", false, none, 1}, ColumnInfo{"run_id", "INTEGER", true, none, 0},
                  ColumnInfo{"at", "TEXT", true, none, 0}, ColumnInfo{"volts", "REAL", true, none, 0},
                  ColumnInfo{"amps", "REAL", true, none, 0}, ColumnInfo{"ah", "REAL", true, none, 0},
                  ColumnInfo{"wh", "REAL", true, none, 0}, ColumnInfo{"utc_offset", "INTEGER", false, none, 0}));
  SQLite::Statement reference(db,
                              "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('samples')");
  ASSERT_TRUE(reference.executeStep());
  EXPECT_EQ(reference.getColumn(0).getString(), "runs");
  EXPECT_EQ(reference.getColumn(1).getString(), "run_id");
  EXPECT_EQ(reference.getColumn(2).getString(), "id");
  EXPECT_EQ(reference.getColumn(3).getString(), "CASCADE");

  // The last numbers are places in a composite key: a sync_id occurs once per destination but may
  // occur again under another. The unique pair checked below keeps two runs from claiming the same
  // row of one destination.
  EXPECT_THAT(columns_of(db, "sheet_rows"), ElementsAre(ColumnInfo{"destination", "TEXT", true, none, 1},
                                                        ColumnInfo{"sync_id", "TEXT", true, none, 2},
                                                        ColumnInfo{"row_number", "INTEGER", true, none, 0}));
  EXPECT_NE(unique_index_on(db, "sheet_rows", {"destination", "row_number"}), "");
}

TEST_F(StorageSchema, MetaHoldsOneRowWithTheDatabasesIdentity) {
  // The temporary Storage is gone at the end of this statement, so what is read below comes from
  // the file and not from an open object.
  const std::string id = Storage(file).database_id();
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  const std::optional<std::string> none;
  EXPECT_THAT(columns_of(db, "meta"), ElementsAre(ColumnInfo{"id", "INTEGER", false, none, 1},
                                                  ColumnInfo{"database_id", "TEXT", true, none, 0}));
  EXPECT_EQ(db.execAndGet("SELECT database_id FROM meta").getString(), id);
  // Both columns are given, so NOT NULL is not what refuses this row; the table itself has to
  // allow no second one.
  EXPECT_THROW(db.exec("INSERT INTO meta (id, database_id) VALUES (2, 'second')"), SQLite::Exception);
}

TEST_F(StorageSchema, DatabaseIdentityStaysWithItsFileAndDiffersBetweenFiles) {
  // Each temporary opens the file anew, so an identity made up on each opening would fail the
  // second check and a constant one the third.
  const std::string first = Storage(file).database_id();
  EXPECT_EQ(Storage(file).database_id(), first);
  EXPECT_NE(Storage(dir / "other.db").database_id(), first);
}

TEST_F(StorageSchema, FileIsInWriteAheadLogMode) {
  Storage storage(file);
  SQLite::Database db(file);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(StorageSchema, EachUploadQueueIsReadThroughItsPartialIndex) {
  Storage{file}.close();
  SQLite::Database db(file);
  for (const auto& [query, index] : {std::pair{storage_sql::PENDING_SYNC, "runs_unsynced"},
                                     std::pair{storage_sql::PENDING_LAB_SYNC, "runs_lab_unsynced"}}) {
    SCOPED_TRACE(index);
    // EXPLAIN QUERY PLAN describes the query without running it, so an empty table is enough.
    SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + query);
    plan.bind(1, 100);
    std::string details;
    while (plan.executeStep()) details += plan.getColumn("detail").getString() + "\n";
    EXPECT_THAT(details, HasSubstr(std::string("USING INDEX ") + index));
    // SQLite reports a sorting step as a TEMP B-TREE. In runs_unsynced every key is NULL, so its
    // entries are ordered by rowid, which is the run's id, and no sort is needed.
    EXPECT_THAT(details, ::testing::Not(HasSubstr("TEMP B-TREE")));  // already in id order
  }
  // Counting what is left reads the queue's index, never the whole table.
  for (const auto& [query, index] : {std::pair{storage_sql::QUEUE_LENGTH, "runs_unsynced"},
                                     std::pair{storage_sql::LAB_QUEUE_LENGTH, "runs_lab_unsynced"}}) {
    SCOPED_TRACE(query);
    SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + query);
    std::string details;
    while (plan.executeStep()) details += plan.getColumn("detail").getString() + "\n";
    // The match depends on the plan's exact wording: SQLite writes USING COVERING INDEX when the
    // index alone answers a query, so a change to the query may call for another text here.
    EXPECT_THAT(details, HasSubstr(std::string("USING INDEX ") + index));
  }
}

// A file as the program wrote it before runs had a worksheet identity.
void write_old_file(const std::filesystem::path& file) {
  // Made with plain SQL because Storage would create the current layout. CREATE_RUNS has to keep
  // its old columns: with a later one added to it, this file would no longer be old and the ADD_
  // steps would meet a column that exists.
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(storage_sql::CREATE_RUNS);
  db.exec(storage_sql::CREATE_RUNS_UNSYNCED);
  db.exec(storage_sql::CREATE_SAMPLES);
  db.exec(storage_sql::CREATE_SAMPLES_RUN);
  // two runs alike in every field but the id
  db.exec(
      "INSERT INTO runs (serial, started_at, finished_at, capacity_ah, outcome, synced_at) VALUES "
      "('SN-1', '2023-01-02T10:00:00', '2023-01-02T13:00:00', 2.5, 'done', '2023-01-02T13:01:00'), "
      "('SN-1', '2023-01-02T10:00:00', '2023-01-02T13:00:00', 2.5, 'done', '2023-01-02T13:01:00'), "
      "('SN-2', '2023-01-03T09:00:00', NULL, 0, 'running', NULL)");
  // Run 3 is the unfinished SN-2 run, the third row inserted into an empty table. This sample is
  // its only record of a voltage.
  db.exec(
      "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (3, '2023-01-03T09:00:30', 3.9, 1.0, 0.01, 0.04)");
}

TEST_F(StorageSchema, OldFileGetsSyncIdsOfItsOwnAndKeepsItsRuns) {
  write_old_file(file);
  Storage storage(file);

  const auto run = storage.get_run(1);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->serial, "SN-1");
  EXPECT_EQ(run->capacity_ah, 2.5);
  EXPECT_EQ(run->synced_at, "2023-01-02T13:01:00");

  SQLite::Database db(file);
  // The last column of the current layout stands at the end here too, so the old file has been
  // taken through to the newest column.
  EXPECT_EQ(columns_of(db, "runs").back(), (ColumnInfo{"start_volts", "REAL", false, std::nullopt, 0}));
  EXPECT_TRUE(index_of(db, "runs", "runs_sync_id").unique);
  EXPECT_TRUE(db.tableExists("sheet_rows"));
  EXPECT_THAT(storage.database_id(), MatchesRegex("[0-9a-f]{32}"));
  const auto ids = sync_ids(db);
  ASSERT_EQ(ids.size(), 3u);
  std::set<std::string> distinct;
  for (const auto& [id, sync_id] : ids) {
    // A random (version 4) UUID without dashes: 12 digits, the version digit 4, 3 digits, a
    // variant digit from 8 to b, then 15 more, 32 in all.
    EXPECT_THAT(sync_id, MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")) << "run " << id;
    distinct.insert(sync_id);
  }
  // Runs 1 and 2 differ only in id, so identities computed from the other fields would coincide
  // and leave 2 here.
  EXPECT_EQ(distinct.size(), 3u);
  // Only run 3 is still 'running' under SN-2, hence 1. Its own last_volts was left at the default
  // 0, so the 3.9 below has to come from the sample.
  EXPECT_EQ(storage.recover_interrupted("SN-2"), 1);  // the old run and its sample are usable
  EXPECT_EQ(storage.get_run(3)->last_volts, 3.9);
}

// A file as the previous version left it: worksheet identities, claims and rows, no cell columns.
void write_previous_version_file(const std::filesystem::path& file) {
  write_old_file(file);
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec(storage_sql::ADD_SYNC_ID);
  // Must come before the unique index: the new column gives all three runs the same default, and
  // the index could not be built over those duplicates. The runs become previous-1, previous-2 and
  // previous-3.
  db.exec("UPDATE runs SET sync_id = 'previous-' || id");
  db.exec(storage_sql::CREATE_RUNS_SYNC_ID);
  db.exec(storage_sql::CREATE_SHEET_ROWS);
  db.exec(storage_sql::CREATE_META);
  // Deliberately not 32 hex digits, so a test can tell a kept identity from a newly generated one.
  db.exec("INSERT INTO meta (id, database_id) VALUES (1, 'previous-database')");
}

TEST_F(StorageSchema, FileOfThePreviousVersionGetsTheCellColumnsOnceAndKeepsEverything) {
  write_previous_version_file(file);
  {
    Storage storage(file);
    EXPECT_EQ(storage.database_id(), "previous-database");
    const auto kept = storage.get_run(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sync_id, "previous-1");
    EXPECT_EQ(kept->capacity_ah, 2.5);
    // Rows from before these columns take what ALTER TABLE gives them: '' for the text columns and
    // NULL, read as nullopt, for the measurements.
    EXPECT_EQ(kept->cell, "");
    EXPECT_EQ(kept->ir_mohm, std::nullopt);
    EXPECT_EQ(kept->grade, "");
    EXPECT_EQ(kept->expected_ah, std::nullopt);
    EXPECT_EQ(storage.recent_runs().size(), 3u);
  }
  SQLite::Database db(file);
  EXPECT_TRUE(index_of(db, "runs", "runs_cell").partial);
  expect_migrated_once(db, file);
}

// A file as the cell lab's version left it: every column but the lab database's mark.
void write_cell_lab_version_file(const std::filesystem::path& file) {
  write_previous_version_file(file);
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  // The index step stays last, after the columns have been added.
  for (const char* step : {storage_sql::ADD_CELL, storage_sql::ADD_IR, storage_sql::ADD_IR_END, storage_sql::ADD_GRADE,
                           storage_sql::ADD_EXPECTED, storage_sql::CREATE_RUNS_CELL})
    db.exec(step);
  // Only runs 1 and 2 are done, so run 3 keeps an empty cell, an empty grade and no resistance.
  db.exec("UPDATE runs SET cell = 'Ячейка-' || id, grade = 'A', ir_mohm = 41.5 WHERE outcome = 'done'");
}

TEST_F(StorageSchema, FileOfTheCellLabVersionGetsTheLabMarkOnceAndKeepsEveryRunInTheLabQueue) {
  write_cell_lab_version_file(file);
  {
    Storage storage(file);
    EXPECT_EQ(storage.recent_runs().size(), 3u);
    const auto kept = storage.get_run(2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->cell, "Ячейка-2");
    EXPECT_EQ(kept->ir_mohm, 41.5);
    EXPECT_EQ(kept->synced_at, "2023-01-02T13:01:00");
    EXPECT_EQ(kept->lab_synced_at, std::nullopt);
    EXPECT_FALSE(kept->simulated());  // every run before the time scale was kept ran on a real load's time
    // Already in the worksheet, not yet in the lab database.
    EXPECT_TRUE(storage.pending_sync(10, Destination::SHEET).empty());
    // Runs 1 and 2 are finished and carry no lab mark, hence 2. Run 3, still running and without a
    // cell, is not counted. The sheet queue above is empty because the same two runs already have
    // synced_at.
    EXPECT_EQ(storage.pending_sync(10, Destination::LAB).size(), 2u);
  }
  SQLite::Database db(file);
  EXPECT_TRUE(index_of(db, "runs", "runs_lab_unsynced").partial);
  expect_migrated_once(db, file);
}

TEST_F(StorageSchema, ReopeningChangesNothing) {
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old file" : "new file");
    // A folder for each pass, since the fixture's own is shared by both and the second pass needs
    // a file that does not exist yet.
    testing::TempDir folder;
    const auto path = folder / "stand.db";
    if (old) write_old_file(path);
    // This first opening migrates or creates the file; what it leaves is the baseline that the
    // second opening must not change.
    Storage{path}.close();
    std::map<std::int64_t, std::string> first_ids;
    std::string first_schema;
    {
      SQLite::Database db(path);
      first_ids = sync_ids(db);
      first_schema = schema_text(db);
    }
    Storage{path}.close();
    SQLite::Database db(path);
    // The old file has three identities to keep, while the new one has no runs and compares two
    // empty maps; there the schema check carries the weight.
    EXPECT_EQ(sync_ids(db), first_ids);
    EXPECT_EQ(schema_text(db), first_schema);
  }
}

TEST_F(StorageSchema, RefusesAFileThatIsNotADatabase) {
  { std::ofstream(file) << "це не база даних, а звичайний текст, якого достатньо для заголовка файлу"; }
  // SQLite checks the header at the first read and not on opening, so the constructor itself has
  // to read the file for the error to appear here. The lambda lets the matcher catch it and check
  // both code and text.
  EXPECT_THAT([&] { Storage{file}; }, ::testing::Throws<StorageError>(::testing::AllOf(
                                          ::testing::Property(&StorageError::code, SQLITE_NOTADB),
                                          ::testing::Property(&StorageError::what, HasSubstr("not a database")))));
}

}  // namespace
}  // namespace stand
