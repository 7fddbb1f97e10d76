// The Excel workbook of the history, unzipped and read back cell by cell: what a spreadsheet in
// any language takes as numbers, date-times and words.

#include "stand/results/xlsx_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "helpers/xlsx_read.h"
#include "stand/results/run_columns.h"

namespace stand::xlsx {
namespace {

using ::stand::testing::read_xlsx;
using ::stand::testing::XlsxCell;
using ::testing::ElementsAre;

// Several values here are edge cases for the export: a capacity a hair below 2.8, a resistance of
// 35.24 shown with one decimal, a cell name that looks like a formula, and a note with quotes and
// a line break.
stand::Run finished_run() {
  return stand::Run{.serial = "SN-1",
                    .stand = "2",
                    .position = 3,
                    .operator_ = "Олена",
                    .started_at = "2024-05-01T14:03:09",
                    .finished_at = "2024-05-01T15:08:18",
                    .current_a = 1.0,
                    .cutoff_v = 2.8,
                    .capacity_ah = 2.7999999999999972,
                    .energy_wh = 6.01,
                    .last_volts = 2.79,
                    .outcome = Outcome::DONE,
                    .note = "відсічка, \"2.8 В\"\nдругий рядок",
                    .synced_at = "2024-05-01T15:09:00",
                    .id = 17,
                    .cell = "=SUM(1,2)",
                    .ir_mohm = 35.24,
                    .grade = "A",
                    .expected_ah = 3.0,
                    .calibration = R"({"volts_gain": 1.0, "volts_offset": 0.0, "amps_gain": 1.0, "wiring_mohm": 25.0})",
                    .start_volts = 4.152};
}

// The enumerator's number is the offset from column A, so the order of RunColumn has to be the
// order on the sheet: number 2 in row 1 gives C1. A single letter reaches no further than Z.
std::string reference(RunColumn column, int row) {
  return fmt::format("{}{}", static_cast<char>('A' + static_cast<int>(column)), row);
}

// A spreadsheet's date: days since 30 December 1899, the time of day as their fraction.
double spreadsheet_time(std::chrono::sys_days day, std::chrono::seconds time_of_day) {
  // 1 May 2024 is day 45413, and 14:03:09 is 50589 s, so together they give about 45413.5855. No
  // time zone takes part: the clock time is used as written.
  const auto days = (day - std::chrono::sys_days(std::chrono::year(1899) / 12 / 30)).count();
  return static_cast<double>(days) + static_cast<double>(time_of_day.count()) / 86400.0;
}

// kind is "n" for a number and "s" for a text, as the reader reports them; format is the cell's
// number format, "General" for texts.
struct Expected {
  RunColumn column;
  std::string kind;
  std::string value;  // a number as its double, a text as it is
  std::string format;
};

void expect_cell(const XlsxCell& cell, const Expected& expected) {
  const std::string name(title(expected.column));
  EXPECT_EQ(cell.kind, expected.kind) << name;
  EXPECT_EQ(cell.format, expected.format) << name;
  if (expected.kind == "n") {
    // Numbers are compared by value because the same double can be written in several ways, such
    // as 1 and 1.0. For a date-time the tolerance, in days, is below 0.1 ms.
    EXPECT_NEAR(std::stod(cell.value), std::stod(expected.value), 1e-9) << name;
  } else {
    EXPECT_EQ(cell.value, expected.value) << name;
  }
}

TEST(XlsxRuns, NumbersTimesAndWordsAsTheTableShowsThem) {
  const std::vector<stand::Run> runs = {finished_run()};
  const auto sheets = read_xlsx(workbook(runs, std::nullopt));
  ASSERT_EQ(sheets.size(), 1u);  // no samples asked for
  const auto& sheet = sheets[0];
  EXPECT_EQ(sheet.name, RUNS_SHEET);
  // One header row and one run.
  EXPECT_EQ(sheet.rows, 2);
  for (const auto column : RUN_COLUMNS) {
    EXPECT_EQ(sheet.at(reference(column, 1)).value, title(column));
    EXPECT_EQ(sheet.at(reference(column, 1)).kind, "s");
  }
  using namespace std::chrono;
  const double started = spreadsheet_time(sys_days(year(2024) / 5 / 1), hours(14) + minutes(3) + seconds(9));
  // The derived cells follow from the run above: health is 2.8 of the expected 3.0 Ah, 93.3
  // percent; the duration from 14:03:09 to 15:08:18 is 3909 s, stored as a fraction of a day. In
  // its format the brackets let hours pass 24 instead of wrapping. Of the calibration only the
  // wiring is put into words, as its gains are 1 and its offset is 0.
  const std::vector<Expected> cells = {
      {RunColumn::ID, "n", "17", "0"},
      {RunColumn::STARTED, "n", fmt::format("{:.17g}", started), "dd.mm.yyyy hh:mm:ss"},
      {RunColumn::POSITION, "n", "3", "0"},
      {RunColumn::SERIAL, "s", "SN-1", "General"},
      {RunColumn::CELL, "s", "=SUM(1,2)", "General"},  // a text cell, never a formula
      {RunColumn::OPERATOR, "s", "Олена", "General"},
      {RunColumn::CURRENT, "n", "1", "0.00"},
      {RunColumn::CUTOFF, "n", "2.8", "0.00"},
      {RunColumn::START_VOLTS, "n", "4.152", "0.000"},
      {RunColumn::CAPACITY, "n", "2.8", "0.000"},  // the value shown, not 2.7999999999999972
      {RunColumn::ENERGY, "n", "6.01", "0.00"},
      {RunColumn::LAST_VOLTS, "n", "2.79", "0.000"},
      {RunColumn::RESISTANCE, "n", "35.2", "0.0"},
      {RunColumn::HEALTH, "n", "93.3", "0.0"},
      {RunColumn::OUTCOME, "s", "завершено", "General"},
      {RunColumn::GRADE, "s", "A", "General"},
      {RunColumn::DURATION, "n", fmt::format("{:.17g}", 3909 / 86400.0), "[h]:mm:ss"},
      {RunColumn::UPLOADED, "s", "так", "General"},
      {RunColumn::CALIBRATION, "s", "проводка 25.0 мОм", "General"},
      {RunColumn::NOTE, "s", "відсічка, \"2.8 В\"\nдругий рядок", "General"},
  };
  // A column added to RUN_COLUMNS without a line in this table stops the test here, so it cannot
  // go unchecked.
  ASSERT_EQ(cells.size(), RUN_COLUMNS.size());
  for (const auto& expected : cells) expect_cell(sheet.at(reference(expected.column, 2)), expected);
}

// What the table leaves empty stays an empty cell, never a zero; a scanner's bytes that are not
// UTF-8 cannot spoil the file.
TEST(XlsxRuns, AbsentValuesAreEmptyCellsAndTextsStayReadable) {
  // The record keeps its capacity, energy and last voltage on purpose of this check: for a run
  // still under way those cells must be empty even though the fields hold numbers.
  stand::Run running = finished_run();
  running.finished_at.reset();
  running.outcome = Outcome::RUNNING;
  running.ir_mohm.reset();
  running.synced_at.reset();
  running.cell = "C\xFF-1";
  running.note = "bell\x07";
  const std::vector<stand::Run> runs = {running};
  const auto sheets = read_xlsx(workbook(runs, std::nullopt));
  ASSERT_EQ(sheets.size(), 1u);
  const auto& sheet = sheets[0];
  // The reader gives an empty kind for a cell without a value. Health belongs to the list because
  // it is worked out from the capacity.
  for (const auto column :
       {RunColumn::CAPACITY, RunColumn::ENERGY, RunColumn::LAST_VOLTS, RunColumn::RESISTANCE, RunColumn::HEALTH})
    EXPECT_EQ(sheet.at(reference(column, 2)).kind, "") << title(column);
  EXPECT_EQ(sheet.at(reference(RunColumn::OUTCOME, 2)).value, "іде розряд");
  EXPECT_EQ(sheet.at(reference(RunColumn::UPLOADED, 2)).value, "ні");
  // The bytes EF BF BD are U+FFFD, the replacement character, put in place of the single invalid
  // byte; the text around it is kept.
  EXPECT_EQ(sheet.at(reference(RunColumn::CELL, 2)).value, "C\xEF\xBF\xBD-1");
  EXPECT_EQ(sheet.at(reference(RunColumn::NOTE, 2)).value, "bell_x0007_");  // XML's escape of a control character
}

TEST(XlsxSamples, OneRowPerSampleOnASheetOfTheirOwnWhenAsked) {
  const std::vector<stand::Run> runs = {finished_run()};
  // Run 9 has no samples and so adds no row: two rows from run 4 and one from run 12 make four
  // with the header. These ids need not match a run on the first sheet, whose only run is 17.
  const std::vector<csv::RunSamples> samples = {
      {.run_id = 4,
       .samples = {{.at = "2024-05-01T14:03:39", .values = {.volts = 4.1, .amps = 1.0, .ah = 0.00834, .wh = 0.034}},
                   {.at = "2024-05-01T14:04:09",
                    .values = {.volts = 4.05, .amps = 0.999, .ah = 0.0167, .wh = 0.0681}}}},
      {.run_id = 9, .samples = {}},
      {.run_id = 12,
       .samples = {{.at = "2024-05-02T08:00:00", .values = {.volts = 3.5, .amps = 2.0, .ah = 1.25, .wh = 4.5}}}},
  };
  const auto sheets = read_xlsx(workbook(runs, samples));
  ASSERT_EQ(sheets.size(), 2u);
  const auto& sheet = sheets[1];
  EXPECT_EQ(sheet.name, SAMPLES_SHEET);
  EXPECT_EQ(sheet.rows, 4);
  for (std::size_t c = 0; c < csv::SAMPLE_TITLES.size(); ++c)
    EXPECT_EQ(sheet.at(fmt::format("{}1", static_cast<char>('A' + c))).value, csv::SAMPLE_TITLES[c]);
  const auto formats = [&sheet](int r) {
    std::vector<std::string> texts;
    // A std::string is walked here because a loop over the bare literal would also visit its
    // terminating zero.
    for (const char column : std::string("ABCDEF")) {
      const auto cell = sheet.at(fmt::format("{}{}", column, r));
      texts.push_back(cell.kind + " " + cell.format);
    }
    return texts;
  };
  // std::stod throws on an empty text, so a missing cell fails the test instead of reading as
  // zero.
  const auto values = [&sheet](int r) {
    std::vector<double> numbers;
    for (const char column : std::string("ABCDEF"))
      numbers.push_back(std::stod(sheet.at(fmt::format("{}{}", column, r)).value));
    return numbers;
  };
  using namespace std::chrono;
  using ::testing::DoubleNear;
  constexpr double CLOSE = 1e-9;  // of a day: 0.1 ms
  for (const int r : {2, 3, 4}) {
    EXPECT_THAT(formats(r), ElementsAre("n 0", "n dd.mm.yyyy hh:mm:ss", "n 0.000", "n 0.000", "n 0.0000", "n 0.0000"))
        << r;
  }
  const double first = spreadsheet_time(sys_days(year(2024) / 5 / 1), hours(14) + minutes(3) + seconds(39));
  EXPECT_THAT(values(2), ElementsAre(4, DoubleNear(first, CLOSE), 4.1, 1, 0.0083, 0.034));  // Ah as shown: 0.0083
  const double last = spreadsheet_time(sys_days(year(2024) / 5 / 2), hours(8));
  // Run 12 follows run 4 directly in row 4, with no gap left for run 9.
  EXPECT_THAT(values(4), ElementsAre(12, DoubleNear(last, CLOSE), 3.5, 2, 1.25, 4.5));
}

TEST(XlsxSamples, AskedForWithoutAnySampleGiveAnEmptySheet) {
  // The list is given but holds no samples, which differs from std::nullopt: the second sheet is
  // still made, with its header alone.
  const auto sheets = read_xlsx(workbook({}, std::vector<csv::RunSamples>{{.run_id = 1, .samples = {}}}));
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].rows, 1);
  EXPECT_EQ(sheets[1].name, SAMPLES_SHEET);
  EXPECT_EQ(sheets[1].rows, 1);
}

// More samples than a sheet holds go on to the next sheet, each with its header.
TEST(XlsxSamples, ContinueOnAnotherSheetWhenOneIsFull) {
  // The voltage falls by 0.1 with each sample, so a value tells which sample landed in a row.
  std::vector<StoredSample> taken;
  for (int i = 0; i < 7; ++i)
    taken.push_back({.at = fmt::format("2024-05-01T14:00:{:02d}", i), .values = {.volts = 4.0 - 0.1 * i}});
  // The last argument caps the rows of a sheet, header included, so a limit of 4 leaves room for 3
  // samples. Seven samples split into 3, 3 and 1, and with the sheet of runs that makes four
  // sheets.
  const auto sheets = read_xlsx(workbook({}, std::vector<csv::RunSamples>{{.run_id = 5, .samples = taken}}, 4));
  ASSERT_EQ(sheets.size(), 4u);
  EXPECT_EQ(sheets[1].name, "Виміри");
  EXPECT_EQ(sheets[2].name, "Виміри 2");
  EXPECT_EQ(sheets[3].name, "Виміри 3");
  EXPECT_EQ(sheets[1].rows, 4);
  EXPECT_EQ(sheets[2].rows, 4);
  EXPECT_EQ(sheets[3].rows, 2);
  EXPECT_EQ(sheets[3].at("A1").value, csv::SAMPLE_TITLES[0]);
  // The first row under this header is the fourth sample, 4.0 - 0.3 = 3.7; on the last sheet it is
  // the seventh, 4.0 - 0.6 = 3.4. No sample is lost or repeated at the break.
  EXPECT_EQ(sheets[2].at("C2").value, "3.7");
  EXPECT_EQ(sheets[3].at("C2").value, "3.4");
}

}  // namespace
}  // namespace stand::xlsx
