#include "stand/upload/sheets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "stand/net/http.h"
#include "stand/upload/google_auth.h"
#include "stand/upload/sheets_api.h"
#include "stand/util/json_read.h"

namespace stand {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* HEADER_MISMATCH = "шапка аркуша не відповідає формату; виберіть порожній аркуш";
constexpr const char* NO_DATABASE = "немає локальної бази для надійної синхронізації";
constexpr const char* NO_SPREADSHEET_KEY =
    "у налаштуваннях немає ключа таблиці: вкажіть адресу виду https://docs.google.com/spreadsheets/d/… або сам ключ";
constexpr const char* UNKNOWN_EMAIL = "пошти з файла доступу";
constexpr const char* CLAIMED_BY_ANOTHER =
    "аркуш «{}» уже заповнює база результатів іншого стенда; виберіть для цієї бази окремий аркуш";
constexpr const char* HELD_BACK_FOR_RIVAL =
    "аркуш «{}» водночас позначила для себе база результатів іншого стенда; запис відкладено до наступної спроби";
constexpr const char* CLAIM_GONE = "з аркуша «{}» зникла позначка цієї бази результатів; її буде поставлено знову";
constexpr const char* ROW_TAKEN =
    "рядок {0} зайнятий іншими даними; очистьте рядок {0} у таблиці або виберіть для бази порожній аркуш";
// What every unusable key file asks of the operator, whatever is wrong with it.
constexpr const char* KEY_ACTION = "покладіть на місце файла доступу ключ сервісного облікового запису Google";
constexpr const char* UNCONFIRMED =
    "таблиця не підтвердила запис: оновлено рядків {} із {}, клітинок {} із {}; результати лишаються в черзі";

// Google's own timing: 3 s to connect, 10 s for a reply that stalls. A read of A:H grows with the
// worksheet; 64 MiB holds far more rows than a stand writes in its life.
constexpr net::Timeouts SHEETS_TIMEOUTS{
    .connect = std::chrono::seconds(3), .read = std::chrono::seconds(10), .total = std::chrono::seconds(60)};
constexpr std::size_t SHEETS_REPLY_LIMIT = 64 << 20;

const net::HttpError* as_http_error(const std::exception& failure) {
  return dynamic_cast<const net::HttpError*>(&failure);
}

// The failure's text, with Google's own explanation beside a refused request's status.
std::string failure_text(const std::exception& failure) {
  if (const auto* http = as_http_error(failure); http && http->kind() == net::FailureKind::HTTP_STATUS) {
    const auto reply = json_read::parse(http->body(), nullptr, false);
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
      const std::string message = reply["error"].value("message", "");
      if (!message.empty()) return fmt::format("{} ({})", http->what(), message);
    }
  }
  return failure.what();
}

// The HTTP status of the reply behind a failure, or of the failure that caused it.
std::optional<long> reply_status(const std::exception& failure) {
  if (const auto* http = as_http_error(failure); http && http->kind() == net::FailureKind::HTTP_STATUS)
    return http->status();
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& cause) {
    return reply_status(cause);
  } catch (...) {
  }
  return std::nullopt;
}

enum class Header { EMPTY, OURS, FOREIGN };

// The titles of H to L, which connecting writes over an accepted header: empty cells there get
// their titles, and the cells that hold them already keep them.
std::vector<std::string> titles_after_header() {
  std::vector<std::string> titles = {std::string(ID_TITLE)};
  titles.insert(titles.end(), CELL_HEADER.begin(), CELL_HEADER.end());
  return titles;
}

// Row 1 must be empty, or the seven titles followed in H to L by nothing or their own titles.
Header header_of(const CellRows& rows) {
  const auto blank = [](const std::string& cell) { return cell.empty(); };
  if (rows.empty() || std::ranges::all_of(rows.front(), blank)) return Header::EMPTY;
  const auto& row = rows.front();
  if (row.size() < HEADER.size() || !std::equal(HEADER.begin(), HEADER.end(), row.begin())) return Header::FOREIGN;
  const auto titles = titles_after_header();
  for (std::size_t i = 0; i < titles.size() && static_cast<std::size_t>(ID_INDEX) + i < row.size(); ++i) {
    const std::string& cell = row[static_cast<std::size_t>(ID_INDEX) + i];
    if (!cell.empty() && cell != titles[i]) return Header::FOREIGN;
  }
  return Header::OURS;
}

Json titles_row(const std::vector<std::string>& titles) { return Json::array({Json(titles)}); }

Json header_row() {
  std::vector<std::string> titles(HEADER.begin(), HEADER.end());
  const auto rest = titles_after_header();
  titles.insert(titles.end(), rest.begin(), rest.end());
  return titles_row(titles);
}

bool claimed_by(const SheetProperties& sheet, const std::string& database) {
  return std::ranges::any_of(sheet.metadata,
                             [&](const auto& entry) { return entry.first == CLAIM_KEY && entry.second == database; });
}

// The ids of the other databases that claim the worksheet.
std::vector<std::string> rival_claims(const SheetProperties& sheet, const std::string& database) {
  std::vector<std::string> rivals;
  for (const auto& [key, value] : sheet.metadata) {
    if (key == CLAIM_KEY && value != database) rivals.push_back(value);
  }
  return rivals;
}

std::string destination_of(const std::string& spreadsheet_id, std::int64_t sheet_id) {
  return fmt::format("{}/{}", spreadsheet_id, sheet_id);
}

// A reply of 200 that does not say that every row and cell was written confirms nothing (a proxy
// may answer "{}"): the runs stay in the queue, and the next write finds by their ids whatever
// did arrive.
void require_confirmed(const UpdatedCount& reported, std::int64_t rows) {
  const std::int64_t cells = rows * SHEET_COLUMNS;
  if (reported.rows != rows || reported.cells != cells)
    throw SheetsError(fmt::format(UNCONFIRMED, reported.rows, rows, reported.cells, cells));
}

// A number rounded to `decimals`, or an empty text that clears the cell when there is none.
Json number_or_blank(std::optional<double> value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return value ? Json(std::round(*value * scale) / scale) : Json("");
}

// A1:L of the run's reserved row: the row as the worksheet shows it, with the capacity as a
// number rather than a text, the run's identity in H, and its cell, resistance, group and starting
// voltage after it.
// The values go in RAW, so a cell's id that looks like a formula or a number stays its own text.
Json reserved_row_update(const std::string& title, std::int64_t row, const Run& run) {
  auto texts = sheet_row(run);
  Json cells = Json::array();
  for (std::size_t i = 0; i < 6; ++i) cells.push_back(std::move(texts[i]));
  cells.push_back(number_or_blank(run.capacity_ah, 6));
  cells.push_back(run.sync_id);
  cells.push_back(run.cell);
  cells.push_back(number_or_blank(run.ir_mohm, 1));
  cells.push_back(run.grade);
  cells.push_back(number_or_blank(run.start_volts, 3));
  return {{"range", a1_range(title, fmt::format("A{0}:{1}{0}", row, LAST_COLUMN))},
          {"majorDimension", "ROWS"},
          {"values", Json::array({cells})}};
}

bool holds_values(const CellRows& rows, std::int64_t row) {
  const auto& cells = rows[static_cast<std::size_t>(row - 1)];
  return std::ranges::any_of(cells, [](const std::string& cell) { return !cell.empty(); });
}

}  // namespace

GoogleSheet::GoogleSheet(std::filesystem::path credentials_file, std::string spreadsheet, std::string worksheet_title,
                         std::shared_ptr<Storage> storage, SheetsEndpoint endpoint)
    : _credentials_file(std::move(credentials_file)),
      _spreadsheet(std::move(spreadsheet)),
      _worksheet_title(std::move(worksheet_title)),
      _storage(std::move(storage)),
      _endpoint(std::move(endpoint)),
      _http(std::make_unique<net::HttpClient>(net::HttpOptions{.timeouts = SHEETS_TIMEOUTS,
                                                               .max_reply_bytes = SHEETS_REPLY_LIMIT,
                                                               .extra_ca_file = _endpoint.extra_ca_file})) {}

GoogleSheet::~GoogleSheet() = default;

bool GoogleSheet::check() {
  if (_worksheet) return false;
  _connect();
  return true;
}

GoogleSheet::Worksheet& GoogleSheet::_connect() {
  if (_worksheet) return *_worksheet;
  std::error_code error;
  if (!std::filesystem::exists(_credentials_file, error))
    throw SheetsNeedsOperator(fmt::format("немає файла доступу {}; {}", key_file_text(_credentials_file), KEY_ACTION));
  try {
    _worksheet = _open();
  } catch (const std::exception&) {
    _raise("таблиця недоступна");
  }
  return *_worksheet;
}

GoogleSheet::Worksheet GoogleSheet::_open() {
  const auto key = spreadsheet_key(_spreadsheet);
  if (!key) throw SheetsNeedsOperator(NO_SPREADSHEET_KEY);
  SheetsApi& api = _api_for(*key);
  const std::optional<std::string> database = _storage ? std::optional(_storage->database_id()) : std::nullopt;

  const auto sheets = api.sheets();
  const auto found = std::ranges::find(sheets, _worksheet_title, &SheetProperties::title);
  if (found != sheets.end() && database) _settle_claims(*found, *database);
  const SheetProperties sheet =
      found != sheets.end() ? *found : api.add_sheet(_worksheet_title, NEW_SHEET_ROWS, SHEET_COLUMNS);
  if (sheet.column_count < SHEET_COLUMNS)
    api.batch_update(Json::array({append_dimension(sheet.sheet_id, "COLUMNS", SHEET_COLUMNS - sheet.column_count)}));

  const std::string header_range = a1_range(_worksheet_title, fmt::format("A1:{}1", LAST_COLUMN));
  switch (header_of(api.values(header_range))) {
    case Header::FOREIGN: throw SheetsNeedsOperator(HEADER_MISMATCH);
    case Header::EMPTY: api.update_values(header_range, header_row()); break;
    case Header::OURS:
      api.update_values(a1_range(_worksheet_title, fmt::format("{}1:{}1", ID_COLUMN, LAST_COLUMN)),
                        titles_row(titles_after_header()));
      break;
  }

  Json layout = Json::array({hide_columns(sheet.sheet_id, ID_INDEX, ID_INDEX + 1)});
  if (database && !claimed_by(sheet, *database))
    layout.push_back(create_sheet_metadata(sheet.sheet_id, CLAIM_KEY, *database));
  api.batch_update(std::move(layout));
  return Worksheet{.spreadsheet_id = *key, .sheet_id = sheet.sheet_id};
}

// Two databases that claimed one worksheet at the same moment would reserve the same rows, each
// on its own, and the later write would overwrite the other's results. Only a database that has
// written there goes on; any other gives its claim up, so that the rival may go on, and refuses
// the worksheet. When neither has written yet, the database with the lower id first holds back
// for one try instead of giving up: otherwise both would give up and, flushing to the same 30 s
// rhythm, meet again at their next tries.
void GoogleSheet::_settle_claims(const SheetProperties& sheet, const std::string& database) {
  const std::vector<std::string> rivals = rival_claims(sheet, database);
  if (rivals.empty()) {
    _held_back = false;
    return;
  }
  const bool mine = claimed_by(sheet, database);
  if (mine && _storage->has_sheet_rows(destination_of(_api->spreadsheet_id(), sheet.sheet_id))) return;
  const bool lowest = std::ranges::all_of(rivals, [&](const std::string& rival) { return database < rival; });
  if (mine && lowest && !_held_back) {
    _held_back = true;
    throw SheetsError(fmt::format(HELD_BACK_FOR_RIVAL, sheet.title));
  }
  _held_back = false;
  _worksheet.reset();  // the next call connects afresh and finds out again
  if (mine) _api->batch_update(Json::array({delete_sheet_metadata(sheet.sheet_id, CLAIM_KEY, database)}));
  throw SheetsNeedsOperator(fmt::format(CLAIMED_BY_ANOTHER, sheet.title));
}

// The key file is read afresh on every connect, so a replaced key takes effect; the token
// survives while the key is the same.
SheetsApi& GoogleSheet::_api_for(const std::string& spreadsheet_id) {
  ServiceAccountKey key = ServiceAccountKey::load(_credentials_file);
  if (!_token || _token->key().client_email() != key.client_email() ||
      _token->key().private_key_id() != key.private_key_id()) {
    _token = std::make_unique<AccessToken>(std::move(key), *_http);
  }
  _api = std::make_unique<SheetsApi>(_endpoint.api_root, spreadsheet_id, *_http, *_token);
  return *_api;
}

void GoogleSheet::_raise(std::string_view step) const {
  try {
    throw;
  } catch (const SheetsError&) {
    throw;
  } catch (const StorageError&) {
    throw;  // the local database's own, which the syncer tells apart
  } catch (const CredentialError& failure) {
    if (!failure.transient()) throw SheetsNeedsOperator(fmt::format("{}; {}", failure.what(), KEY_ACTION));
    throw SheetsError(fmt::format("{}: {}", step, failure.what()));
  } catch (const std::exception& failure) {
    if (auto denied = _denied(failure)) throw *denied;
    throw SheetsError(fmt::format("{}: {}", step, failure_text(failure)));
  }
}

std::optional<SheetsAccessError> GoogleSheet::_denied(const std::exception& failure) const {
  const auto status = reply_status(failure);
  if (!status || (*status != 403 && *status != 404)) return std::nullopt;
  std::string who;
  try {
    who = service_account_email();
  } catch (const SheetsError&) {
  }
  if (who.empty()) who = UNKNOWN_EMAIL;
  return SheetsAccessError(fmt::format("немає прав на таблицю: «Поділитися» → редактор для\n{}", who));
}

std::string GoogleSheet::service_account_email() const {
  nlohmann::json document;
  try {
    document = read_key_document(_credentials_file);
  } catch (const CredentialError& error) {
    throw SheetsError(error.what());
  }
  const auto email = document.find("client_email");
  return email != document.end() && email->is_string() ? email->get<std::string>() : std::string();
}

void GoogleSheet::write_runs(const std::vector<Run>& runs) {
  if (runs.empty()) return;
  if (!_storage) throw SheetsError(NO_DATABASE);
  const Worksheet worksheet = _connect();  // a copy: a refusal of the claim drops the connection
  try {
    _write_reserved(worksheet, runs);
  } catch (const SheetsError&) {
    throw;
  } catch (const std::exception&) {
    _worksheet.reset();
    _raise("синхронізація не підтверджена");
  }
}

namespace {

// What the worksheet would show of the run, or why it cannot: its texts, and the finish time that
// gives the date and time columns.
std::optional<std::string> unshowable(const Run& run) {
  if (auto text = unsendable_text(run)) return text;
  try {
    sheet_row(run);
  } catch (const std::invalid_argument&) {
    return "час завершення не читається";
  }
  return std::nullopt;
}

}  // namespace

void GoogleSheet::send(const std::vector<Run>& runs, RunReceipts& receipts) {
  std::vector<Run> showable;
  for (const Run& run : runs) {
    if (auto reason = unshowable(run))
      receipts.refused(run, *reason);
    else
      showable.push_back(run);
  }
  write_runs(showable);
  receipts.confirmed(showable);
}

void GoogleSheet::_write_reserved(const Worksheet& worksheet, const std::vector<Run>& runs) {
  // The one read that the claim costs: a database that claimed the worksheet at the same moment
  // as this one shows here before any row is reserved. The row count comes with it.
  const SheetProperties sheet = _properties_now(worksheet);
  const std::string database = _storage->database_id();
  _settle_claims(sheet, database);
  if (!claimed_by(sheet, database)) throw std::runtime_error(fmt::format(CLAIM_GONE, sheet.title));

  const CellRows rows = _api->values(a1_range(_worksheet_title, fmt::format("A:{}", LAST_COLUMN)));
  const auto used = static_cast<std::int64_t>(rows.size());
  std::map<std::string, std::int64_t> written;  // sync_id -> row; row 1 maps "RunID"
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() > ID_INDEX && !rows[r][ID_INDEX].empty())
      written.emplace(rows[r][ID_INDEX], static_cast<std::int64_t>(r + 1));
  }

  const std::string destination = destination_of(worksheet.spreadsheet_id, worksheet.sheet_id);
  Json updates = Json::array();
  std::int64_t largest = 0;
  for (const Run& run : runs) {
    if (written.contains(run.sync_id)) continue;  // an earlier write whose reply was lost
    const std::int64_t row = _storage->reserve_sheet_row(destination, run.sync_id, used + 1);
    if (row <= used && holds_values(rows, row)) throw SheetsNeedsOperator(fmt::format(ROW_TAKEN, row));
    updates.push_back(reserved_row_update(_worksheet_title, row, run));
    largest = std::max(largest, row);
  }
  if (updates.empty()) return;
  // Grows from the row count Google reports now: rows that anyone added since stay, and the
  // worksheet never shrinks.
  if (largest > sheet.row_count)
    _api->batch_update(
        Json::array({append_dimension(sheet.sheet_id, "ROWS", largest + ROWS_TO_SPARE - sheet.row_count)}));
  const auto batch_rows = static_cast<std::int64_t>(updates.size());
  require_confirmed(_api->batch_update_values(std::move(updates)), batch_rows);
}

SheetProperties GoogleSheet::_properties_now(const Worksheet& worksheet) {
  const auto sheets = _api->sheets();
  const auto current = std::ranges::find(sheets, worksheet.sheet_id, &SheetProperties::sheet_id);
  if (current == sheets.end())
    throw std::runtime_error(fmt::format("аркуша «{}» більше немає в таблиці", _worksheet_title));
  return *current;
}

void GoogleSheet::append_rows(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  _connect();
  try {
    _api->append_values(a1_range(_worksheet_title, fmt::format("A:{}", ID_COLUMN)), Json(rows));
  } catch (const std::exception&) {
    _worksheet.reset();
    _raise("рядок не записався");
  }
}

void MemorySink::write_runs(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (_written.contains(run.sync_id)) continue;
    append_rows({sheet_row(run)});
    _written.insert(run.sync_id);
  }
}

void MemorySink::append_rows(const std::vector<std::vector<std::string>>& new_rows) {
  if (fail_times > 0) {
    --fail_times;
    throw SheetsError("мережа недоступна");
  }
  rows.insert(rows.end(), new_rows.begin(), new_rows.end());
}

}  // namespace stand
