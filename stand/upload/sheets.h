#pragma once

// The worksheet that results are uploaded to. Runs reach it only out of the results database,
// each into a row reserved for it there beforehand, with its identity in the hidden column H:
// a write repeated after a failure lands in the same row or is found done, so no run ever gets
// a second row. A worksheet belongs to one database: the first database that fills it claims
// it, and every other is refused, because two databases would reserve the same rows. Two stands
// may claim one worksheet at the same moment, so the claim is looked at again before every write.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stand/results/storage.h"

namespace stand {

namespace net {
class HttpClient;
}
class AccessToken;
class SheetsApi;
struct SheetProperties;

// The titles of columns A to G, in this order; H holds the run's identity and is hidden.
inline constexpr std::array<std::string_view, 7> HEADER = {
    "Дата", "Час", "Оператор", "Стенд", "Позиція", "ID навантажувача", "Ємність, Аг"};
inline constexpr int ID_INDEX = 7;  // zero-based column of the identity, right after the titles
inline constexpr char ID_COLUMN = 'A' + ID_INDEX;
inline constexpr std::string_view ID_TITLE = "RunID";
// The titles of columns I to L, after the identity: the cell, its resistance, its group and its
// rested voltage before the start. They came later than the rest, so a worksheet that holds
// results already gets them beside its rows.
inline constexpr std::array<std::string_view, 4> CELL_HEADER = {"Елемент", "Опір, мОм", "Група",
                                                                "Напруга на старті, В"};
inline constexpr int CELL_INDEX = ID_INDEX + 1;
inline constexpr int SHEET_COLUMNS = CELL_INDEX + static_cast<int>(CELL_HEADER.size());
inline constexpr char LAST_COLUMN = 'A' + SHEET_COLUMNS - 1;
// The developer-metadata key by which a database claims its worksheet; the value is its id.
inline constexpr std::string_view CLAIM_KEY = "stand-database";

// The run as the worksheet shows it under HEADER, seven texts: the finish date "01.05.2024" and
// time "14:03" (now while the run has not finished), operator, stand, position, serial and the
// capacity with three decimals and a decimal comma, "2,875".
std::vector<std::string> sheet_row(const Run& run);

// The spreadsheet cannot be used: no network, no rights, a wrong key or a wrong layout. The text
// goes to the operator unchanged.
class SheetsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Trying again will not help until a person changes something: shares the spreadsheet, clears a
// row, chooses another worksheet, replaces the key file. The text says what to do.
class SheetsNeedsOperator : public SheetsError {
 public:
  using SheetsError::SheetsError;
};

// Google refused access: the spreadsheet is not shared with the service account as an editor.
class SheetsAccessError : public SheetsNeedsOperator {
 public:
  using SheetsNeedsOperator::SheetsNeedsOperator;
};

// Where the spreadsheet service is reached. Tests and trials against a local peer replace both.
struct SheetsEndpoint {
  std::string api_root = "https://sheets.googleapis.com";
  std::optional<std::filesystem::path> extra_ca_file;  // trusted besides the system's authorities
};

// The public service, unless STAND_SHEETS_API names another root or STAND_CA_BUNDLE a CA file to
// trust as well (each is logged when set). std::invalid_argument for a root that is neither
// https nor plain http to this computer, and for a CA file that does not exist.
SheetsEndpoint sheets_endpoint_from_environment();

// The spreadsheet's key from its address ("https://docs.google.com/spreadsheets/d/{key}/edit")
// or the bare key: letters, digits, "-" and "_". Absent when the text holds none.
std::optional<std::string> spreadsheet_key(std::string_view spreadsheet);

// What a sink says of single runs while it sends a batch, as soon as it knows.
class RunReceipts {
 public:
  virtual ~RunReceipts() = default;
  // The runs are at the destination for good.
  virtual void confirmed(std::span<const Run> runs) = 0;
  // The destination cannot take the run for what it holds (a text that is not UTF-8, a time that
  // cannot be read); `reason` says what, in words the operator reads.
  virtual void refused(const Run& run, const std::string& reason) = 0;
};

// Why `run` cannot go anywhere as it is: a text that is not UTF-8 or holds a NUL byte (a
// destination would refuse it, or cut it short without a word); absent when nothing is wrong.
std::optional<std::string> unsendable_text(const Run& run);

// Where runs are written.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Writes every run so that each stands there exactly once; returns only when all of them are
  // confirmed, and fails otherwise.
  virtual void write_runs(const std::vector<Run>& runs) = 0;
  // Sends the batch, telling `receipts` of each run confirmed or refused; a refused run does not
  // stop the others. Fails for what stops the batch; the runs confirmed before stay confirmed.
  // By default the whole batch is written and confirmed at once.
  virtual void send(const std::vector<Run>& runs, RunReceipts& receipts);
  // Opens the destination without touching result rows. Returns whether it asked the destination
  // now: false when it was open already, or when the sink has no destination to open (it counts as
  // reachable).
  virtual bool check() { return false; }
  // What the operator should know of the destination while the upload goes on (another stand
  // sending under the same name, say); empty when nothing. Read after `check` or `send`.
  virtual std::string warning() const { return {}; }
};

class GoogleSheet : public RowSink {
 public:
  static constexpr std::int64_t NEW_SHEET_ROWS = 1000;
  static constexpr std::int64_t ROWS_TO_SPARE = 100;  // left free below the highest row written

  // Touches neither the network nor the key file: the spreadsheet is first reached by `check`
  // or `write_runs`.
  GoogleSheet(std::filesystem::path credentials_file, std::string spreadsheet,
              std::string worksheet_title = "Результати", std::shared_ptr<Storage> storage = nullptr,
              SheetsEndpoint endpoint = {});
  ~GoogleSheet() override;

  // Connects: finds or adds the worksheet, checks its header (adding the titles of I to L to a
  // header that has none there yet), hides column H and claims it for
  // the database; once connected, nothing goes out. SheetsError; SheetsNeedsOperator for what a
  // person must mend, SheetsAccessError among it when Google refuses access; StorageError from the
  // database.
  bool check() override;
  // The reserved-row write: one read of the worksheet's claims and size, one read of A:L, at
  // most one growth, one batch of RAW values that counts only when its reply confirms every row
  // and cell.
  void write_runs(const std::vector<Run>& runs) override;
  // Sets aside a run that the worksheet could not show as it is, and writes the rest as `write_runs`.
  void send(const std::vector<Run>& runs, RunReceipts& receipts) override;
  // Appends rows of texts after the last row, as if typed in (USER_ENTERED).
  void append_rows(const std::vector<std::vector<std::string>>& rows);
  // The key file's "client_email", empty when it has none; SheetsError when it is unreadable.
  std::string service_account_email() const;

 private:
  struct Worksheet {
    std::string spreadsheet_id;
    std::int64_t sheet_id = 0;
  };

  Worksheet& _connect();
  Worksheet _open();
  // Inside a handler: the failure being handled as the upload reports it, `step` naming what
  // failed when it may pass by itself ("таблиця недоступна: …").
  [[noreturn]] void _raise(std::string_view step) const;
  std::optional<SheetsAccessError> _denied(const std::exception& failure) const;
  SheetsApi& _api_for(const std::string& spreadsheet_id);
  void _settle_claims(const SheetProperties& sheet, const std::string& database);
  SheetProperties _properties_now(const Worksheet& worksheet);
  void _write_reserved(const Worksheet& worksheet, const std::vector<Run>& runs);

  const std::filesystem::path _credentials_file;
  const std::string _spreadsheet;
  const std::string _worksheet_title;
  const std::shared_ptr<Storage> _storage;
  const SheetsEndpoint _endpoint;

  // Used only on the thread that uploads, under the syncer's lock.
  std::unique_ptr<net::HttpClient> _http;
  std::unique_ptr<AccessToken> _token;  // kept across connects while the key stays the same
  std::unique_ptr<SheetsApi> _api;
  std::optional<Worksheet> _worksheet;  // the connection: absent until connected, and after a failure
  // This database last kept its claim beside a rival's but wrote nothing, to let the rival give way.
  bool _held_back = false;
};

// A sink in memory, for tests and trials: rows as `sheet_row` gives them.
class MemorySink : public RowSink {
 public:
  void write_runs(const std::vector<Run>& runs) override;
  // Fails with "мережа недоступна" while `fail_times` lasts, counting it down.
  void append_rows(const std::vector<std::vector<std::string>>& new_rows);

  std::vector<std::vector<std::string>> rows;
  int fail_times = 0;  // how many further appends fail

 private:
  std::set<std::string> _written;  // sync_ids
};

}  // namespace stand
