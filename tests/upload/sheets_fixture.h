#pragma once

// A results database in a temporary folder, a local Google with a key file for it, and the
// worksheet of the upload between them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_google.h"
#include "helpers/temp_dir.h"
#include "stand/results/storage.h"
#include "stand/upload/sheets.h"

namespace stand::testing {

inline constexpr const char* TITLE = "Результати";

class SheetsFixture : public ::testing::Test {
 protected:
  void SetUp() override { google.write_key_file(key_file); }

  std::unique_ptr<GoogleSheet> make_sheet(const std::string& title = TITLE, std::shared_ptr<Storage> database = nullptr,
                                          const std::string& spreadsheet = FakeGoogle::SPREADSHEET_KEY) {
    return std::make_unique<GoogleSheet>(key_file, spreadsheet, title, database ? database : storage,
                                         SheetsEndpoint{.api_root = google.api_root()});
  }

  // A worksheet on another local Google, with a key file of its own.
  std::unique_ptr<GoogleSheet> sheet_on(FakeGoogle& peer, std::shared_ptr<Storage> database) {
    const auto peer_key = dir / ("key-" + std::to_string(++_peers) + ".json");
    peer.write_key_file(peer_key);
    return std::make_unique<GoogleSheet>(peer_key, FakeGoogle::SPREADSHEET_KEY, TITLE, std::move(database),
                                         SheetsEndpoint{.api_root = peer.api_root()});
  }

  // A run that reached its cutoff, as the results database holds it.
  stand::Run finished_run(double capacity_ah = 2.5, Outcome outcome = Outcome::DONE) {
    return finished_run_in(*storage, capacity_ah, outcome);
  }
  stand::Run finished_run_in(Storage& database, double capacity_ah = 2.5, Outcome outcome = Outcome::DONE) {
    const stand::Run started = database.start_run(stand::Run{.serial = "SN-" + std::to_string(++_serials),
                                                             .stand = "2",
                                                             .position = 3,
                                                             .operator_ = "Петренко",
                                                             .started_at = "2024-05-01T11:00:00"});
    database.finish_run(*started.id, {.capacity_ah = capacity_ah, .outcome = outcome});
    return *database.get_run(*started.id);
  }
  std::vector<stand::Run> finished_runs(int count) {
    std::vector<stand::Run> runs;
    for (int i = 0; i < count; ++i) runs.push_back(finished_run(1.0 + i / 100.0));
    return runs;
  }

  // Where the database keeps the worksheet's reservations.
  std::string destination(const std::string& title = TITLE) const {
    return std::string(FakeGoogle::SPREADSHEET_KEY) + "/" + std::to_string(google.sheet(title).sheet_id);
  }

  // The rows of the worksheet whose H cell holds `sync_id`.
  std::vector<std::int64_t> rows_of(const std::string& sync_id, const std::string& title = TITLE) const {
    const FakeSheet sheet = google.sheet(title);
    std::vector<std::int64_t> rows;
    for (std::int64_t row = 1; row <= sheet.last_used_row(); ++row) {
      if (sheet.cell(row, ID_INDEX) == sync_id) rows.push_back(row);
    }
    return rows;
  }

  // A worksheet that the program set up before: header, hidden H, and `used` rows of data.
  void prepare_sheet(std::int64_t used_rows, std::int64_t row_count = 1000) {
    google.add_sheet(TITLE, row_count, ID_INDEX + 1);
    google.edit_sheet(TITLE, [&](FakeSheet& sheet) {
      for (std::size_t column = 0; column < HEADER.size(); ++column)
        sheet.set_cell(1, static_cast<std::int64_t>(column), std::string(HEADER[column]));
      sheet.set_cell(1, ID_INDEX, std::string(ID_TITLE));
      for (std::int64_t row = 2; row <= used_rows; ++row) {
        sheet.set_cell(row, 0, "01.01.2024");
        sheet.set_cell(row, ID_INDEX, "earlier-" + std::to_string(row));
      }
    });
  }

  TempDir dir;
  FakeGoogle google;
  std::filesystem::path key_file = dir / "key.json";
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(dir / "stand.db");

 private:
  int _serials = 0;
  int _peers = 0;
};

}  // namespace stand::testing
