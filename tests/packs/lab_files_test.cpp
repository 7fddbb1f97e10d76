// The built `lab` run as a process on database files as the lab has them: files of every earlier
// schema, in folders it may not write, files that are no results database, a database in use, runs
// across a clock change; and outputs that would land on the database it reads.

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "helpers/file_text.h"
#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"
#include "stand/packs/bdf.h"
#include "stand/results/storage.h"
#include "stand/results/storage_sql.h"

namespace stand::packs {
namespace {

using namespace std::chrono_literals;
using ::stand::testing::file_text;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto DEADLINE = 60s;  // far beyond any run below; only a hung tool reaches it

// What a folder holds, by name.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class LabFiles : public ::testing::Test {
 protected:
  ::stand::testing::ChildRun lab(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    return ::stand::testing::run_child(LAB_PROGRAM, std::move(args), env, folder.path(), DEADLINE);
  }

  // Three cells, each tested once with two samples, into `file` through the program's own storage.
  static void fill(const std::filesystem::path& file) {
    Storage storage(file);
    for (const char* cell : {"C-1", "C-2", "C-3"}) {
      const auto id = *storage.start_run({.serial = "SIM-0001", .stand = "1", .cell = cell}).id;
      storage.add_sample(id, {.volts = 4.0, .amps = 1.0, .ah = 1.0, .wh = 3.9});
      storage.add_sample(id, {.volts = 3.0, .amps = 1.0, .ah = 2.0, .wh = 7.5});
      storage.finish_run(id, {.capacity_ah = 2.0, .energy_wh = 7.5, .last_volts = 3.0, .ir_mohm = 30.0});
    }
  }

  ::stand::testing::TempDir folder;
};

TEST_F(LabFiles, NoOutputReplacesTheDatabaseItReads) {
  std::filesystem::create_directories(folder / "x");
  const auto database = folder / "x" / "stand.db";
  fill(database);
  std::filesystem::create_symlink("x/stand.db", folder / "link.csv");
  std::filesystem::create_hard_link(database, folder / "hard.csv");
  // Folders for the battery-data files where a run's own file name leads to the database.
  const stand::Run first = *Storage(database, Storage::Access::READ_ONLY).get_run(1);
  for (const auto suffix : {bdf::DATA_SUFFIX, bdf::METADATA_SUFFIX}) {
    const auto trap = folder / ("trap" + std::string(suffix));
    std::filesystem::create_directories(trap);
    std::filesystem::create_symlink(database, trap / (bdf::base_name(first) + std::string(suffix)));
  }
  const std::vector<std::string> pack = {"pack", "--db", "x/stand.db", "--series", "1", "--parallel", "1", "--out"};
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"the same path", {"x/stand.db"}},
      {"another spelling", {"x/../x/./stand.db"}},
      {"an absolute path", {(folder / "x" / "stand.db").string()}},
      {"a link to it", {"link.csv"}},
      {"a second hard link", {"hard.csv"}},
      {"its write-ahead log", {"x/stand.db-wal"}},
      {"battery-data file through a link", {}},
      {"metadata through a link", {}},
  };
  const std::string before = file_text(database);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = pack;
    args.insert(args.end(), row.args.begin(), row.args.end());
    if (row.args.empty()) {
      const bool data = std::string_view(row.name).starts_with("battery");
      args = {"bdf",
              "--db",
              "x/stand.db",
              "--run",
              "1",
              "--out",
              "trap" + std::string(data ? bdf::DATA_SUFFIX : bdf::METADATA_SUFFIX)};
    }
    const auto result = lab(args);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("це база результатів"));
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_EQ(file_text(database), before);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x" / "stand.db-wal"));
  EXPECT_EQ(Storage(database, Storage::Access::READ_ONLY).find_runs({}).size(), 3u);
}

// The system's reason for a failed write comes in the operator's language, as the window gives it.
TEST_F(LabFiles, AFailedWriteGivesTheSystemsReasonInTheUsersLanguage) {
  fill(folder / "stand.db");
  std::filesystem::create_directory(folder / "outdir");
  const struct {
    const char* lang;
    const char* reason;
  } rows[] = {{"uk_UA.UTF-8", "Є каталогом"}, {"C.UTF-8", "Is a directory"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lang);
    const auto result = lab({"pack", "--db", "stand.db", "--series", "1", "--parallel", "1", "--out", "outdir"},
                            {{"LANG", row.lang}, {"LC_ALL", row.lang}});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(std::string("Не вдалося записати outdir: ") + row.reason));
  }
}

// A file as each earlier program left it: the first schema, then one added column after another,
// in the order the migration adds them.
void make_earlier_file(const std::filesystem::path& file, std::size_t added_columns) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec(storage_sql::CREATE_RUNS);
  db.exec(storage_sql::CREATE_SAMPLES);
  for (std::size_t i = 0; i < added_columns; ++i) db.exec(storage_sql::ADDED_COLUMNS[i].add);
  db.exec(
      "INSERT INTO runs (serial, started_at, finished_at, capacity_ah, energy_wh, last_volts, outcome) "
      "VALUES ('SIM-0001', '2025-03-01T10:00:00', '2025-03-01T12:00:00', 2.0, 7.5, 3.0, 'done')");
  db.exec(
      "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (1, '2025-03-01T10:00:30', 4.1, 1.0, 0.01, 0.04)");
  db.exec(
      "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (1, '2025-03-01T11:59:30', 3.0, 1.0, 2.0, 7.5)");
}

TEST_F(LabFiles, ReadsEveryEarlierSchemaAndLeavesNothingBeside) {
  const std::size_t all = std::size(storage_sql::ADDED_COLUMNS);
  for (std::size_t added = 0; added <= all; ++added) {
    const std::string last = added == 0 ? "none" : storage_sql::ADDED_COLUMNS[added - 1].name;
    SCOPED_TRACE("added up to " + last);
    ::stand::testing::TempDir place;
    make_earlier_file(place / "stand.db", added);
    std::filesystem::create_directory(place / "out");
    const std::string before = file_text(place / "stand.db");

    const auto files =
        lab({"bdf", "--db", (place / "stand.db").string(), "--run", "1", "--out", (place / "out").string()});
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(names_in(place / "out").size(), 2u);
    const auto pack = lab({"pack", "--db", (place / "stand.db").string(), "--series", "1", "--parallel", "1"});
    // Without cell ids there is nothing to match, which is said in words of the tool's own.
    EXPECT_THAT(pack.err, Not(HasSubstr("column"))) << pack.err;

    EXPECT_EQ(file_text(place / "stand.db"), before);
    EXPECT_EQ(names_in(place.path()), (std::set<std::string>{"stand.db", "out"}));
  }
}

// As the lab keeps finished files on a share it may only read. A root test process would write
// there all the same, so the tool then runs as nobody.
TEST_F(LabFiles, ReadsADatabaseInAFolderItCannotWrite) {
  const auto shelf = folder / "shelf";
  std::filesystem::create_directory(shelf);
  fill(shelf / "stand.db");
  ASSERT_EQ(names_in(shelf), std::set<std::string>{"stand.db"});
  const std::string before = file_text(shelf / "stand.db");
  using std::filesystem::perms;
  std::filesystem::permissions(shelf / "stand.db", perms::owner_read | perms::group_read | perms::others_read);
  std::filesystem::permissions(shelf, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                          perms::others_read | perms::others_exec);

  std::vector<std::string> args = {"pack", "--db", (shelf / "stand.db").string(), "--series", "3", "--parallel", "1"};
  ::stand::testing::ChildRun result;
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", LAB_PROGRAM});
    result = ::stand::testing::run_child("/usr/bin/setpriv", args, {}, "/", DEADLINE);
  } else {
    result = lab(args);
  }
  std::filesystem::permissions(shelf, perms::owner_all);  // so that the folder can be removed again
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("C-3"));
  EXPECT_EQ(names_in(shelf), std::set<std::string>{"stand.db"});
  EXPECT_EQ(file_text(shelf / "stand.db"), before);
}

TEST_F(LabFiles, FilesItCannotReadAreRefusedInItsOwnWords) {
  std::ofstream(folder / "notes.db") << "not a database at all, but long enough to fill a header of one hundred bytes "
                                        "as SQLite would read it first";
  { SQLite::Database(folder / "other.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x)"); }
  fill(folder / "busy.db");
  const struct {
    const char* file;
    const char* words;
    std::string before;
  } rows[] = {
      {"notes.db", "файл не є базою результатів", file_text(folder / "notes.db")},
      {"other.db", "файл не є базою результатів", file_text(folder / "other.db")},
      {"busy.db", "базу зайнято іншою програмою", file_text(folder / "busy.db")},
  };
  // Another program writing with the file to itself, as a stand that keeps its lock would. Read
  // no more from the file until the tool has run: closing any descriptor of it in this process
  // would drop the lock.
  SQLite::Database holder(folder / "busy.db", SQLite::OPEN_READWRITE);
  holder.exec("PRAGMA locking_mode = EXCLUSIVE");
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("UPDATE runs SET note = 'x'");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto result = lab({"pack", "--db", row.file, "--series", "1", "--parallel", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(row.words));
    EXPECT_THAT(result.err, HasSubstr(row.file));
    for (const char* english : {"database", "file is not", "locked", "unable"})
      EXPECT_THAT(result.err, Not(HasSubstr(english)));
    EXPECT_EQ(file_text(folder / row.file), row.before);
  }
}

// The lines of a battery-data file after its header, split at the commas.
std::vector<std::vector<std::string>> data_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string field; std::getline(cells, field, ',');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// One sample a minute for four hours from 01:30 in Kyiv on the night its clocks go back from 04:00
// to 03:00, so that the times 03:00-03:59 come twice; exported on a machine in Kyiv and on one in UTC.
TEST_F(LabFiles, ARunAcrossTheAutumnClockChangeKeepsItsOrderAndItsInstants) {
  using namespace std::chrono;
  const wall_clock::Time start = sys_days(2026y / October / 24d) + 22h + 30min;  // 01:30 summer time
  constexpr int MINUTES = 240;
  {
    const ::stand::testing::ScopedTimeZone kyiv("Europe/Kyiv");
    wall_clock::Time now = start;
    Storage storage(folder / "stand.db", Storage::Access::READ_WRITE, [&] { return now; });
    const auto id = *storage.start_run({.serial = "SIM-0001", .stand = "1", .cell = "C-1"}).id;
    for (int minute = 1; minute <= MINUTES; ++minute) {
      now = start + minutes(minute);
      storage.add_sample(id, {.volts = 4.0 - 0.004 * minute, .amps = 1.0, .ah = minute / 60.0, .wh = minute / 16.0});
    }
    storage.finish_run(id, {.capacity_ah = 4.0, .energy_wh = 15.0, .last_volts = 3.04});
  }
  const auto start_unix = duration_cast<seconds>(start.time_since_epoch()).count();

  std::vector<std::string> exported;
  for (const std::string zone : {"Europe/Kyiv", "UTC"}) {
    SCOPED_TRACE(zone);
    std::filesystem::create_directory(folder / zone.substr(0, 3));
    const auto result = lab({"bdf", "--db", "stand.db", "--run", "1", "--out", zone.substr(0, 3)}, {{"TZ", zone}});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string base = folder / zone.substr(0, 3) / "1__C-1__20261025_1";
    exported.push_back(file_text(base + ".bdf.csv"));
    const auto rows = data_rows(exported.back());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(MINUTES));
    for (int i = 0; i < MINUTES; ++i) {
      const int minute = i + 1;
      EXPECT_EQ(rows[i][0], std::to_string(60 * minute)) << "Test Time of sample " << minute;
      EXPECT_EQ(rows[i][1], std::to_string(start_unix + 60 * minute)) << "Unix Time of sample " << minute;
      EXPECT_EQ(rows[i][4], fmt::format("{:.4f}", minute / 60.0)) << "capacity of sample " << minute;
    }
    const std::string metadata = file_text(base + ".metadata.json");
    EXPECT_THAT(metadata, HasSubstr("\"started_at\": \"2026-10-25T01:30:00+03:00\""));
    EXPECT_THAT(metadata, HasSubstr("\"finished_at\": \"2026-10-25T04:30:00+02:00\""));
  }
  EXPECT_EQ(exported[0], exported[1]);
}

// A scanner that typed a byte which is no UTF-8 into the cell's id: the file's name and the
// metadata that names it agree.
TEST_F(LabFiles, ACellIdThatIsNotUtf8NamesItsFileAsItsMetadataDoes) {
  {
    Storage storage(folder / "stand.db");
    const auto id = *storage.start_run({.serial = "SIM-0001", .stand = "1", .cell = "C-\xff-1"}).id;
    storage.add_sample(id, {.volts = 3.5, .amps = 1.0, .ah = 1.0, .wh = 3.6});
    storage.finish_run(id, {.capacity_ah = 1.0, .energy_wh = 3.6, .last_volts = 3.0});
  }
  std::filesystem::create_directory(folder / "out");
  const auto result = lab({"bdf", "--db", "stand.db", "--run", "1", "--out", "out"});
  ASSERT_EQ(result.status, 0) << result.err;

  const std::string cell = "C-\xEF\xBF\xBD-1";  // U+FFFD in place of the byte
  std::string data_name;
  std::string metadata_name;
  for (const auto& name : names_in(folder / "out")) (name.ends_with(".bdf.csv") ? data_name : metadata_name) = name;
  EXPECT_THAT(data_name, HasSubstr(cell));
  const auto metadata = nlohmann::json::parse(file_text(folder / "out" / metadata_name));
  EXPECT_EQ(metadata["cell_id"], cell);
  EXPECT_EQ(metadata["data_file"], data_name);
  EXPECT_THAT(result.out, HasSubstr(data_name));
}

}  // namespace
}  // namespace stand::packs
