#include "stand/results/storage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "stand/results/storage_sql.h"
#include "stand/util/text.h"

namespace stand {
namespace {

namespace sql = storage_sql;

constexpr std::size_t UUID_BYTES = 16;
constexpr std::array OUTCOMES = {Outcome::RUNNING, Outcome::DONE, Outcome::STOPPED, Outcome::FAILED};
constexpr const char* CLOSED = "базу результатів уже закрито";

int result_code(const SQLite::Exception& error) {
  if (error.getExtendedErrorCode() >= 0) return error.getExtendedErrorCode();
  // SQLiteCpp's own refusals (an unknown column name, say) carry no code of SQLite's.
  return error.getErrorCode() >= 0 ? error.getErrorCode() : SQLITE_ERROR;
}

StorageError storage_error(const SQLite::Exception& error) { return StorageError(result_code(error), error.what()); }

// SQLite would store a NaN as NULL, and an infinity is no measurement: neither may reach a file
// that the worksheet and the operator read.
void require_finite(std::initializer_list<std::pair<const char*, double>> fields) {
  for (const auto& [name, value] : fields) {
    if (!std::isfinite(value))
      throw std::invalid_argument(fmt::format("{} має бути скінченним числом: {}", name, value));
  }
}

// One operation, whole under the storage's lock, on the open connection. What SQLite raises
// leaves as StorageError; a transaction the operation began has been rolled back by its guard
// on the way out.
template <typename Connection, typename Operation>
auto under_lock(std::recursive_mutex& lock, const std::unique_ptr<Connection>& connection, Operation&& operation) {
  std::lock_guard guard(lock);
  if (!connection) throw StorageError(SQLITE_MISUSE, CLOSED);
  try {
    return operation(*connection);
  } catch (const SQLite::Exception& error) {
    throw storage_error(error);
  }
}

// A prepared statement lent out for one use; it is reset on the way out, so that no read stays
// open (a pending read would pin an old snapshot of the file) whatever escaped.
class Query {
 public:
  explicit Query(SQLite::Statement& statement) : _statement(statement) {}
  ~Query() { _statement.tryReset(); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  SQLite::Statement* operator->() { return &_statement; }
  SQLite::Statement& operator*() { return _statement; }

 private:
  SQLite::Statement& _statement;
};

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<double> optional_number(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getDouble();
}

Outcome stored_outcome(const SQLite::Column& column, std::int64_t run_id) {
  const std::string word = column.getString();
  if (const auto outcome = parse_outcome(word)) return *outcome;
  throw StorageError(SQLITE_MISMATCH,
                     fmt::format("запис {} у базі результатів має невідомий результат \"{}\"", run_id, word));
}

// Where each field of `Run` stands in the result of a `SELECT * FROM runs`, looked up by
// column name once per query rather than once per row.
struct RunColumns {
  explicit RunColumns(const SQLite::Statement& query)
      : id(query.getColumnIndex("id")),
        serial(query.getColumnIndex("serial")),
        stand(query.getColumnIndex("stand")),
        position(query.getColumnIndex("position")),
        operator_(query.getColumnIndex("operator")),
        started_at(query.getColumnIndex("started_at")),
        finished_at(query.getColumnIndex("finished_at")),
        current_a(query.getColumnIndex("current_set")),
        cutoff_v(query.getColumnIndex("cutoff_volts")),
        capacity_ah(query.getColumnIndex("capacity_ah")),
        energy_wh(query.getColumnIndex("energy_wh")),
        last_volts(query.getColumnIndex("last_volts")),
        outcome(query.getColumnIndex("outcome")),
        note(query.getColumnIndex("note")),
        synced_at(query.getColumnIndex("synced_at")),
        sync_id(query.getColumnIndex("sync_id")),
        cell(query.getColumnIndex("cell")),
        ir_mohm(query.getColumnIndex("ir_mohm")),
        ir_end_mohm(query.getColumnIndex("ir_end_mohm")),
        grade(query.getColumnIndex("grade")),
        expected_ah(query.getColumnIndex("expected_ah")),
        lab_synced_at(query.getColumnIndex("lab_synced_at")) {}

  Run read(const SQLite::Statement& row) const {
    const std::int64_t run_id = row.getColumn(id).getInt64();
    return Run{
        .serial = row.getColumn(serial).getString(),
        .stand = row.getColumn(stand).getString(),
        .position = row.getColumn(position).getInt(),
        .operator_ = row.getColumn(operator_).getString(),
        .started_at = row.getColumn(started_at).getString(),
        .finished_at = optional_text(row.getColumn(finished_at)),
        .current_a = row.getColumn(current_a).getDouble(),
        .cutoff_v = row.getColumn(cutoff_v).getDouble(),
        .capacity_ah = row.getColumn(capacity_ah).getDouble(),
        .energy_wh = row.getColumn(energy_wh).getDouble(),
        .last_volts = row.getColumn(last_volts).getDouble(),
        .outcome = stored_outcome(row.getColumn(outcome), run_id),
        .note = row.getColumn(note).getString(),
        .synced_at = optional_text(row.getColumn(synced_at)),
        .id = run_id,
        .sync_id = row.getColumn(sync_id).getString(),
        .cell = row.getColumn(cell).getString(),
        .ir_mohm = optional_number(row.getColumn(ir_mohm)),
        .ir_end_mohm = optional_number(row.getColumn(ir_end_mohm)),
        .grade = row.getColumn(grade).getString(),
        .expected_ah = optional_number(row.getColumn(expected_ah)),
        .lab_synced_at = optional_text(row.getColumn(lab_synced_at)),
    };
  }

  int id, serial, stand, position, operator_, started_at, finished_at, current_a, cutoff_v, capacity_ah, energy_wh,
      last_volts, outcome, note, synced_at, sync_id, cell, ir_mohm, ir_end_mohm, grade, expected_ah, lab_synced_at;
};

std::vector<Run> read_runs(Query& query) {
  const RunColumns columns(*query);
  std::vector<Run> runs;
  while (query->executeStep()) runs.push_back(columns.read(*query));
  return runs;
}

// Binds `value` at `index`, or NULL: a value not known, or a condition of FIND_RUNS switched off.
template <typename Value>
void bind_or_null(Query& query, int index, const std::optional<Value>& value) {
  if (value) {
    query->bind(index, *value);
  } else {
    query->bind(index);
  }
}

bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  query.bind(1, table);
  query.bind(2, column);
  return query.executeStep();
}

}  // namespace

std::string contains_pattern(std::string_view part) {
  std::string pattern = "%";
  for (const char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

std::string iso_day(std::chrono::year_month_day day) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string_view text(Outcome outcome) {
  switch (outcome) {
    case Outcome::RUNNING: return "running";
    case Outcome::DONE: return "done";
    case Outcome::STOPPED: return "stopped";
    case Outcome::FAILED: return "failed";
  }
  return "running";
}

std::optional<Outcome> parse_outcome(std::string_view word) {
  for (const Outcome outcome : OUTCOMES) {
    if (text(outcome) == word) return outcome;
  }
  return std::nullopt;
}

bool StorageError::busy() const {
  const int primary = _code & 0xff;  // an extended code keeps the primary one in its low byte
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool StorageError::unwritable() const {
  const int primary = _code & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL ||
         primary == SQLITE_IOERR;
}

std::string new_sync_id() {
  std::array<unsigned char, UUID_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the system gave no random bytes for a run identity");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return strings::hex(bytes);
}

wall_clock::Time Run::started() const { return wall_clock::parse_local_iso(started_at); }

std::optional<wall_clock::Time> Run::finished() const {
  if (!finished_at) return std::nullopt;
  return wall_clock::parse_local_iso(*finished_at);
}

std::chrono::seconds Run::duration() const {
  const auto end = finished().value_or(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return std::chrono::duration_cast<std::chrono::seconds>(end - started());
}

// The SQLite side of a storage: the connection and its statements, each prepared once.
class Storage::Connection {
 public:
  explicit Connection(const std::filesystem::path& path, Access access)
      : db(path, access == Access::READ_ONLY ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
           BUSY_TIMEOUT_MS) {
    // A reader takes the file as the stand left it: the journal mode is the file's own, and a
    // migration would be a write.
    if (access == Access::READ_ONLY) return;
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = FULL");  // a commit is on the disk before it returns
    migrate();
  }

  Query query(const char* text) {
    auto& statement = _statements[text];
    if (!statement) statement = std::make_unique<SQLite::Statement>(db, text);
    return Query(*statement);
  }

  SQLite::Database db;

 private:
  void migrate();
  void give_sync_ids();
  void add_missing_column(const char* name, const char* sql) {
    if (!has_column(db, "runs", name)) db.exec(sql);
  }

  // Declared after `db`, so destroyed before it: a connection closes only once its statements are gone.
  std::map<const char*, std::unique_ptr<SQLite::Statement>> _statements;  // by SQL text
};

// Brings any earlier file up to the current schema in one transaction, so that an interrupted
// migration leaves the file as it was.
void Storage::Connection::migrate() {
  SQLite::Transaction transaction(db);
  db.exec(sql::CREATE_RUNS);
  db.exec(sql::CREATE_RUNS_UNSYNCED);
  db.exec(sql::CREATE_SAMPLES);
  db.exec(sql::CREATE_SAMPLES_RUN);
  // Files from before worksheet identities had no sync_id; a new file takes the same step, so
  // the column is last in every file.
  if (!has_column(db, "runs", "sync_id")) db.exec(sql::ADD_SYNC_ID);
  give_sync_ids();
  db.exec(sql::CREATE_RUNS_SYNC_ID);  // only now are the identities distinct
  add_missing_column("cell", sql::ADD_CELL);
  add_missing_column("ir_mohm", sql::ADD_IR);
  add_missing_column("ir_end_mohm", sql::ADD_IR_END);
  add_missing_column("grade", sql::ADD_GRADE);
  add_missing_column("expected_ah", sql::ADD_EXPECTED);
  add_missing_column("lab_synced_at", sql::ADD_LAB_SYNCED);
  db.exec(sql::CREATE_RUNS_LAB_UNSYNCED);
  db.exec(sql::CREATE_RUNS_CELL);
  db.exec(sql::CREATE_SHEET_ROWS);
  // Files from before worksheet claims get their identity here, once; a file that has one is
  // only read, so that opening it needs no write lock.
  db.exec(sql::CREATE_META);
  if (!SQLite::Statement(db, sql::DATABASE_ID).executeStep()) {
    SQLite::Statement give_id(db, sql::GIVE_DATABASE_ID);
    give_id.bind(1, new_sync_id());
    give_id.exec();
  }
  transaction.commit();
}

void Storage::Connection::give_sync_ids() {
  std::vector<std::int64_t> ids;
  SQLite::Statement select(db, sql::RUNS_WITHOUT_SYNC_ID);
  while (select.executeStep()) ids.push_back(select.getColumn(0).getInt64());
  SQLite::Statement update(db, sql::SET_SYNC_ID);
  for (const auto id : ids) {
    update.bind(1, new_sync_id());
    update.bind(2, id);
    update.exec();
    update.reset();
  }
}

Storage::Storage(const std::filesystem::path& path, Access access) {
  try {
    _connection = std::make_unique<Connection>(path, access);
  } catch (const SQLite::Exception& error) {
    throw storage_error(error);
  }
}

Storage::~Storage() { close(); }

void Storage::close() {
  std::lock_guard lock(_lock);
  _connection.reset();
}

Run Storage::start_run(Run run) {
  require_finite(
      {{"current_set", run.current_a}, {"cutoff_volts", run.cutoff_v}, {"expected_ah", run.expected_ah.value_or(0.0)}});
  return under_lock(_lock, _connection, [&](Connection& connection) {
    if (run.started_at.empty()) run.started_at = wall_clock::local_iso_now();
    if (run.sync_id.empty()) run.sync_id = new_sync_id();
    auto insert = connection.query(sql::START_RUN);
    insert->bind(1, run.serial);
    insert->bind(2, run.stand);
    insert->bind(3, run.position);
    insert->bind(4, run.operator_);
    insert->bind(5, run.started_at);
    insert->bind(6, run.current_a);
    insert->bind(7, run.cutoff_v);
    insert->bind(8, run.note);
    insert->bind(9, run.sync_id);
    insert->bind(10, run.cell);
    bind_or_null(insert, 11, run.expected_ah);
    insert->exec();
    run.id = connection.db.getLastInsertRowid();
    run.outcome = Outcome::RUNNING;
    return std::move(run);
  });
}

void Storage::finish_run(std::int64_t run_id, const RunResult& result) {
  require_finite({{"capacity_ah", result.capacity_ah},
                  {"energy_wh", result.energy_wh},
                  {"last_volts", result.last_volts},
                  {"ir_mohm", result.ir_mohm.value_or(0.0)},
                  {"ir_end_mohm", result.ir_end_mohm.value_or(0.0)}});
  under_lock(_lock, _connection, [&](Connection& connection) {
    auto update = connection.query(sql::FINISH_RUN);
    update->bind(1, wall_clock::local_iso_now());
    update->bind(2, result.capacity_ah);
    update->bind(3, result.energy_wh);
    update->bind(4, result.last_volts);
    update->bind(5, std::string(text(result.outcome)));
    update->bind(6, result.note);
    bind_or_null(update, 7, result.ir_mohm);
    bind_or_null(update, 8, result.ir_end_mohm);
    update->bind(9, result.grade);
    update->bind(10, run_id);
    update->exec();
  });
}

void Storage::add_sample(std::int64_t run_id, const Sample& sample) {
  require_finite({{"volts", sample.volts}, {"amps", sample.amps}, {"ah", sample.ah}, {"wh", sample.wh}});
  under_lock(_lock, _connection, [&](Connection& connection) {
    auto insert = connection.query(sql::ADD_SAMPLE);
    insert->bind(1, run_id);
    insert->bind(2, wall_clock::local_iso_now());
    insert->bind(3, sample.volts);
    insert->bind(4, sample.amps);
    insert->bind(5, sample.ah);
    insert->bind(6, sample.wh);
    insert->exec();
  });
}

std::optional<Run> Storage::get_run(std::int64_t run_id) const {
  return under_lock(_lock, _connection, [&](Connection& connection) -> std::optional<Run> {
    auto select = connection.query(sql::GET_RUN);
    select->bind(1, run_id);
    if (!select->executeStep()) return std::nullopt;
    return RunColumns(*select).read(*select);
  });
}

std::vector<Run> Storage::recent_runs(std::int64_t limit) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(sql::RECENT_RUNS);
    select->bind(1, limit);
    return read_runs(select);
  });
}

std::vector<Run> Storage::find_runs(const RunFilter& filter) const {
  std::optional<std::string> serial;
  if (!filter.serial_part.empty()) serial = contains_pattern(filter.serial_part);
  std::optional<std::string> cell;
  if (!filter.cell_part.empty()) cell = contains_pattern(filter.cell_part);
  std::optional<std::string> stand;
  if (!filter.stand_part.empty()) stand = contains_pattern(filter.stand_part);
  std::optional<std::string> outcome;
  if (filter.outcome) outcome = std::string(text(*filter.outcome));
  std::optional<std::string> from;
  if (filter.started_from) from = iso_day(*filter.started_from);
  std::optional<std::string> before;  // the day after the last one: a start on the last day is still "<"
  if (filter.started_to) before = iso_day(std::chrono::sys_days(*filter.started_to) + std::chrono::days(1));
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(sql::FIND_RUNS);
    bind_or_null(select, 1, serial);
    bind_or_null(select, 2, filter.position);
    bind_or_null(select, 3, outcome);
    bind_or_null(select, 4, from);
    bind_or_null(select, 5, before);
    select->bind(6, filter.limit);
    bind_or_null(select, 7, cell);
    bind_or_null(select, 8, stand);
    return read_runs(select);
  });
}

namespace {

// The one run `query` selects for `cell`, if any; a template, since the connection's type is the
// storage's own.
template <typename Connection>
std::optional<Run> run_of_cell(Connection& connection, const char* query, const std::string& cell) {
  auto select = connection.query(query);
  select->bind(1, cell);
  if (!select->executeStep()) return std::nullopt;
  return RunColumns(*select).read(*select);
}

}  // namespace

std::optional<Run> Storage::latest_run_of_cell(const std::string& cell) const {
  if (cell.empty()) return std::nullopt;
  return under_lock(_lock, _connection,
                    [&](Connection& connection) { return run_of_cell(connection, sql::LATEST_OF_CELL, cell); });
}

CellRuns Storage::runs_of_cell(const std::string& cell) const {
  if (cell.empty()) return {};
  return under_lock(_lock, _connection, [&](Connection& connection) {
    return CellRuns{.latest = run_of_cell(connection, sql::LATEST_OF_CELL, cell),
                    .latest_done = run_of_cell(connection, sql::LATEST_DONE_OF_CELL, cell)};
  });
}

std::vector<StoredSample> Storage::samples_of(std::int64_t run_id) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(sql::SAMPLES_OF);
    select->bind(1, run_id);
    std::vector<StoredSample> samples;
    while (select->executeStep()) {
      samples.push_back({.at = select->getColumn(0).getString(),
                         .values = {.volts = select->getColumn(1).getDouble(),
                                    .amps = select->getColumn(2).getDouble(),
                                    .ah = select->getColumn(3).getDouble(),
                                    .wh = select->getColumn(4).getDouble()}});
    }
    return samples;
  });
}

std::vector<Run> Storage::pending_sync(std::int64_t limit, Destination destination) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(destination == Destination::LAB ? sql::PENDING_LAB_SYNC : sql::PENDING_SYNC);
    select->bind(1, limit);
    return read_runs(select);
  });
}

void Storage::mark_synced(std::span<const std::int64_t> run_ids, Destination destination) {
  under_lock(_lock, _connection, [&](Connection& connection) {
    if (run_ids.empty()) return;
    const auto now = wall_clock::local_iso_now();
    SQLite::Transaction transaction(connection.db);
    {
      auto update = connection.query(destination == Destination::LAB ? sql::MARK_LAB_SYNCED : sql::MARK_SYNCED);
      for (const auto id : run_ids) {
        update->bind(1, now);
        update->bind(2, id);
        update->exec();
        update->reset();
      }
    }
    transaction.commit();
  });
}

std::int64_t Storage::reserve_sheet_row(const std::string& destination, const std::string& sync_id,
                                        std::int64_t first_free) {
  return under_lock(_lock, _connection, [&](Connection& connection) -> std::int64_t {
    {
      auto reserved = connection.query(sql::RESERVED_ROW);
      reserved->bind(1, destination);
      reserved->bind(2, sync_id);
      if (reserved->executeStep()) return reserved->getColumn(0).getInt64();
    }
    auto reserve = connection.query(sql::RESERVE_ROW);
    reserve->bind(1, destination);
    reserve->bind(2, sync_id);
    reserve->bind(3, first_free);
    reserve->executeStep();
    const std::int64_t row = reserve->getColumn(0).getInt64();
    reserve->executeStep();  // runs the statement to its end, where the insert commits
    return row;
  });
}

bool Storage::has_sheet_rows(const std::string& destination) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(sql::HAS_SHEET_ROWS);
    select->bind(1, destination);
    return select->executeStep();
  });
}

std::string Storage::database_id() const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(sql::DATABASE_ID);
    if (!select->executeStep()) throw StorageError(SQLITE_CORRUPT, "у базі результатів немає її ідентифікатора");
    return select->getColumn(0).getString();
  });
}

int Storage::recover_interrupted(const std::string& serial) {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    std::vector<std::int64_t> running;
    {
      auto select = connection.query(sql::RUNNING_OF_SERIAL);
      select->bind(1, serial);
      while (select->executeStep()) running.push_back(select->getColumn(0).getInt64());
    }
    for (const auto run_id : running) {
      RunResult result{.outcome = Outcome::FAILED, .note = std::string(INTERRUPTED_NOTE)};
      {
        auto newest = connection.query(sql::NEWEST_SAMPLE);
        newest->bind(1, run_id);
        if (newest->executeStep()) {
          result.last_volts = newest->getColumn("volts").getDouble();
          result.capacity_ah = newest->getColumn("ah").getDouble();
          result.energy_wh = newest->getColumn("wh").getDouble();
        }
      }
      finish_run(run_id, result);  // each run commits on its own
    }
    return static_cast<int>(running.size());
  });
}

}  // namespace stand
