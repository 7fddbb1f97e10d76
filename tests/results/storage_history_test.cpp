// The reads of the history window on a real file: the filtered list of runs and a run's samples.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/run_ids.h"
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

// The hint a scan brings up: the cell's newest finished run, its id matched exactly.
TEST_F(StorageHistory, LatestFinishedRunOfACell) {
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
  storage.add_sample(4, Sample{.volts = 9.0});

  const auto samples = storage.samples_of(3);
  ASSERT_EQ(samples.size(), 5u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_DOUBLE_EQ(samples[i].values.volts, 4.0 - 0.1 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(samples[i].values.ah, 0.1 * static_cast<double>(i));
    EXPECT_NO_THROW(wall_clock::parse_local_iso(samples[i].at)) << samples[i].at;
  }
  EXPECT_THAT(storage.samples_of(1), IsEmpty());    // a run without samples
  EXPECT_THAT(storage.samples_of(999), IsEmpty());  // no such run
}

// The plan of each read, from SQLite itself: an index or the primary key, never a sort of its own.
std::string plan_of(const std::filesystem::path& file, const char* query) {
  SQLite::Database db(file);
  SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + query);
  std::string details;
  while (plan.executeStep()) details += plan.getColumn("detail").getString() + "\n";
  return details;
}

TEST_F(StorageHistory, ReadsNeedNoSortOfTheirOwn) {
  const std::string runs = plan_of(file, storage_sql::FIND_RUNS);
  EXPECT_THAT(runs, HasSubstr("SCAN runs"));
  EXPECT_THAT(runs, Not(HasSubstr("TEMP B-TREE")));
  const std::string samples = plan_of(file, storage_sql::SAMPLES_OF);
  EXPECT_THAT(samples, HasSubstr("USING INDEX samples_run (run_id=?)"));
  EXPECT_THAT(samples, Not(HasSubstr("TEMP B-TREE")));
}

TEST_F(StorageHistory, ClosedStorageRefusesTheReads) {
  storage.close();
  EXPECT_THROW(storage.find_runs({}), StorageError);
  EXPECT_THROW(storage.samples_of(1), StorageError);
}

}  // namespace
}  // namespace stand
