#pragma once

// The calls of the Sheets API v4 REST interface that the worksheet uses, for one spreadsheet.
// Every call carries the service account's bearer token, and goes only to the configured API
// root. A token that Google refuses (HTTP 401) is renewed and the call sent once more at once. A
// failure is the HTTP client's HttpError or std::runtime_error for a reply that is not what the
// API promises.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stand/net/http.h"
#include "stand/upload/google_auth.h"

namespace stand {

struct SheetProperties {
  std::int64_t sheet_id = 0;
  std::string title;
  std::int64_t row_count = 0;
  std::int64_t column_count = 0;
  std::vector<std::pair<std::string, std::string>> metadata;  // developer metadata: key, value
};

// What a write of values reports as done: rows and cells that it updated.
struct UpdatedCount {
  std::int64_t rows = 0;
  std::int64_t cells = 0;
};

// Cells as the API lists them: rows down to the last with a value, each up to its last value.
using CellRows = std::vector<std::vector<std::string>>;

// "'{title}'!{cells}", the title quoted as A1 notation wants it ("'" doubled).
std::string a1_range(std::string_view title, std::string_view cells);

// Requests of spreadsheets.batchUpdate.
nlohmann::ordered_json append_dimension(std::int64_t sheet_id, std::string_view dimension, std::int64_t length);
nlohmann::ordered_json hide_columns(std::int64_t sheet_id, int start, int end);  // zero-based, end excluded
nlohmann::ordered_json create_sheet_metadata(std::int64_t sheet_id, std::string_view key, std::string_view value);
nlohmann::ordered_json delete_sheet_metadata(std::int64_t sheet_id, std::string_view key, std::string_view value);

class SheetsApi {
 public:
  SheetsApi(std::string api_root, std::string spreadsheet_id, net::HttpClient& http, AccessToken& token);

  const std::string& spreadsheet_id() const { return _spreadsheet_id; }

  // spreadsheets.get: every sheet's properties and developer metadata.
  std::vector<SheetProperties> sheets();
  // spreadsheets.batchUpdate with addSheet.
  SheetProperties add_sheet(std::string_view title, std::int64_t rows, std::int64_t columns);
  // spreadsheets.batchUpdate: the requests apply together or not at all.
  void batch_update(nlohmann::ordered_json requests);
  // values.get of an A1 range, as formatted texts.
  CellRows values(const std::string& range);
  // values.update of one range with RAW input.
  void update_values(const std::string& range, nlohmann::ordered_json rows);
  // values.batchUpdate with RAW input; `data` lists {range, values}. The totals as the reply
  // states them: zero for what it leaves out.
  UpdatedCount batch_update_values(nlohmann::ordered_json data);
  // values.append after the table in `range`, USER_ENTERED, inserting rows.
  void append_values(const std::string& range, nlohmann::ordered_json rows);

 private:
  // The reply object, read with the depth limit.
  nlohmann::json call(net::Method method, const std::string& path, const nlohmann::ordered_json* body);
  net::Request authorised(net::Request request);  // with the bearer token

  const std::string _root;  // ends without "/"
  const std::string _spreadsheet_id;
  net::HttpClient& _http;
  AccessToken& _token;
};

}  // namespace stand
