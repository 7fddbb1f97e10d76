// The CSV files of the history, byte for byte, and read back by a parser of the test's own.

#include "stand/results/csv_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "helpers/scoped_variable.h"
#include "stand/results/run_columns.h"

namespace stand::csv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// RFC 4180 as a reader sees it: records of fields, CRLF between records, quoted fields that may
// hold commas, doubled quotes and line breaks. Fails the test on anything else.
std::vector<std::vector<std::string>> parse(std::string_view text) {
  // One pass with i as the cursor. Each turn of the outer loop reads one field: a quoted part if
  // there is one, then unquoted text up to a comma or CR, then the separator, which decides
  // whether the record goes on or is complete.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string value;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      // Has no end condition of its own: it leaves by the break at the closing quote or by the
      // return at the end of the text.
      for (++i;; ++i) {
        if (i >= text.size()) {
          ADD_FAILURE() << "unterminated quote";
          return records;
        }
        if (text[i] == '"') {
          // A doubled quote stands for one. In \"a\"\"b\" the cursor is on the first of the inner
          // pair; one quote is added, and the step here together with the loop's own lands on b.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value += text[i];
      }
    }
    // After a quoted part this normally stops at once, as the cursor is already on the separator.
    while (i < text.size() && text[i] != ',' && text[i] != '\r') {
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
      // parse goes on after a failure.
      EXPECT_NE(text[i], '"') << "a quote inside an unquoted field at " << i;
      EXPECT_NE(text[i], '\n') << "a bare LF at " << i;
      value += text[i++];
    }
    // The exchange hands the field over and leaves an empty string for the next, so two commas in
    // a row give an empty field.
    record.push_back(std::exchange(value, {}));
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    // The cursor is at most text.size() here, where substr gives an empty view instead of
    // throwing. A file cut off before its last CRLF therefore fails this check, and the step of
    // two past the end simply ends the loop.
    EXPECT_EQ(text.substr(i, 2), "\r\n") << "a record must end with CRLF at " << i;
    i += 2;
    records.push_back(std::exchange(record, {}));
  }
  return records;
}

// The base record of the tests below, so a change here moves their expected values. The note holds
// a comma, quotes and a line break to force quoting, while start_volts and calibration stay unset
// to give empty fields.
stand::Run noted_run() {
  return stand::Run{.serial = "SN-1",
                    .stand = "2",
                    .position = 3,
                    .operator_ = "Олена",
                    .started_at = "2024-05-01T14:03:09",
                    .finished_at = "2024-05-01T15:08:18",
                    .current_a = 1.0,
                    .cutoff_v = 2.8,
                    .capacity_ah = 2.875,
                    .energy_wh = 10.5,
                    .last_volts = 2.79,
                    .outcome = Outcome::DONE,
                    .note = "відсічка, \"2.8 В\"\nдругий рядок",
                    .synced_at = "2024-05-01T15:09:00",
                    .id = 17,
                    .cell = "18650-0042",
                    .ir_mohm = 35.24,
                    .grade = "A",
                    .expected_ah = 3.0};
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Besides commas, quotes and line breaks, control characters and DEL call for quotes. The
  // Cyrillic row guards the other side: its UTF-8 bytes are negative where char is signed, and a
  // plain comparison with a space would take them for control characters.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"", ""},
                                         {"a,b", "\"a,b\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"one\ntwo", "\"one\ntwo\""},
                                         {"one\r\ntwo", "\"one\r\ntwo\""},
                                         {"tab\there", "\"tab\there\""},
                                         {"bell\x07", "\"bell\x07\""},
                                         {"del\x7F", "\"del\x7F\""},
                                         {"Ємність", "Ємність"}})
    EXPECT_EQ(field(c.text), c.written) << c.text;
}

// A text a spreadsheet would evaluate shows as text behind an apostrophe; numbers stay numbers.
TEST(CsvField, TextThatReadsAsAFormulaIsWrittenAsText) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Only the first character makes a formula, so a=b stays as it is. A leading minus is let
  // through when the rest is a plain decimal, as in -12 or -0.012; -.5, -1e3 and a lone minus are
  // not, nor is a number with a plus. The apostrophe belongs to the text and so goes inside the
  // quotes.
  for (const auto& c : std::vector<Case>{{"=SUM(1,2)", "\"'=SUM(1,2)\""},
                                         {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
                                         {"+380501234567", "'+380501234567"},
                                         {"-2+3", "'-2+3"},
                                         {"@SUM(A1)", "'@SUM(A1)"},
                                         {"\tcmd", "\"'\tcmd\""},
                                         {"\rcmd", "\"'\rcmd\""},
                                         {"-", "'-"},
                                         {"-.5", "'-.5"},
                                         {"-1e3", "'-1e3"},
                                         {"-0.012", "-0.012"},
                                         {"-12", "-12"},
                                         {"2.875", "2.875"},
                                         {"a=b", "a=b"},
                                         {"'quoted", "'quoted"}})
    EXPECT_EQ(field(c.text), c.written) << c.text;
}

// Outcomes and times in the database's words, the times with their offset: a file for programs.
TEST(CsvRuns, SmallFileByteForByte) {
  // The run's times are stored without an offset, so the +03:00 expected below depends on the zone
  // of the process. It has to be set before the file is made.
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  const std::vector<stand::Run> runs = {noted_run()};
  // Worked from noted_run: 35.24 mΩ is written as 35.2, health is 2.875 / 3.0 = 95.8 %, and
  // 14:03:09 to 15:08:18 lasts 1:05:09. The note keeps its bare LF inside the quotes, while each
  // record ends with CRLF.
  const std::string expected =
      "\xEF\xBB\xBF"
      "№,Початок,Позиція,Прилад,Елемент,Оператор,\"Струм, А\",\"Поріг, В\",\"Напруга на старті, В\",\"Ємність, "
      "Аг\",\"Енергія, Вт·г\","
      "\"Остання напруга, В\",\"Опір, мОм\",\"Стан, %\",Результат,Група,Тривалість,У таблиці,Калібрування,Примітка\r\n"
      "17,2024-05-01T14:03:09+03:00,3,SN-1,18650-0042,Олена,1.00,2.80,,2.875,10.50,2.790,35.2,95.8,done,A,1:05:09,так,,"
      "\"відсічка, \"\"2.8 В\"\"\nдругий рядок\"\r\n";
  EXPECT_EQ(runs_file(runs), expected);
}

TEST(CsvRuns, ReadsBackAsTheRunsWereShown) {
  // Differs from the first run in its id, in not being uploaded and in having no note, so a mix-up
  // of the two rows shows.
  stand::Run unsent = noted_run();
  unsent.id = 18;
  unsent.synced_at.reset();
  unsent.note.clear();
  const std::vector<stand::Run> runs = {noted_run(), unsent};
  const std::string text = runs_file(runs);
  ASSERT_EQ(text.substr(0, 3), BYTE_ORDER_MARK);

  // The three bytes of the byte order mark are cut off first; the parser would otherwise read them
  // as part of the first title.
  const auto records = parse(std::string_view(text).substr(3));
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> titles;
  // Titles and fields are expected as title and file_text give them, so this test is about layout
  // and quoting. The wording is held by the byte-for-byte test and the two literals at the end.
  for (const auto column : RUN_COLUMNS) titles.emplace_back(title(column));
  EXPECT_EQ(records[0], titles);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    ASSERT_EQ(records[r + 1].size(), RUN_COLUMNS.size());
    for (std::size_t c = 0; c < RUN_COLUMNS.size(); ++c)
      EXPECT_EQ(records[r + 1][c], file_text(runs[r], RUN_COLUMNS[c])) << title(RUN_COLUMNS[c]);
  }
  // The enumerator's value serves as the column's index, so RunColumn must keep the order of
  // RUN_COLUMNS.
  EXPECT_EQ(records[1][static_cast<std::size_t>(RunColumn::NOTE)], "відсічка, \"2.8 В\"\nдругий рядок");
  EXPECT_EQ(records[2][static_cast<std::size_t>(RunColumn::UPLOADED)], "ні");
}

// Full of commas and quotes, so it comes back intact only if the field is quoted and its quotes
// are doubled.
constexpr const char* CALIBRATION =
    R"({"volts_gain": 1.012, "volts_offset": 0.008, "amps_gain": 0.985, "load_date": "2026-12-18", "wiring_mohm": 30.0})";

// A cell's id comes from a scanner and may hold anything it typed; a resistance or a state of
// health that was not measured is an empty field, never a zero.
TEST(CsvRuns, CellColumnsReadBackIntactAndEmptyWhenAbsent) {
  // Writes a whole file for one run and takes one field back out of it. Record 0 is the header, so
  // the run is record 1; at() throws if the record or column is not there.
  const auto field_of = [](const stand::Run& run, RunColumn column) {
    const std::vector<stand::Run> runs = {run};
    const std::string text = runs_file(runs);
    const auto records = parse(std::string_view(text).substr(BYTE_ORDER_MARK.size()));
    return records.at(1).at(static_cast<std::size_t>(column));
  };
  struct Case {
    const char* name;
    std::function<void(stand::Run&)> change;
    RunColumn column;
    std::string expected;
  };
  // Health is capacity over expected capacity, so 2.875 / 2.5 gives 115.0, with no cap at 100. It
  // is empty when the expected capacity is absent, zero or negative, and for a stopped or failed
  // run even though the capacity is known. The id that reads as a formula comes back with its
  // apostrophe, which is part of the written text.
  const std::vector<Case> cases = {
      {"scanned id with quotes and controls", [](stand::Run& run) { run.cell = "B\"7\",\t\x01;\r\n'1"; },
       RunColumn::CELL, "B\"7\",\t\x01;\r\n'1"},
      {"scanned id that reads as a formula", [](stand::Run& run) { run.cell = "=\"B7\",\t\x01"; }, RunColumn::CELL,
       "'=\"B7\",\t\x01"},
      {"negative last voltage", [](stand::Run& run) { run.last_volts = -0.012; }, RunColumn::LAST_VOLTS, "-0.012"},
      {"no id", [](stand::Run& run) { run.cell.clear(); }, RunColumn::CELL, ""},
      {"resistance, one decimal", [](stand::Run& run) { run.ir_mohm = 20.06; }, RunColumn::RESISTANCE, "20.1"},
      {"no resistance", [](stand::Run& run) { run.ir_mohm.reset(); }, RunColumn::RESISTANCE, ""},
      {"health", [](stand::Run& run) { run.expected_ah = 2.5; }, RunColumn::HEALTH, "115.0"},
      {"no expected capacity", [](stand::Run& run) { run.expected_ah.reset(); }, RunColumn::HEALTH, ""},
      {"zero expected capacity", [](stand::Run& run) { run.expected_ah = 0.0; }, RunColumn::HEALTH, ""},
      {"negative expected capacity", [](stand::Run& run) { run.expected_ah = -1.0; }, RunColumn::HEALTH, ""},
      {"stopped run", [](stand::Run& run) { run.outcome = Outcome::STOPPED; }, RunColumn::HEALTH, ""},
      {"failed run", [](stand::Run& run) { run.outcome = Outcome::FAILED; }, RunColumn::HEALTH, ""},
      {"grade in words", [](stand::Run& run) { run.grade = "поза групами"; }, RunColumn::GRADE, "поза групами"},
      {"calibration as stored", [](stand::Run& run) { run.calibration = CALIBRATION; }, RunColumn::CALIBRATION,
       CALIBRATION},
      {"no calibration", [](stand::Run& run) { run.calibration.clear(); }, RunColumn::CALIBRATION, ""},
      {"starting voltage", [](stand::Run& run) { run.start_volts = 4.1234; }, RunColumn::START_VOLTS, "4.123"},
      {"no starting voltage", [](stand::Run& run) { run.start_volts.reset(); }, RunColumn::START_VOLTS, ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that one change cannot leak into the next.
    stand::Run run = noted_run();
    c.change(run);
    EXPECT_EQ(field_of(run, c.column), c.expected) << c.name;
  }
}

TEST(CsvRuns, NoRunsGiveTheHeaderAlone) { EXPECT_EQ(parse(std::string_view(runs_file({})).substr(3)).size(), 1u); }

TEST(CsvSamples, OneLinePerSampleRunAfterRun) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  // Run 9 has no samples and leaves no line, so the file goes from run 4 straight to run 12. Volts
  // and amps get three decimals, charge and energy four: 0.034 becomes 0.0340.
  const std::vector<RunSamples> runs = {
      {.run_id = 4,
       .samples = {{.at = "2024-05-01T14:03:39", .values = {.volts = 4.1, .amps = 1.0, .ah = 0.0083, .wh = 0.034}},
                   {.at = "2024-05-01T14:04:09",
                    .values = {.volts = 4.05, .amps = 0.999, .ah = 0.0167, .wh = 0.0681}}}},
      {.run_id = 9, .samples = {}},
      {.run_id = 12,
       .samples = {{.at = "2024-05-02T08:00:00", .values = {.volts = 3.5, .amps = 2.0, .ah = 1.25, .wh = 4.5}}}},
  };
  EXPECT_EQ(samples_file(runs),
            "\xEF\xBB\xBF"
            "№ тесту,Час,\"Напруга, В\",\"Струм, А\",\"Ємність, Аг\",\"Енергія, Вт·г\"\r\n"
            "4,2024-05-01T14:03:39+03:00,4.100,1.000,0.0083,0.0340\r\n"
            "4,2024-05-01T14:04:09+03:00,4.050,0.999,0.0167,0.0681\r\n"
            "12,2024-05-02T08:00:00+03:00,3.500,2.000,1.2500,4.5000\r\n");
}

}  // namespace
}  // namespace stand::csv
