// How a run reads in the worksheet, which spreadsheet a setting names, where the service is
// reached, and the sink in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "stand/upload/sheets.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SheetLayout, HeaderIsSevenTitlesWithTheHiddenIdColumnAfterThem) {
  EXPECT_THAT(HEADER, ElementsAre("Дата", "Час", "Оператор", "Стенд", "Позиція", "ID навантажувача", "Ємність, Аг"));
  EXPECT_EQ(ID_INDEX, 7);
  EXPECT_THAT(CELL_HEADER, ElementsAre("Елемент", "Опір, мОм", "Група", "Напруга на старті, В"));
  EXPECT_EQ(CELL_INDEX, ID_INDEX + 1);
  EXPECT_EQ(LAST_COLUMN, 'L');
  EXPECT_EQ(ID_COLUMN, 'H');
}

TEST(SheetLayout, RunReadsAsDateTimeOperatorStandPositionSerialAndCapacity) {
  const std::pair<double, const char*> capacities[] = {
      {2.87549, "2,875"}, {2.8754, "2,875"}, {0.0, "0,000"}, {12.3456, "12,346"}, {1.0005, "1,000"}};
  for (const auto& [capacity, text] : capacities) {
    const stand::Run run{.serial = "A1B2",
                         .stand = "2",
                         .position = 14,
                         .operator_ = "Петренко",
                         .finished_at = "2024-05-01T14:03:09",
                         .capacity_ah = capacity};
    EXPECT_THAT(sheet_row(run), ElementsAre("01.05.2024", "14:03", "Петренко", "2", "14", "A1B2", text)) << capacity;
  }
}

TEST(SheetLayout, UnfinishedRunShowsTheCurrentLocalTime) {
  const stand::Run run{.serial = "A1B2"};
  const auto before = wall_clock::local_iso_now();
  const auto row = sheet_row(run);
  const auto after = wall_clock::local_iso_now();
  const auto shown = [](const std::string& iso) {
    return std::pair(iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4), iso.substr(11, 5));
  };
  const auto shown_row = std::pair(row[0], row[1]);
  EXPECT_TRUE(shown_row == shown(before) || shown_row == shown(after)) << row[0] << " " << row[1];
}

TEST(SheetLayout, SpreadsheetKeyComesFromItsAddressOrStandsAlone) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"1AbC-d_E9", "1AbC-d_E9"},
      {"https://docs.google.com/spreadsheets/d/1AbC-d_E9/edit#gid=0", "1AbC-d_E9"},
      {"https://docs.google.com/spreadsheets/d/1AbC-d_E9", "1AbC-d_E9"},
      {"https://docs.google.com/spreadsheets/d/1AbC-d_E9?usp=sharing", "1AbC-d_E9"},
      {"http://docs.google.com/spreadsheets/d/1AbC/edit", "1AbC"},
      {"https://docs.google.com/document/d/1AbC/edit", std::nullopt},
      {"https://docs.google.com/spreadsheets/d//edit", std::nullopt},
      {"https://docs.google.com/spreadsheets/d/1AbC%2F../edit", std::nullopt},
      {"1AbC/../x", std::nullopt},
      {"1AbC?x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, key] : rows) EXPECT_EQ(spreadsheet_key(text), key) << text;
}

// Sets the variables of one case, and puts back what was there.
class EnvironmentCase {
 public:
  EnvironmentCase(const char* api, const char* bundle) {
    for (const char* name : NAMES) {
      if (const char* value = std::getenv(name)) _saved.emplace_back(name, value);
      ::unsetenv(name);
    }
    if (api) ::setenv("STAND_SHEETS_API", api, 1);
    if (bundle) ::setenv("STAND_CA_BUNDLE", bundle, 1);
  }
  ~EnvironmentCase() {
    for (const char* name : NAMES) ::unsetenv(name);
    for (const auto& [name, value] : _saved) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* NAMES[] = {"STAND_SHEETS_API", "STAND_CA_BUNDLE"};
  std::vector<std::pair<std::string, std::string>> _saved;
};

TEST(SheetsEndpoint, PublicServiceUnlessTheEnvironmentNamesAnother) {
  testing::TempDir dir;
  const auto bundle = (dir / "ca.pem").string();
  std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
  struct Row {
    const char* api;
    const char* bundle;
    std::string root;
    std::optional<std::string> extra_ca;
    int log_lines;
  };
  const Row rows[] = {
      {nullptr, nullptr, "https://sheets.googleapis.com", std::nullopt, 0},
      {"https://sheets.test.example/", nullptr, "https://sheets.test.example", std::nullopt, 1},
      {"http://127.0.0.1:8080", bundle.c_str(), "http://127.0.0.1:8080", bundle, 2},
      {"", "", "https://sheets.googleapis.com", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.api ? row.api : "(unset)");
    const EnvironmentCase environment(row.api, row.bundle);
    const testing::LogCapture log;
    const SheetsEndpoint endpoint = sheets_endpoint_from_environment();
    EXPECT_EQ(endpoint.api_root, row.root);
    EXPECT_EQ(endpoint.extra_ca_file ? std::optional(endpoint.extra_ca_file->string()) : std::nullopt, row.extra_ca);
    EXPECT_EQ(log.messages().size(), static_cast<std::size_t>(row.log_lines));
  }
}

TEST(SheetsEndpoint, PlainHttpToAnotherComputerOrAMissingCaFileIsRefused) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://sheets.test.example", nullptr}, {"ftp://127.0.0.1/", nullptr}, {nullptr, "/no/such/ca.pem"}};
  for (const auto& [api, bundle] : rows) {
    const EnvironmentCase environment(api, bundle);
    EXPECT_THROW(sheets_endpoint_from_environment(), std::invalid_argument) << (api ? api : bundle);
  }
}

TEST(MemorySink, WritesEachRunOnceAndFailsAsToldWithoutAddingAnything) {
  MemorySink sink;
  const stand::Run first{.serial = "A", .finished_at = "2024-05-01T14:03:09", .sync_id = "one"};
  const stand::Run second{.serial = "B", .finished_at = "2024-05-01T14:04:09", .sync_id = "two"};
  sink.fail_times = 1;
  EXPECT_THROW(sink.write_runs({first, second}), SheetsError);
  EXPECT_TRUE(sink.rows.empty());
  sink.write_runs({first, second});
  sink.write_runs({first, second});
  ASSERT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.rows[0], sheet_row(first));
  EXPECT_EQ(sink.rows[1], sheet_row(second));
}

}  // namespace
}  // namespace stand
