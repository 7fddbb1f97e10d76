#pragma once

// A local Google for the spreadsheet upload: the OAuth token endpoint of a service account and
// the Sheets API v4 calls that the worksheet uses, over spreadsheets in memory with real row and
// column counts, sheet ids, hidden columns and developer metadata. It checks what Google checks
// (the JWT's signature, audience, scopes and lifetime; the bearer token; ranges within the grid)
// and answers in Google's shapes. It can be told to answer with an error status, to hang until
// released, to apply a batch of values and then cut its reply off or answer something else than
// Google would, and to hold reads of the spreadsheet until several clients have asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stand::testing {

class LocalServer;

struct FakeSheet {
  std::int64_t sheet_id = 0;
  std::string title;
  std::int64_t row_count = 1000;
  std::int64_t column_count = 26;
  std::vector<std::vector<nlohmann::json>> cells;             // [row - 1][column]; null or "" is an empty cell
  std::set<std::int64_t> hidden_columns;                      // zero-based
  std::vector<std::pair<std::string, std::string>> metadata;  // developer metadata on the sheet: key, value

  // The cell at a 1-based row and a zero-based column; null when empty or outside the grid.
  nlohmann::json cell(std::int64_t row, std::int64_t column) const;
  void set_cell(std::int64_t row, std::int64_t column, nlohmann::json value);
  // Row `row` as the API lists it: texts up to the last non-empty cell.
  std::vector<std::string> row_texts(std::int64_t row) const;
  // The last row with a value in any column; 0 for an empty sheet.
  std::int64_t last_used_row() const;
};

// How many calls of each kind the fake answered (including those told to fail).
struct FakeCounts {
  int token = 0;
  int spreadsheet_get = 0;
  int batch_update = 0;  // spreadsheets.batchUpdate
  int values_get = 0;
  int values_update = 0;
  int values_batch_update = 0;
  int values_append = 0;

  int sheets_calls() const {
    return spreadsheet_get + batch_update + values_get + values_update + values_batch_update + values_append;
  }
};

class FakeGoogle {
 public:
  static constexpr const char* SPREADSHEET_KEY = "1StandTestSpreadsheet_0123456789-abcdefgh";
  static constexpr const char* CLIENT_EMAIL = "stand-uploader@stand-test.iam.gserviceaccount.com";
  static constexpr const char* PRIVATE_KEY_ID = "6c1f3d0e9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
  static constexpr const char* FIRST_SHEET = "Аркуш1";  // the sheet every new spreadsheet has, with id 0

  // Serves at once, with one spreadsheet (SPREADSHEET_KEY) holding FIRST_SHEET.
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string api_root() const;   // "http://127.0.0.1:{port}"
  std::string token_uri() const;  // the token endpoint under the same root

  // The key file as Google issues it, with the test key and this fake's token endpoint.
  nlohmann::ordered_json key_document() const;
  void write_key_file(const std::filesystem::path& file) const;

  // ---- the spreadsheets ----
  void add_spreadsheet(const std::string& key);
  std::int64_t add_sheet(const std::string& title, std::int64_t rows = 1000, std::int64_t columns = 26,
                         const std::string& key = SPREADSHEET_KEY);
  bool has_sheet(const std::string& title, const std::string& key = SPREADSHEET_KEY) const;
  FakeSheet sheet(const std::string& title, const std::string& key = SPREADSHEET_KEY) const;
  void edit_sheet(const std::string& title, const std::function<void(FakeSheet&)>& change,
                  const std::string& key = SPREADSHEET_KEY);
  // The valueInputOption of the latest values call.
  std::string last_value_input() const;
  // The claims of the latest assertion that the token endpoint accepted.
  nlohmann::json last_claims() const;

  // ---- faults ----
  // The next `times` Sheets calls answer `status` with Google's error document.
  void fail_next(int status, int times = 1);
  // The next token request is refused with `status`.
  void refuse_next_token(int status);
  // Every token issued so far stops being valid.
  void revoke_tokens();
  // The next Sheets call waits, before doing anything, until `release` (or the fake's end).
  void hang_next();
  bool wait_until_hanging(std::chrono::milliseconds deadline);
  void release();
  // The next values:batchUpdate is applied, and its reply is then cut off mid-way.
  void drop_next_batch_reply();
  // The next values:batchUpdate answers 200 with `reply` instead of Google's: after applying its
  // values when `apply` (a proxy that lost Google's reply), and without (one that never passed
  // the request on).
  void replace_next_batch_reply(nlohmann::json reply, bool apply);
  // The next `count` spreadsheets.get calls wait until all of them have arrived, at most
  // GATHER_LIMIT, so that each of `count` clients reads the spreadsheet before any changes it.
  void gather_next_reads(int count);
  static constexpr std::chrono::seconds GATHER_LIMIT{5};

  FakeCounts counts() const;
  void reset_counts();

 private:
  struct State;
  std::shared_ptr<State> _state;
  std::unique_ptr<LocalServer> _local;
};

}  // namespace stand::testing
