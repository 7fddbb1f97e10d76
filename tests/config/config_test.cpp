/*
 * Checks how the stand's configuration moves between a JSON file and a Config object, and what is
 * refused on the way. Most tests put text into a file in a temporary folder, load it, and compare
 * the fields, the error message or the bytes written back by a save. Load fills in defaults and
 * remembers the path, which a later save without arguments and resolve_file then use. Grading,
 * calibration and the lab database are optional entries with tests of their own for values, limits
 * and round trips. The last tests cover failing saves, stale temporary files, and finding or
 * binding positions by number and serial.
 */
#include "stand/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "helpers/file_text.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"

namespace stand {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// Pins the exact layout: key order, two-space indent, reals with a decimal part, Cyrillic as plain
// UTF-8 and no newline after the last brace. Optional entries such as "grades" or "calibration"
// are absent, so a change that starts writing them by default fails the byte comparison.
constexpr const char* DEFAULT_TEXT = R"({
  "stand": "1",
  "operator": "",
  "poll_seconds": 1.0,
  "credentials_file": "google.json",
  "spreadsheet": "",
  "worksheet": "Результати",
  "database": "stand.db",
  "positions": [
    {
      "number": 1,
      "serial": "",
      "current": 1.0,
      "cutoff": 2.8,
      "expected_ah": 3.0
    },
    {
      "number": 2,
      "serial": "",
      "current": 1.0,
      "cutoff": 2.8,
      "expected_ah": 3.0
    }
  ]
})";

// Keeps the order of the list, so an ElementsAre on the result checks the order of positions as
// well as which ones exist. The pointers are dereferenced without a check, so the list must hold
// no null records.
std::vector<int> numbers_of(const Config& config) {
  std::vector<int> numbers;
  for (const auto& position : config.positions) numbers.push_back(position->number);
  return numbers;
}

// Runs a test in its own folder as the working directory, restoring the old one after.
class WorkingFolder {
 public:
  // The old path is taken in the initializer, before the body changes the folder; read afterwards,
  // it would be the new folder and nothing would be restored. The working directory belongs to the
  // whole process, so later tests depend on this restore.
  explicit WorkingFolder(const std::filesystem::path& folder) : _old(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(_old); }

 private:
  std::filesystem::path _old;
};

// GoogleTest builds a new fixture object for each test, so a test starts with its own folder and
// no configuration file unless it writes one or lets load create it.
class ConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and closed before a test calls load. Opening truncates, which lets one test write several
    // texts in turn, and binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  // Must stay declared before the file path below, whose initializer uses it; members are
  // initialized in order of declaration.
  testing::TempDir dir;
  std::filesystem::path file = dir / CONFIG_NAME;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaultsByteForByte) {
  // Has to exist before the load, since the message it is to catch is logged while the missing
  // file is being created.
  testing::LogCapture log;
  const Config config = Config::load(file);
  EXPECT_EQ(testing::file_text(file), DEFAULT_TEXT);
  // The text goes through a sibling named after the file plus ".tmp". Finding none here shows that
  // the sibling was moved or cleared away rather than left beside the result.
  EXPECT_FALSE(std::filesystem::exists(dir / "nalashtuvannya.json.tmp"));
  // ElementsAre with one element also demands that nothing else was logged.
  EXPECT_THAT(log.messages(), ElementsAre("INFO створено " + file.string()));
  EXPECT_EQ(config.path(), file);

  const Config again = Config::load(file);  // a second load reads the same values
  EXPECT_EQ(again.stand, "1");
  EXPECT_EQ(again.operator_, "");
  EXPECT_EQ(again.poll_seconds, 1.0);
  EXPECT_EQ(again.credentials_file, "google.json");
  EXPECT_EQ(again.spreadsheet, "");
  EXPECT_EQ(again.worksheet, "Результати");
  EXPECT_EQ(again.database, "stand.db");
  ASSERT_THAT(numbers_of(again), ElementsAre(1, 2));
  for (const auto& position : again.positions) {
    EXPECT_EQ(position->serial, "");
    EXPECT_EQ(position->current_a, 1.0);
    EXPECT_EQ(position->cutoff_v, 2.8);
    EXPECT_EQ(position->expected_ah, 3.0);
  }
  // Text produced from the loaded values equals the file, so loading and writing back an untouched
  // default file changes no byte.
  EXPECT_EQ(again.text(), DEFAULT_TEXT);
}

TEST_F(ConfigTest, RelativePathIsMadeAbsoluteAgainstTheWorkingFolder) {
  // Declared after the fixture's folder exists and destroyed before the fixture, so the process
  // has left the temporary folder by the time the folder object goes away.
  WorkingFolder here(dir.path());
  const Config config = Config::load();
  EXPECT_TRUE(config.path().is_absolute());
  EXPECT_EQ(config.path(), std::filesystem::current_path() / CONFIG_NAME);
  EXPECT_TRUE(std::filesystem::exists(dir / CONFIG_NAME));
}

TEST_F(ConfigTest, SaveWritesEveryValueAndReadsBackTheSame) {
  Config config;
  config.stand = "7";
  config.operator_ = "Ґандзя \"Тест\" \\ Ї";
  config.poll_seconds = 0.5;
  config.spreadsheet = "https://docs.google.com/spreadsheets/d/abc/edit";
  config.worksheet = "Аркуш 1";
  config.database = "/var/data/стенд.db";
  // The values are picked for their printed form: 2.0 must keep its ".0", 0.05 must not grow
  // digits, and 0.1 + 0.2 must print as 0.30000000000000004, since the shorter 0.3 would read back
  // as a different double. The numbers 3 and 1 are out of order on purpose, to show that saving
  // does not sort.
  config.positions = {std::make_shared<Position>(Position{3, "SN-3", 2.0, 2.75, 0.05}),
                      std::make_shared<Position>(Position{1, "", 0.1 + 0.2, 3.0, 12.0})};
  config.save(file);
  const std::string text = testing::file_text(file);
  EXPECT_THAT(text, HasSubstr("\n  \"operator\": \"Ґандзя \\\"Тест\\\" \\\\ Ї\",\n"));
  EXPECT_THAT(text, HasSubstr("\n      \"current\": 2.0,\n"));
  EXPECT_THAT(text, HasSubstr("\n      \"expected_ah\": 0.05\n"));
  EXPECT_THAT(text, HasSubstr("\n      \"current\": 0.30000000000000004,\n"));
  EXPECT_NE(text.back(), '\n');

  const Config back = Config::load(file);
  EXPECT_EQ(back.text(), text);
  EXPECT_EQ(back.operator_, config.operator_);
  EXPECT_EQ(back.database, "/var/data/стенд.db");
  ASSERT_THAT(numbers_of(back), ElementsAre(3, 1));  // the file's order is kept
  // Exact equality, with no tolerance: the printed digits have to restore the same double.
  EXPECT_EQ(back.positions[1]->current_a, 0.1 + 0.2);
}

TEST_F(ConfigTest, GradesAreReadInOrderAndWrittenBackOnlyWhenGiven) {
  // Covers a grade with both limits, one with capacity alone and one with resistance alone. B's
  // limit is the integer 2 and must arrive as 2.0; a limit left out becomes nullopt, not zero,
  // because a resistance limit of 0 would shut out real cells.
  write(R"({"grades": [{"name": "A", "min_ah": 2.8, "max_mohm": 40}, {"name": "B", "min_ah": 2},
                       {"name": "брак", "max_mohm": 1000}], "reject_grade": "на утилізацію"})");
  Config config = Config::load(file);
  const std::vector<Grade> expected = {{"A", 2.8, 40.0}, {"B", 2.0, std::nullopt}, {"брак", std::nullopt, 1000.0}};
  EXPECT_EQ(config.grading.grades, expected);
  EXPECT_EQ(config.grading.reject, "на утилізацію");
  // Without an argument the save goes to the path remembered by load, so the next load reads what
  // was just written.
  config.save();
  const Config back = Config::load(file);
  EXPECT_EQ(back.grading, config.grading);

  write("{}");
  const Config plain = Config::load(file);
  EXPECT_TRUE(plain.grading.grades.empty());
  // With no "reject_grade" key the box still has a name in memory, yet the text below must not
  // mention it: a default is not written into a file that did not give it.
  EXPECT_EQ(plain.grading.reject, "поза групами");
  EXPECT_THAT(plain.text(), AllOf(Not(HasSubstr("grades")), Not(HasSubstr("reject_grade"))));
}

TEST_F(ConfigTest, CalibrationIsReadByLoadAndPositionAndWrittenBackOnlyWhenGiven) {
  // Corrections are kept in two tables, loads by serial and wiring by position number. SN2 gives a
  // single gain and position 12 an explicit zero, to exercise partial and neutral entries.
  write(R"({"calibration": {"loads": {"SN1": {"volts_gain": 1.004, "volts_offset": -0.002, "amps_gain": 0.991,
                                               "date": "2026-12-18"}, "SN2": {"amps_gain": 1.01}},
                            "positions": {"1": {"wiring_mohm": 25.5, "date": "2026-12-17"}, "12": {"wiring_mohm": 0}}}})");
  Config config = Config::load(file);
  // Looks up the two halves separately and joins them: the gains of SN1 with the 25.5 mOhm of
  // position 1.
  const ChannelCalibration first = config.calibration.channel("SN1", 1);
  EXPECT_EQ(first.load, (LoadCalibration{1.004, -0.002, 0.991, "2026-12-18"}));
  EXPECT_EQ(first.wiring, (PositionWiring{25.5, "2026-12-17"}));
  // A load moved to another position keeps its gains; the position keeps its wiring.
  const ChannelCalibration moved = config.calibration.channel("SN2", 1);
  // Fields not named here keep their neutral values, so this also checks that SN2's missing volts
  // gain and offset do not turn into corrections and that nothing leaks over from SN1.
  EXPECT_EQ(moved.load, (LoadCalibration{.amps_gain = 1.01}));
  EXPECT_EQ(moved.wiring.wiring_mohm, 25.5);
  // An unknown serial and an unlisted position give a channel without corrections rather than an
  // error. The next line shows that a listed wiring of 0 counts as no correction too.
  EXPECT_TRUE(config.calibration.channel("SN3", 3).identity());
  EXPECT_TRUE(config.calibration.channel("SN3", 12).identity());

  config.save();
  EXPECT_EQ(Config::load(file).calibration, config.calibration);

  // A file that gives neither entry must not gain one on saving, although both have values in
  // memory that mean "not set".
  write("{}");
  EXPECT_THAT(Config::load(file).text(), AllOf(Not(HasSubstr("calibration")), Not(HasSubstr("min_start_volts"))));
}

TEST_F(ConfigTest, LeastStartingVoltageIsReadAndWrittenBack) {
  write(R"({"min_start_volts": 4.1})");
  Config config = Config::load(file);
  EXPECT_EQ(config.min_start_volts, 4.1);
  config.save();
  EXPECT_EQ(Config::load(file).min_start_volts, 4.1);
  // A configuration built in memory has no such limit set; the value comes from the file alone.
  EXPECT_FALSE(Config{}.min_start_volts);
}

TEST(ChannelCalibration, StoredTextSaysEveryCorrectionAndIsEmptyWithoutOne) {
  // With nothing to correct the text is an empty string, not a JSON object full of neutral gains,
  // so a reader can tell the two cases apart by emptiness.
  EXPECT_EQ(ChannelCalibration{}.stored_text(), "");
  // Load and wiring both carry a date. The stored object is flat, so the dates get separate keys
  // there, "load_date" and "wiring_date", unlike the nested "date" keys of the configuration file.
  const ChannelCalibration full{{1.004, -0.002, 0.991, "2026-12-18"}, {25.5, "2026-12-17"}};
  EXPECT_EQ(full.stored_text(),
            R"({"volts_gain": 1.004, "volts_offset": -0.002, "amps_gain": 0.991, "load_date": "2026-12-18", )"
            R"("wiring_mohm": 25.5, "wiring_date": "2026-12-17"})");
  // One correction is enough to have the gains written out, neutral ones included: 1.0, 0.0 and
  // 1.0 appear beside the 20.0 mOhm. The empty dates are left out.
  const ChannelCalibration wiring_only{.wiring = {20.0, ""}};
  EXPECT_EQ(wiring_only.stored_text(),
            R"({"volts_gain": 1.0, "volts_offset": 0.0, "amps_gain": 1.0, "wiring_mohm": 20.0})");
}

TEST_F(ConfigTest, NotFiniteGradeLimitsAreNotSavedAndTheKeyIsNamed) {
  Config config;
  // JSON has no way to write infinity. The first grade and B's capacity limit are valid, so the
  // error must point at the second entry, index 1, and at its resistance key.
  config.grading.grades = {{"A", 2.0, std::nullopt}, {"B", 1.0, std::numeric_limits<double>::infinity()}};
  EXPECT_THAT([&] { config.save(file); }, ThrowsMessage<std::invalid_argument>(HasSubstr("\"grades[1].max_mohm\"")));
  // The refusal comes before any file is created at the target path.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConfigTest, LabDatabaseIsReadWithItsDefaultsAndWrittenBackOnlyWhenGiven) {
  write(R"({"lab_database": {"host": "db.lab", "dbname": "results", "user": "stand7",
                             "password_file": "lab.pass", "sslrootcert": "lab-ca.crt"}})");
  Config config = Config::load(file);
  ASSERT_TRUE(config.lab_database);
  // Port, sslmode and schema are not set here, so the comparison uses the defaults of the struct
  // itself. The three checks after it pin what those defaults are; without them a changed default
  // would pass on both sides.
  const LabDatabase expected{.host = "db.lab",
                             .dbname = "results",
                             .user = "stand7",
                             .password_file = "lab.pass",
                             .sslrootcert = "lab-ca.crt"};
  EXPECT_EQ(*config.lab_database, expected);
  EXPECT_EQ(config.lab_database->port, 5432);
  EXPECT_EQ(config.lab_database->sslmode, "verify-full");
  EXPECT_EQ(config.lab_database->schema, "stand");
  EXPECT_TRUE(config.lab_database_error.empty());
  // Changed together with the host on the next line: "disable" for a host on another computer is
  // refused on load, so with "db.lab" left in place the entry would not come back.
  config.lab_database->sslmode = "disable";
  config.lab_database->host = "127.0.0.1";
  config.save();
  EXPECT_EQ(Config::load(file).lab_database, config.lab_database);

  write("{}");
  const Config plain = Config::load(file);
  EXPECT_FALSE(plain.lab_database);
  EXPECT_THAT(plain.text(), Not(HasSubstr("lab_database")));
}

// Which box a finished cell goes into: runs (capacity, resistance) against lists of grades.
TEST(Grading, ACellGoesIntoTheFirstGradeItMeetsOrTheRejectBox) {
  const std::optional<double> none;
  // Grades are tried in list order and the first whose limits are met wins. For 3.0 Ah and 40.1
  // mOhm, A fails on resistance (limit 40.0), then B passes with 3.0 >= 2.5 and 40.1 <= 60.0, so C
  // is not reached though it would fit.
  const Grading lab{{{"A", 2.8, 40.0}, {"B", 2.5, 60.0}, {"C", 2.0, none}}, "поза групами"};
  // No capacity limits, so 0.1 Ah is as good as 5.0 Ah and resistance alone decides. A cell whose
  // resistance was not measured cannot meet either limit and goes to the reject box.
  const Grading by_resistance{{{"низький", none, 30.0}, {"середній", none, 60.0}}, "брак"};
  // Has a reject name but no grades. The result must be an empty string, not that name: without
  // grades there is no sorting, so nothing can be rejected.
  const Grading empty{{}, "поза групами"};
  const struct {
    const char* name;
    // A reference, so the three lists above must outlive the rows; a temporary Grading written
    // straight into a row is best avoided here.
    const Grading& grading;
    double capacity_ah;
    std::optional<double> mohm;
    const char* grade;
  } rows[] = {
      {"meets the first", lab, 3.0, 35.0, "A"},
      {"limits included", lab, 2.8, 40.0, "A"},
      {"too much resistance for A", lab, 3.0, 40.1, "B"},
      {"too little capacity for A", lab, 2.79, 20.0, "B"},
      {"capacity only", lab, 2.1, 90.0, "C"},
      {"no resistance measured: only grades without a resistance limit", lab, 3.0, none, "C"},
      {"fits none", lab, 1.9, 20.0, "поза групами"},
      {"resistance only, first", by_resistance, 0.1, 25.0, "низький"},
      {"resistance only, second", by_resistance, 5.0, 59.9, "середній"},
      {"resistance only, none", by_resistance, 5.0, 61.0, "брак"},
      {"resistance only, not measured", by_resistance, 5.0, none, "брак"},
      {"no grades at all: no grade", empty, 3.0, 35.0, ""},
      // 2.8 Ah drawn on a counter that started at 42.000017: shown "2.800", so it is A.
      {"capacity at the limit but for a rounding error", lab, 44.800017 - 42.000017, 35.0, "A"},
      {"capacity less than half a mAh short shows the limit", lab, 2.7996, 35.0, "A"},
      {"capacity a whole mAh short", lab, 2.799, 35.0, "B"},
      {"resistance shown at the limit", lab, 3.0, 40.04, "A"},
      {"resistance a tenth above the limit", lab, 3.0, 40.1, "B"},
  };
  // Values are compared as they are shown, capacity to three decimals and resistance to one. So
  // 2.7996 counts as 2.800 and meets A, while 2.799 does not; 40.04 counts as 40.0 and meets A,
  // while 40.1 does not.
  for (const auto& row : rows) EXPECT_EQ(row.grading.grade_of(row.capacity_ah, row.mohm), row.grade) << row.name;
  EXPECT_EQ(lab.index_of("B"), 1u);
  // The reject box is not an entry in the list of grades, so it has no index even though grade_of
  // can return its name.
  EXPECT_EQ(lab.index_of("поза групами"), std::nullopt);
}

TEST_F(ConfigTest, EmptyPositionsAreWrittenAsAnEmptyList) {
  // A Config built in memory starts with no positions, unlike the file that load creates, which
  // lists two. The empty list must stay on one line as [].
  Config config;
  config.save(file);
  EXPECT_THAT(testing::file_text(file), HasSubstr("\n  \"positions\": []\n}"));
}

TEST_F(ConfigTest, LeftOutKeysTakeTheirDefaultsAndIntegersServeAsReals) {
  // Both reals are given as integers. They load as 2.0 and 3.0, and the poll interval is written
  // back as "2.0", so a saved file shows the field to be a real.
  write(R"({"poll_seconds": 2, "positions": [{"number": 4, "current": 3}]})");
  const Config config = Config::load(file);
  EXPECT_EQ(config.poll_seconds, 2.0);
  EXPECT_EQ(config.stand, "1");
  EXPECT_EQ(config.worksheet, "Результати");
  ASSERT_THAT(numbers_of(config), ElementsAre(4));
  EXPECT_EQ(config.positions[0]->current_a, 3.0);
  EXPECT_EQ(config.positions[0]->cutoff_v, 2.8);
  EXPECT_EQ(config.positions[0]->serial, "");
  EXPECT_THAT(config.text(), HasSubstr("\"poll_seconds\": 2.0"));

  write("{}");
  // The two default positions belong to a newly created file. An existing file without "positions"
  // means no positions at all.
  EXPECT_TRUE(Config::load(file).positions.empty());
}

// A text that breaks two rules must report the earlier one: poll interval, then repeated numbers,
// then repeated serials. Changing the order in which they are checked changes what the operator is
// told first.
TEST_F(ConfigTest, RulesAreCheckedInOrder) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;  // nullptr: loads
  };
  // The poll limits 0.1 and 2.0 are themselves allowed, while 0.09 and 2.01 are not. An empty
  // serial means that nothing is bound, so two of them are no repeat. StrEq below compares the
  // whole message, which for these rules carries neither file name nor key.
  const Row rows[] = {
      {"shortest poll", R"({"poll_seconds": 0.1})", nullptr},
      {"longest poll", R"({"poll_seconds": 2.0})", nullptr},
      {"poll too short", R"({"poll_seconds": 0.09})", "інтервал опитування: 0,1..2 секунди"},
      {"poll too long", R"({"poll_seconds": 2.01})", "інтервал опитування: 0,1..2 секунди"},
      {"repeated numbers", R"({"positions": [{"number": 1}, {"number": 2}, {"number": 2}]})",
       "повторюються номери позицій"},
      {"repeated numbers differing in all else",
       R"({"positions": [{"number": 2, "serial": "A", "current": 2}, {"number": 2, "serial": "B", "cutoff": 3}]})",
       "повторюються номери позицій"},
      {"two empty serials", R"({"positions": [{"number": 1, "serial": ""}, {"number": 2, "serial": ""}]})", nullptr},
      {"one serial twice", R"({"positions": [{"number": 1, "serial": "SN"}, {"number": 2, "serial": "SN"}]})",
       "один серійний номер привʼязаний до кількох позицій"},
      {"poll before numbers", R"({"poll_seconds": 5, "positions": [{"number": 1}, {"number": 1}]})",
       "інтервал опитування: 0,1..2 секунди"},
      {"numbers before serials", R"({"positions": [{"number": 1, "serial": "SN"}, {"number": 1, "serial": "SN"}]})",
       "повторюються номери позицій"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.text);
    if (row.error)
      EXPECT_THAT([&] { Config::load(file); }, ThrowsMessage<std::invalid_argument>(StrEq(row.error)));
    else
      EXPECT_NO_THROW(Config::load(file));
  }
}

TEST_F(ConfigTest, RefusesFilesOutsideTheFormatNamingTheKey) {
  struct Row {
    const char* name;
    const char* text;
    const char* names;  // part of the error text
  };
  // Keys are named by their full path, with list indexes from zero, so the second position's
  // current is "positions[1].current". The number 4294967296 is 2^32, one past what 32 bits can
  // hold, and 1e400 is beyond the largest double, about 1.8e308. The calibration rows also expect
  // the allowed range and the offending value in the text.
  const Row rows[] = {
      {"unknown top-level key", R"({"colour": "red"})", "\"colour\""},
      {"unknown position key", R"({"positions": [{"number": 1, "colour": "red"}]})", "\"positions[0].colour\""},
      {"position without number", R"({"positions": [{"number": 1}, {"serial": "SN"}]})",
       "\"number\": \"positions[1]\""},
      {"text given a number", R"({"stand": 3})", "\"stand\""},
      {"real given text", R"({"poll_seconds": "1"})", "\"poll_seconds\""},
      {"real given a boolean", R"({"positions": [{"number": 1, "cutoff": true}]})", "\"positions[0].cutoff\""},
      {"integer given a real", R"({"positions": [{"number": 1.5}]})", "\"positions[0].number\""},
      {"integer out of range", R"({"positions": [{"number": 4294967296}]})", "\"positions[0].number\""},
      {"serial given null", R"({"positions": [{"number": 1, "serial": null}]})", "\"positions[0].serial\""},
      {"positions given an object", R"({"positions": {"number": 1}})", "\"positions\""},
      {"position given a number", R"({"positions": [1]})", "\"positions[0]\""},
      {"not an object", R"([1, 2])", "обʼєкт"},
      {"not JSON", R"({"stand": "1",})", "JSON"},
      {"empty file", "", "JSON"},
      {"real too large for a double", R"({"positions": [{"number": 1}, {"number": 2, "current": 1e400}]})",
       "\"positions[1].current\""},
      {"negative real too large for a double", R"({"poll_seconds": -1e400})", "\"poll_seconds\""},
      {"integer too large for a double", R"({"positions": [{"number": 1e400}]})", "\"positions[0].number\""},
      {"grades given an object", R"({"grades": {"name": "A", "min_ah": 2}})", "\"grades\""},
      {"grade given a text", R"({"grades": ["A"]})", "\"grades[0]\""},
      {"unknown grade key", R"({"grades": [{"name": "A", "min_ah": 2, "colour": "red"}]})", "\"grades[0].colour\""},
      {"grade with no limits", R"({"grades": [{"name": "A", "min_ah": 2}, {"name": "B"}]})", "\"grades[1]\""},
      {"grade without a name", R"({"grades": [{"min_ah": 2}]})", "\"grades[0].name\""},
      {"grade with a blank name", R"({"grades": [{"name": "  ", "min_ah": 2}]})", "\"grades[0].name\""},
      {"negative capacity", R"({"grades": [{"name": "A", "min_ah": -0.5}]})", "\"grades[0].min_ah\""},
      {"negative resistance", R"({"grades": [{"name": "A", "max_mohm": -1}]})", "\"grades[0].max_mohm\""},
      {"limit given a text", R"({"grades": [{"name": "A", "max_mohm": "40"}]})", "\"grades[0].max_mohm\""},
      {"limit too large for a double", R"({"grades": [{"name": "A", "min_ah": 2}, {"name": "B", "min_ah": 1e400}]})",
       "\"grades[1].min_ah\""},
      {"duplicate grade name", R"({"grades": [{"name": "A", "min_ah": 2}, {"name": "A", "max_mohm": 50}]})",
       "\"grades[1].name\""},
      {"reject grade given a number", R"({"reject_grade": 0})", "\"reject_grade\""},
      {"calibration given a list", R"({"calibration": []})", "\"calibration\""},
      {"unknown calibration key", R"({"calibration": {"wiring": {}}})", "\"calibration.wiring\""},
      {"volts gain too low", R"({"calibration": {"loads": {"SN1": {"volts_gain": 0.85}}}})",
       "\"calibration.loads.SN1.volts_gain\": коефіцієнт 0.9..1.1, а не 0.85"},
      {"amps gain too high", R"({"calibration": {"loads": {"SN1": {"amps_gain": 1.2}}}})",
       "\"calibration.loads.SN1.amps_gain\": коефіцієнт 0.9..1.1, а не 1.2"},
      {"gain given a text", R"({"calibration": {"loads": {"SN1": {"amps_gain": "1"}}}})",
       "\"calibration.loads.SN1.amps_gain\""},
      {"unknown load calibration key", R"({"calibration": {"loads": {"SN1": {"gain": 1}}}})",
       "\"calibration.loads.SN1.gain\""},
      {"negative wiring", R"({"calibration": {"positions": {"2": {"wiring_mohm": -1}}}})",
       "\"calibration.positions.2.wiring_mohm\": опір проводки 0..200 мОм, а не -1"},
      {"wiring beyond a loose contact", R"({"calibration": {"positions": {"2": {"wiring_mohm": 250}}}})",
       "\"calibration.positions.2.wiring_mohm\": опір проводки 0..200 мОм, а не 250"},
      {"position named by a word", R"({"calibration": {"positions": {"first": {"wiring_mohm": 20}}}})",
       "\"calibration.positions.first\": назвою має бути номер позиції"},
      {"position number zero", R"({"calibration": {"positions": {"0": {"wiring_mohm": 20}}}})",
       "\"calibration.positions.0\""},
      {
          "least starting voltage of zero",
          R"({"min_start_volts": 0})",
          "\"min_start_volts\": напруга 0..",
      },
      {"least starting voltage given a text", R"({"min_start_volts": "4,1"})", "\"min_start_volts\""},
      {"wiring date given a number", R"({"calibration": {"positions": {"1": {"date": 20261218}}}})",
       "\"calibration.positions.1.date\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.text);
    // The message must hold both the key and the file's path, and the type must be
    // invalid_argument; an exception of another kind from the JSON library would fail here.
    EXPECT_THAT([&] { Config::load(file); },
                ThrowsMessage<std::invalid_argument>(AllOf(HasSubstr(row.names), HasSubstr(file.string()))));
  }
}

// A mistake inside "lab_database" does not stop the stand: the file loads without the lab
// database, the refusal names the file and the key, and saving writes the entry back unchanged.
TEST_F(ConfigTest, AMistakeInTheLabDatabaseIsKeptAsItsOwnErrorAndTheEntryAsWritten) {
  struct Row {
    const char* name;
    const char* text;
    const char* names;  // part of the error text
  };
  // "127.db.lab" begins like a loopback address but is a host name, so plain text to it must be
  // refused. This catches a check that looks at the first characters of the host alone.
  const Row rows[] = {
      {"lab database given a text", R"({"lab_database": "db.lab"})", "\"lab_database\""},
      {"unknown lab database key", R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "password": "x"}})",
       "\"lab_database.password\""},
      {"lab database without a host", R"({"lab_database": {"dbname": "d", "user": "u"}})", "\"lab_database.host\""},
      {"lab database without a user", R"({"lab_database": {"host": "h", "dbname": "d"}})", "\"lab_database.user\""},
      {"lab port given a text", R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "port": "5432"}})",
       "\"lab_database.port\""},
      {"lab port out of range", R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "port": 70000}})",
       "\"lab_database.port\""},
      {"unknown ssl mode", R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "sslmode": "prefer"}})",
       "\"lab_database.sslmode\""},
      {"plain text to another computer",
       R"({"lab_database": {"host": "127.db.lab", "dbname": "d", "user": "u", "sslmode": "disable"}})",
       "\"lab_database.sslmode\""},
      {"schema that needs quotes",
       R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "schema": "stand\"; drop"}})",
       "\"lab_database.schema\""},
      {"schema in capitals", R"({"lab_database": {"host": "h", "dbname": "d", "user": "u", "schema": "Stand"}})",
       "\"lab_database.schema\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.text);
    // Must not throw, in contrast to a mistake elsewhere in the file: the error is kept in the
    // object and the entry is left unset.
    Config config = Config::load(file);
    EXPECT_FALSE(config.lab_database);
    EXPECT_THAT(config.lab_database_error, AllOf(HasSubstr(row.names), HasSubstr(file.string())));
    // Compared as parsed JSON, not as text, because saving lays the file out anew and may change
    // spacing while the entry keeps its content.
    const auto as_written = nlohmann::json::parse(row.text)["lab_database"];
    config.save();
    EXPECT_EQ(nlohmann::json::parse(testing::file_text(file))["lab_database"], as_written);
    // Loading the saved file gives the same error again, so a save neither hides the mistake nor
    // repairs it silently.
    EXPECT_EQ(Config::load(file).lab_database_error, config.lab_database_error);
  }
}

// Reading a file nested that deep would overflow the stack; a file near the limit is no
// configuration either, and is refused as one.
TEST_F(ConfigTest, AFileNestedDeeperThanTheLimitIsNotJsonNamingTheFile) {
  // Builds opening brackets followed by as many closing ones, so 3 levels give "[[[]]]": valid
  // JSON whose depth is its one unusual trait.
  const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The surrounding object counts as a level, so 64 arrays make 65 and are just over the limit of
  // 64. Such a shallow file could be parsed without harm and refused for the type of
  // "positions[0]"; the expected text makes sure that the depth is what gets reported.
  for (const std::size_t levels : {std::size_t{64}, std::size_t{120000}}) {
    SCOPED_TRACE(levels);
    write(R"({"positions": )" + arrays(levels) + R"(, "stand": "1"})");
    EXPECT_THAT([&] { Config::load(file); },
                ThrowsMessage<std::invalid_argument>(
                    AllOf(StartsWith(file.string() + ": не є правильним JSON: "), HasSubstr("глибша за 64 рівні"))));
  }
}

TEST_F(ConfigTest, AFolderInPlaceOfTheFileIsAReadErrorNamingIt) {
  // A folder that cannot be read as a file could pass for an empty one, and empty text is reported
  // as bad JSON. The checks below require the system error with its code and path instead.
  std::filesystem::create_directory(file);
  EXPECT_THAT([&] { Config::load(file); },
              Throws<std::filesystem::filesystem_error>(AllOf(
                  Property(&std::filesystem::filesystem_error::code, std::make_error_code(std::errc::is_a_directory)),
                  Property(&std::filesystem::filesystem_error::path1, file),
                  Property(&std::filesystem::filesystem_error::what, Not(HasSubstr("JSON"))))));
}

TEST_F(ConfigTest, NumbersThatAreNotFiniteAreNotSavedAndTheKeyIsNamed) {
  struct Row {
    const char* name;
    // Breaks one value in a freshly loaded configuration. The functions index positions[0] and
    // positions[1], so they rely on the two positions of the default file.
    std::function<void(Config&)> spoil;
    const char* key;
  };
  const Row rows[] = {
      {"poll interval", [](Config& c) { c.poll_seconds = std::numeric_limits<double>::quiet_NaN(); }, "poll_seconds"},
      {"current", [](Config& c) { c.positions[1]->current_a = std::numeric_limits<double>::infinity(); },
       "positions[1].current"},
      {"cutoff", [](Config& c) { c.positions[0]->cutoff_v = -std::numeric_limits<double>::infinity(); },
       "positions[0].cutoff"},
      {"expected capacity", [](Config& c) { c.positions[1]->expected_ah = std::numeric_limits<double>::quiet_NaN(); },
       "positions[1].expected_ah"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first round creates the default file and later rounds load it again. That works because
    // a refused save leaves the file as it was, which the last check of the round confirms.
    Config config = Config::load(file);
    const std::string before = testing::file_text(file);
    row.spoil(config);
    EXPECT_THAT([&] { config.save(); },
                ThrowsMessage<std::invalid_argument>(HasSubstr("\"" + std::string(row.key) + "\"")));
    EXPECT_EQ(testing::file_text(file), before);
  }
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileIntact) {
  Config config = Config::load(file);
  const std::string before = testing::file_text(file);
  // Puts a folder with something inside at the temporary name. It can neither be opened for
  // writing nor deleted by a plain remove, so the save fails before it reaches the real file.
  std::filesystem::create_directories(dir / "nalashtuvannya.json.tmp" / "blocked");
  config.stand = "9";
  EXPECT_THROW(config.save(), std::filesystem::filesystem_error);
  EXPECT_EQ(testing::file_text(file), before);
  EXPECT_EQ(Config::load(file).stand, "1");
}

TEST_F(ConfigTest, SaveReplacesAStaleSiblingAndMovesThePath) {
  Config config = Config::load(file);
  // Stands for a save that was cut short. The leftover must be replaced, not appended to and not
  // taken as a reason to fail.
  std::ofstream(dir / "other.json.tmp") << "half of an older save";
  // Saving to a given path also makes it the configuration's own path, so the later save without
  // arguments goes to the other file and the first one keeps its empty operator.
  config.save(dir / "other.json");
  EXPECT_EQ(config.path(), dir / "other.json");
  EXPECT_EQ(testing::file_text(dir / "other.json"), DEFAULT_TEXT);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json.tmp"));
  config.operator_ = "Олена";
  config.save();  // to its own path, which is now the other file
  EXPECT_EQ(Config::load(dir / "other.json").operator_, "Олена");
  EXPECT_EQ(Config::load(file).operator_, "");
}

TEST_F(ConfigTest, AStaleSiblingLinkedToTheFileItselfDoesNotDestroyIt) {
  Config config = Config::load(file);
  // The link's target is the bare file name, which resolves inside the same folder, so the
  // temporary name points at the configuration itself. Writing through it would overwrite the real
  // file, and renaming the link over that file would leave a link to itself. The stale entry
  // therefore has to go before anything is written.
  std::filesystem::create_symlink(file.filename(), dir / "nalashtuvannya.json.tmp");
  config.operator_ = "Олена";
  config.save();
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(Config::load(file).operator_, "Олена");
}

TEST_F(ConfigTest, CreatingInAMissingFolderFails) {
  // Load creates a missing file but not the folder it belongs in, so a mistyped path gives an
  // error instead of a new configuration in an unexpected place.
  EXPECT_THROW(Config::load(dir / "absent" / CONFIG_NAME), std::filesystem::filesystem_error);
}

TEST_F(ConfigTest, ResolveFileLooksBesideTheConfiguration) {
  const Config config = Config::load(file);
  testing::TempDir elsewhere;
  // Moves the process away from the configuration's folder. Had both been the same, resolving
  // against the working directory would give equal results and the test would prove nothing.
  WorkingFolder away(elsewhere.path());
  EXPECT_EQ(config.resolve_file(config.database), dir / "stand.db");
  EXPECT_EQ(config.resolve_file("keys/google.json"), dir / "keys" / "google.json");
  // An absolute path is returned unchanged.
  EXPECT_EQ(config.resolve_file("/srv/stand.db"), "/srv/stand.db");
}

TEST_F(ConfigTest, UnsavedConfigurationLivesInTheWorkingFolder) {
  // Entered before the Config is built, since a configuration that was neither loaded nor saved
  // takes its folder from the working directory.
  WorkingFolder here(dir.path());
  const Config config;
  EXPECT_EQ(config.path(), dir.path() / CONFIG_NAME);
  EXPECT_EQ(config.resolve_file("stand.db"), dir.path() / "stand.db");
}

TEST_F(ConfigTest, BindAddsMissingPositionsInNumberOrder) {
  Config config = Config::load(file);
  // Holds the record itself, so it can be compared by pointer after the list has grown and been
  // put in order.
  const auto first = config.positions[0];
  // Number 5 is not in the list, so a record is added with the default current, cutoff and
  // capacity and the given serial.
  const auto five = config.bind(5, "SN-5");
  EXPECT_EQ(five->serial, "SN-5");
  EXPECT_EQ(five->current_a, 1.0);
  EXPECT_EQ(five->cutoff_v, 2.8);
  EXPECT_EQ(five->expected_ah, 3.0);
  EXPECT_THAT(numbers_of(config), ElementsAre(1, 2, 5));
  // A lower number must land at the front: 0 is added last but listed before 1, which shows that
  // new positions are placed by number and not appended.
  config.bind(0, "SN-0");
  EXPECT_THAT(numbers_of(config), ElementsAre(0, 1, 2, 5));

  first->current_a = 4.5;  // records are shared, not copied: a slot's changes are what is saved
  const auto bound = config.bind(1, "SN-1");
  EXPECT_EQ(bound, first);
  EXPECT_EQ(bound->current_a, 4.5);
  EXPECT_EQ(bound->serial, "SN-1");
  EXPECT_EQ(config.position(5), five);
  EXPECT_EQ(config.position_of("SN-0")->number, 0);
  EXPECT_EQ(config.position(7), nullptr);
}

TEST_F(ConfigTest, BindNeitherUnbindsTheSerialElsewhereNorSaves) {
  write(R"({"positions": [{"number": 3, "serial": "SN"}, {"number": 1}]})");
  const std::string before = testing::file_text(file);
  Config config = Config::load(file);
  // Leaves "SN" on both 3 and 1. Load refuses a file with one serial on two positions, so a caller
  // that means to save has to clear the old record first.
  config.bind(1, "SN");
  EXPECT_EQ(config.position(3)->serial, "SN");
  EXPECT_EQ(config.position_of("SN")->number, 3);      // the first in the list
  EXPECT_THAT(numbers_of(config), ElementsAre(3, 1));  // no new number, so the file's order stays
  EXPECT_EQ(testing::file_text(file), before);
}

TEST_F(ConfigTest, EmptySerialFindsNoPosition) {
  // Both default positions have an empty serial, so a plain comparison would match the first of
  // them. An empty serial means "not bound" and must find nothing, just like an unknown one.
  const Config config = Config::load(file);
  EXPECT_EQ(config.position_of(""), nullptr);
  EXPECT_EQ(config.position_of("SN-404"), nullptr);
}

}  // namespace
}  // namespace stand
