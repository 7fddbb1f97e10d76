#pragma once

// The spreadsheets of the fake Google and what the Sheets API v4 does to them, without HTTP:
// A1 ranges, values read and written, rows appended, and the requests of a batch update. A
// request that Google would refuse raises ApiRefusal with Google's status and a message like
// Google's; a batch is checked whole before any of it applies.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_google.h"

namespace stand::testing::fake_sheets {

using Json = nlohmann::json;

struct ApiRefusal : std::runtime_error {
  ApiRefusal(int status_, const std::string& message) : std::runtime_error(message), status(status_) {}
  int status;
};

struct Spreadsheet {
  std::string key;
  std::vector<FakeSheet> sheets;
  std::int64_t next_sheet_id = 1'000'001;
  std::int64_t next_metadata_id = 1;

  FakeSheet& sheet_titled(const std::string& title);  // ApiRefusal 400 when there is none
  FakeSheet* sheet_with_id(std::int64_t id);
};

// An A1 range: "'Title'!A1:H1", "'Title'!A:H", "Title!H1", "'Title'". Absent ends are unbounded.
struct Range {
  std::string title;
  std::int64_t first_row = 1;
  std::optional<std::int64_t> last_row;
  std::int64_t first_column = 0;
  std::optional<std::int64_t> last_column;
  bool single_cell = false;  // a write may grow from it to the right and down
};
Range parse_range(std::string_view text);  // ApiRefusal 400 "Unable to parse range"

// spreadsheets.get, in Google's shape (a sheet id of 0 is left out, as proto3 JSON does).
Json spreadsheet_document(const Spreadsheet& spreadsheet);
// values.get with FORMATTED_VALUE: rows to the last with a value, each to its last value.
Json read_values(Spreadsheet& spreadsheet, const std::string& range);
// values.update and one range of values.batchUpdate: the values go at the range's top left.
Json write_values(Spreadsheet& spreadsheet, const std::string& range, const Json& values);
// values.batchUpdate's reply over the responses of its ranges, with Google's totals: rows, columns
// and sheets that any range touched, each counted once, and all cells written.
Json values_batch_reply(const Spreadsheet& spreadsheet, const Json& responses);
// values.append: after the last row with a value in the range's columns.
Json append_values(Spreadsheet& spreadsheet, const std::string& range, const Json& values, bool insert_rows);
// spreadsheets.batchUpdate; the replies in order.
Json apply_requests(Spreadsheet& spreadsheet, const Json& requests);

}  // namespace stand::testing::fake_sheets
