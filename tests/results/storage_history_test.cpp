// The reads of the history window on a real file: the filtered list of runs and a run's samples.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "helpers/run_ids.h"
#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"
#include "stand/results/storage.h"
#include "stand/results/storage_sql.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ids_of;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::year_month_day day(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

class StorageHistory : public ::testing::Test {
 protected:
  // Runs 1..6, in this order; the serials hold LIKE's own wildcards and the escape character.
  // Cell CELL-0001 was run twice (1 and 6); run 5, still going, holds CELL-0003.
  void SetUp() override {
    // Ids follow the order of insertion, and the tests name runs by them, so a run put in between
    // would shift the expected lists. The times sit on the edges of May: runs 1 and 2 are a second
    // apart across its start, runs 4 and 5 across its end.
    add("SN_1", 1, "2024-04-30T23:59:59", Outcome::DONE, "CELL-0001");
    add("SNX1", 2, "2024-05-01T00:00:00", Outcome::STOPPED);
    add("50%A", 1, "2024-05-15T12:00:00", Outcome::FAILED, "CELL-0002");
    add("500A", 3, "2024-05-31T23:59:59", Outcome::DONE, "cell-0001");
    add("ab\\c", 2, "2024-06-01T00:00:00", std::nullopt, "CELL-0003");
    add("sn-77", 1, "2024-06-02T08:00:00", Outcome::DONE, "CELL-0001");
  }

  void add(const std::string& serial, int position, const std::string& started_at, std::optional<Outcome> outcome,
           const std::string& cell = "") {
    const auto id =
        *storage.start_run(stand::Run{.serial = serial, .position = position, .started_at = started_at, .cell = cell})
             .id;
    // Without an outcome the run is never finished and stays running.
    if (outcome) storage.finish_run(id, RunResult{.capacity_ah = 1.0, .outcome = *outcome});
  }

  testing::TempDir dir;
  std::filesystem::path file = dir / "stand.db";
  Storage storage{file};
};

TEST_F(StorageHistory, FindsRunsNewestFirstThroughEveryFilter) {
  struct Case {
    const char* name;
    RunFilter filter;
    std::vector<std::int64_t> ids;
  };
  // Conditions add up, and a part may stand anywhere in the text. Taken as wildcards, the
  // underscore would find all six runs and 0% would also find 500A. Run 4 starts in the last
  // second of 31 May and belongs to that day; run 5, one second later, does not.
  const std::vector<Case> cases = {
      {"everything", {}, {6, 5, 4, 3, 2, 1}},
      {"limit keeps the newest", {.limit = 2}, {6, 5}},
      {"serial part, any case", {.serial_part = "sn"}, {6, 2, 1}},
      {"underscore is literal", {.serial_part = "_"}, {1}},
      {"percent is literal", {.serial_part = "0%"}, {3}},
      {"backslash is literal", {.serial_part = "b\\c"}, {5}},
      {"position", {.position = 1}, {6, 3, 1}},
      {"outcome", {.outcome = Outcome::DONE}, {6, 4, 1}},
      {"running", {.outcome = Outcome::RUNNING}, {5}},
      {"from a day on, that day included", {.started_from = day(2024, 5, 1)}, {6, 5, 4, 3, 2}},
      {"up to a day, its last second included", {.started_to = day(2024, 5, 31)}, {4, 3, 2, 1}},
      {"one month", {.started_from = day(2024, 5, 1), .started_to = day(2024, 5, 31)}, {4, 3, 2}},
      {"all at once", {.serial_part = "0", .position = 3, .outcome = Outcome::DONE}, {4}},
      {"part of a cell, any case", {.cell_part = "0001"}, {6, 4, 1}},
      {"a cell's whole id", {.cell_part = "CELL-0002"}, {3}},
      {"cell and serial", {.serial_part = "sn", .cell_part = "cell-0001"}, {6, 1}},
      {"nothing matches", {.serial_part = "нема"}, {}},
      {"empty range", {.started_from = day(2024, 6, 3), .started_to = day(2024, 6, 2)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(storage.find_runs(c.filter)), c.ids) << c.name;
}

// Unicode's case folding, as an operator types a part of a Cyrillic id in whatever case.
TEST_F(StorageHistory, FiltersFoldTheCaseOfEveryAlphabet) {
  add("ЛН-Ґ1", 1, "2024-06-03T08:00:00", Outcome::DONE, "Елемент-Ї1");   // 7
  add("лн-ґ2", 1, "2024-06-03T09:00:00", Outcome::DONE, "ЕЛЕМЕНТ-Ї2");   // 8
  add("Straße", 1, "2024-06-03T10:00:00", Outcome::DONE, "елемент-ї3");  // 9
  struct Case {
    const char* name;
    RunFilter filter;
    std::vector<std::int64_t> ids;
  };
  // SQLite's own LIKE folds only ASCII letters, so these cases need real case folding. It turns ß
  // into ss, which is how STRASSE finds Straße, but it keeps different letters apart: і does not
  // find ї.
  const std::vector<Case> cases = {
      {"Cyrillic typed in lower case", {.cell_part = "елемент"}, {9, 8, 7}},
      {"Cyrillic typed in upper case", {.cell_part = "ЕЛЕМЕНТ-Ї"}, {9, 8, 7}},
      {"Cyrillic typed in mixed case", {.cell_part = "еЛеМеНт-ї2"}, {8}},
      {"a Ukrainian letter of its own", {.serial_part = "Ґ"}, {8, 7}},
      {"a letter that folds into two", {.serial_part = "STRASSE"}, {9}},
      {"a different letter", {.cell_part = "елемент-і"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(storage.find_runs(c.filter)), c.ids) << c.name;
}

// The hint a scan brings up: the cell's newest finished run, its id matched exactly.
TEST_F(StorageHistory, LatestFinishedRunOfACell) {
  // Unlike the filter, this lookup heeds case, so CELL-0001 and cell-0001 are two cells. A failed
  // run counts as finished, a running one does not. CELL-000 is only the start of an id, and the
  // empty id must not bring up run 2, which was stored without a cell.
  const struct {
    const char* cell;
    std::optional<std::int64_t> id;
  } rows[] = {{"CELL-0001", 6},           {"cell-0001", 4},  {"CELL-0002", 3}, {"CELL-0003", std::nullopt},
              {"CELL-000", std::nullopt}, {"", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cell);
    const std::optional<stand::Run> latest = storage.latest_run_of_cell(row.cell);
    EXPECT_EQ(latest ? latest->id : std::optional<std::int64_t>(), row.id);
  }
}

// The hint's two runs: a stopped or failed run after the last discharge to the cutoff is the newest
// run, never the cell's result.
TEST_F(StorageHistory, ACellsNewestRunAndItsNewestDischargeToTheCutoff) {
  // Newer than run 6 but stopped, so for CELL-0001 the two answers part: 7 is the latest run and 6
  // the latest one done.
  add("sn-78", 2, "2024-06-03T08:00:00", Outcome::STOPPED, "CELL-0001");  // run 7
  const struct {
    const char* cell;
    std::optional<std::int64_t> latest;
    std::optional<std::int64_t> latest_done;
  } rows[] = {{"CELL-0001", 7, 6},
              {"cell-0001", 4, 4},
              {"CELL-0002", 3, std::nullopt},
              {"CELL-0003", std::nullopt, std::nullopt},  // still running
              {"", std::nullopt, std::nullopt}};
  // Folds a missing run and a run's optional id into one optional, so a single comparison covers
  // both.
  const auto id_of = [](const std::optional<stand::Run>& run) { return run ? run->id : std::nullopt; };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cell);
    const CellRuns runs = storage.runs_of_cell(row.cell);
    EXPECT_EQ(id_of(runs.latest), row.latest);
    EXPECT_EQ(id_of(runs.latest_done), row.latest_done);
  }
}

TEST_F(StorageHistory, FoundRunsCarryEveryField) {
  const auto runs = storage.find_runs({.serial_part = "50%"});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].serial, "50%A");
  EXPECT_EQ(runs[0].outcome, Outcome::FAILED);
  EXPECT_EQ(runs[0].capacity_ah, 1.0);
  EXPECT_TRUE(runs[0].finished_at);
}

TEST_F(StorageHistory, SamplesComeInTheOrderTakenAndOnlyOfTheirRun) {
  for (int i = 0; i < 5; ++i) storage.add_sample(3, Sample{.volts = 4.0 - 0.1 * i, .amps = 1.0, .ah = 0.1 * i});
  // A voltage that run 3 never has; if it came back with run 3's samples, the count of five would
  // fail.
  storage.add_sample(4, Sample{.volts = 9.0});

  const auto samples = storage.samples_of(3);
  ASSERT_EQ(samples.size(), 5u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_DOUBLE_EQ(samples[i].values.volts, 4.0 - 0.1 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(samples[i].values.ah, 0.1 * static_cast<double>(i));
    // The times come from the real clock here, so only their form can be checked.
    EXPECT_NO_THROW(wall_clock::parse_local_iso(samples[i].at)) << samples[i].at;
  }
  EXPECT_THAT(storage.samples_of(1), IsEmpty());    // a run without samples
  EXPECT_THAT(storage.samples_of(999), IsEmpty());  // no such run
}

// In Kyiv the night of 25 October 2026 has the hour 03:00-03:59 twice: summer time (+03:00) ends at 04:00.
TEST(StorageClockChange, SamplesKeepTheOrderTakenAndTheOffsetOfEach) {
  using namespace std::chrono;
  const testing::ScopedTimeZone kyiv("Europe/Kyiv");
  const testing::TempDir dir;
  // 23:50 UTC on the 24th is 02:50 in Kyiv at +03:00. The clocks go back at 01:00 UTC, which is
  // step 7 of the loop below.
  const wall_clock::Time first = sys_days(2026y / October / 24d) + 23h + 50min;  // 02:50 summer time
  // The storage reads this variable through the lambda's reference, so moving it moves the
  // storage's clock. It is declared before the storage and so outlives it.
  wall_clock::Time now = first;
  Storage storage(dir / "stand.db", Storage::Access::READ_WRITE, [&] { return now; });
  const auto id = *storage.start_run({.serial = "SIM-1"}).id;
  for (int step = 0; step < 12; ++step) {  // every 10 minutes, through both passes of 03:xx
    now = first + minutes(10 * step);
    // The charge doubles as a sequence number, which shows the order without relying on the times.
    storage.add_sample(id, {.ah = step / 10.0});
  }
  storage.finish_run(id, {});

  const auto samples = storage.samples_of(id);
  ASSERT_EQ(samples.size(), 12u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_DOUBLE_EQ(samples[i].values.ah, static_cast<double>(i) / 10.0);
    // The local text alone cannot tell the two passes apart; the instant needs the offset stored
    // with it.
    EXPECT_EQ(samples[i].instant(), first + minutes(10 * i)) << samples[i].at;
  }
  EXPECT_EQ(samples[2].at, "2026-10-25T03:10:00");
  EXPECT_EQ(samples[2].utc_offset, hours(3));
  // Step 8 is 01:10 UTC, again 03:10 local time but now at +02:00. Step 2 was 00:10 UTC with the
  // same text, so sorting by text could not separate the two.
  EXPECT_EQ(samples[8].at, "2026-10-25T03:10:00");
  EXPECT_EQ(samples[8].utc_offset, hours(2));
  const stand::Run run = *storage.get_run(id);
  EXPECT_EQ(run.started_utc_offset, hours(3));
  EXPECT_EQ(run.finished_utc_offset, hours(2));
  // From 02:50 to 03:40 the clock face shows 50 minutes; the hour lost between the offsets makes
  // it 110.
  EXPECT_EQ(run.duration(), minutes(110));
}

// A run stored before the offsets were: its samples still come in the order taken.
TEST(StorageClockChange, OlderSamplesWithoutOffsetsComeInTheOrderTaken) {
  const testing::TempDir dir;
  const auto file = dir / "stand.db";
  // The unnamed storage creates the tables and is gone at the end of this statement, before the
  // file is opened directly below.
  const auto id = *Storage(file).start_run({.serial = "SIM-1"}).id;
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // The texts run backwards after the first row, as they do across a clock change. Sorting by
    // time would put 03:50 last. The insert names no offset, which leaves it NULL as in an older
    // row.
    for (const char* at : {"2025-10-26T03:50:00", "2025-10-26T03:00:00", "2025-10-26T03:10:00"}) {
      SQLite::Statement insert(db, "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (?, ?, 4, 1, 0, 0)");
      insert.bind(1, id);
      insert.bind(2, at);
      insert.exec();
    }
  }
  const auto samples = Storage(file).samples_of(id);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].at, "2025-10-26T03:50:00");
  EXPECT_EQ(samples[1].at, "2025-10-26T03:00:00");
  EXPECT_EQ(samples[2].at, "2025-10-26T03:10:00");
  // The missing offset is reported as missing, not filled in from the current zone.
  EXPECT_EQ(samples[0].utc_offset, std::nullopt);
}

// The plan of each read, from SQLite itself: an index or the primary key, never a sort of its own.
std::string plan_of(const std::filesystem::path& file, const char* query) {
  // A connection of its own to the file the fixture's storage has set up, so the planner sees the
  // real tables and indexes.
  SQLite::Database db(file);
  // The storage's own function must exist for the query to be planned; what it returns does not matter.
  db.createFunction("casefold", 1, true, nullptr, [](sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_result_value(context, arguments[0]);
  });
  // The query is only explained, not run, so its parameters can stay unbound.
  SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + query);
  std::string details;
  while (plan.executeStep()) details += plan.getColumn("detail").getString() + "\n";
  return details;
}

TEST_F(StorageHistory, ReadsNeedNoSortOfTheirOwn) {
  const std::string runs = plan_of(file, storage_sql::FIND_RUNS);
  // These are SQLite's own words. A scan of runs is accepted, since walking the table by its key
  // already gives the order; TEMP B-TREE is how SQLite reports a separate sort.
  EXPECT_THAT(runs, HasSubstr("SCAN runs"));
  EXPECT_THAT(runs, Not(HasSubstr("TEMP B-TREE")));
  const std::string samples = plan_of(file, storage_sql::SAMPLES_OF);
  // The index finds the run and also yields its samples in order. Renaming it, or ordering the
  // query by something it does not cover, breaks this check.
  EXPECT_THAT(samples, HasSubstr("USING INDEX samples_run_order (run_id=?)"));
  EXPECT_THAT(samples, Not(HasSubstr("TEMP B-TREE")));
}

TEST_F(StorageHistory, ClosedStorageRefusesTheReads) {
  // A closed storage must throw; an empty list would look like a stand without history.
  storage.close();
  EXPECT_THROW(storage.find_runs({}), StorageError);
  EXPECT_THROW(storage.samples_of(1), StorageError);
}

}  // namespace
}  // namespace stand
