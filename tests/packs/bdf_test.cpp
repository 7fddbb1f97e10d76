// The battery-data files of a run: the CSV byte for byte and read back by a parser of this test's
// own, the metadata beside it, and the names made safe for a file.

#include "stand/packs/bdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "helpers/file_text.h"
#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"

namespace stand::bdf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A run across the night Kyiv's clocks go forward (03:00 becomes 04:00 on 29 March 2026): the
// test time counts real seconds, not the clock's jump.
stand::Run night_run() {
  return {.serial = "SIM-0001",
          .stand = "2/A",
          .position = 3,
          .operator_ = "Олена",
          .started_at = "2026-03-29T02:59:00",
          .finished_at = "2026-03-29T04:00:30",
          .current_a = 1.5,
          .cutoff_v = 3.0,
          .capacity_ah = 0.0375,
          .energy_wh = 0.1389,
          .last_volts = 2.998,
          .outcome = Outcome::DONE,
          .note = "досягнуто відсічки",
          .id = 42,
          .sync_id = "0123456789abcdef0123456789abcdef",
          .cell = "C-0007",
          .ir_mohm = 35.2,
          .grade = "A",
          .expected_ah = 3.0};
}

const std::vector<StoredSample> NIGHT_SAMPLES = {
    {"2026-03-29T02:59:30", {.volts = 4.1, .amps = 1.5, .ah = 0.0125, .wh = 0.0513}},
    {"2026-03-29T04:00:00", {.volts = 3.6543, .amps = 1.4996, .ah = 0.025, .wh = 0.0946}},
    {"2026-03-29T04:00:30", {.volts = 2.998, .amps = 0.0, .ah = 0.0375, .wh = 0.1389}},
};

TEST(BdfFiles, DataFileIsExactlyTheCommonForm) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  EXPECT_EQ(data_text(night_run(), NIGHT_SAMPLES),
            "Test Time / s,Unix Time / s,Voltage / V,Current / A,Discharging Capacity / Ah,Discharging Energy / Wh\n"
            "30,1774745970,4.100,-1.500,0.0125,0.0513\n"
            "60,1774746000,3.654,-1.500,0.0250,0.0946\n"
            "90,1774746030,2.998,0.000,0.0375,0.1389\n");
}

// This test's own reader of the form: a header of "Quantity / unit" names, then rows of numbers.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
};

Table read_table(const std::string& text) {
  Table table;
  std::istringstream lines(text);
  std::string line;
  const auto split = [](const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    return fields;
  };
  std::getline(lines, line);
  table.names = split(line);
  while (std::getline(lines, line)) {
    std::vector<double> numbers;
    for (const auto& field : split(line)) numbers.push_back(std::stod(field));
    table.rows.push_back(numbers);
  }
  return table;
}

TEST(BdfFiles, WrittenFilesReadBackAsTheRunsSamples) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  const testing::TempDir folder;
  const Written written = write_run(folder.path(), night_run(), NIGHT_SAMPLES, "0.10.6", folder / "stand.db");
  EXPECT_EQ(written.data, folder / "2_A__C-0007__20260329_42.bdf.csv");
  EXPECT_EQ(written.metadata, folder / "2_A__C-0007__20260329_42.metadata.json");

  const Table table = read_table(testing::file_text(written.data));
  EXPECT_THAT(table.names, ElementsAreArray(HEADERS));
  ASSERT_EQ(table.rows.size(), NIGHT_SAMPLES.size());
  for (std::size_t i = 0; i < NIGHT_SAMPLES.size(); ++i) {
    const auto& sample = NIGHT_SAMPLES[i].values;
    EXPECT_NEAR(table.rows[i][2], sample.volts, 0.0005);
    EXPECT_NEAR(table.rows[i][3], -sample.amps, 0.0005);
    EXPECT_NEAR(table.rows[i][4], sample.ah, 0.00005);
    EXPECT_NEAR(table.rows[i][5], sample.wh, 0.00005);
    EXPECT_DOUBLE_EQ(table.rows[i][1] - table.rows[i][0], 1774745940.0);  // the start, in Unix time
  }

  const auto meta = nlohmann::json::parse(testing::file_text(written.metadata));
  EXPECT_EQ(meta["data_file"], "2_A__C-0007__20260329_42.bdf.csv");
  EXPECT_EQ(meta["current_sign"], "negative while discharging");
  EXPECT_EQ(meta["cell_id"], "C-0007");
  EXPECT_EQ(meta["started_at"], "2026-03-29T02:59:00+02:00");
  EXPECT_EQ(meta["finished_at"], "2026-03-29T04:00:30+03:00");
  EXPECT_EQ(meta["internal_resistance_end_mohm"], nullptr);
  EXPECT_EQ(meta["program_version"], "0.10.6");
}

TEST(BdfFiles, MetadataKeepsItsKeysInOneOrder) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  const auto meta = nlohmann::ordered_json::parse(metadata_text(night_run(), "x.bdf.csv", "0.10.6"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("format", "data_file", "current_sign", "run_id", "cell_id", "load_serial", "simulated",
                                "time_scale", "stand", "position", "operator", "started_at", "finished_at",
                                "current_set_a", "cutoff_v", "expected_capacity_ah", "outcome", "capacity_ah",
                                "energy_wh", "last_voltage_v", "internal_resistance_mohm",
                                "internal_resistance_end_mohm", "grade", "calibration", "note", "program_version"));
}

// What the readings were corrected with travels with them, as an object a reader takes apart.
TEST(BdfFiles, MetadataCarriesTheRunsCalibration) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  stand::Run run = night_run();
  EXPECT_EQ(nlohmann::json::parse(metadata_text(run, "x.bdf.csv", "0.10.6"))["calibration"], nullptr);
  run.calibration = R"({"volts_gain": 1.012, "volts_offset": 0.008, "amps_gain": 0.985, "wiring_mohm": 30.0})";
  const auto meta = nlohmann::json::parse(metadata_text(run, "x.bdf.csv", "0.10.6"));
  EXPECT_EQ(meta["calibration"]["amps_gain"], 0.985);
  EXPECT_EQ(meta["calibration"]["wiring_mohm"], 30.0);
}

// A demonstration's cell lives 120 times faster than the clock: its file's time axis is the
// cell's, so that the current over it adds up to the capacity beside it, and says so.
TEST(BdfFiles, ASimulatedRunsTimeAxisIsTheCellsOwnAndTheMetadataSaysSo) {
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  stand::Run run = night_run();
  run.time_scale = 120.0;
  const Table table = read_table(data_text(run, NIGHT_SAMPLES));
  std::vector<double> test_seconds;
  for (const auto& row : table.rows) test_seconds.push_back(row[0]);
  EXPECT_THAT(test_seconds, ElementsAre(30 * 120, 60 * 120, 90 * 120));
  EXPECT_DOUBLE_EQ(table.rows[0][1], 1774745970.0);  // the instant each sample was taken stays the clock's

  const auto meta = nlohmann::ordered_json::parse(metadata_text(run, "x.bdf.csv", "0.10.6"));
  EXPECT_EQ(meta["simulated"], true);
  EXPECT_EQ(meta.dump().find(R"("time_scale":120,)") != std::string::npos, true) << meta.dump();
  const auto real = nlohmann::ordered_json::parse(metadata_text(night_run(), "x.bdf.csv", "0.10.6"));
  EXPECT_EQ(real["simulated"], false);
  EXPECT_EQ(real["time_scale"], 1);
}

TEST(BdfFiles, NamePartsAreSafeForAFile) {
  const struct {
    std::string given;
    std::string safe;
  } cases[] = {
      {"C-0007", "C-0007"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\r\n", "tab_here__"},
      {".hidden", "_hidden"},
      {"v1.2", "v1.2"},
      {"a..b", "a__b"},
      {"Стенд №2", "Стенд №2"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "Ї", std::string(63, 'x')},  // a two-byte letter is not cut in half
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name_part(c.given), c.safe) << c.given;
}

TEST(BdfFiles, NameTakesTheSerialWhenTheRunHasNoCell) {
  stand::Run run = night_run();
  run.cell.clear();
  run.stand.clear();
  EXPECT_EQ(base_name(run), "__SIM-0001__20260329_42");
}

}  // namespace
}  // namespace stand::bdf
