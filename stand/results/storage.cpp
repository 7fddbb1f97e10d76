#include "stand/results/storage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

#include "stand/results/storage_connection.h"
#include "stand/results/storage_sql.h"
#include "stand/results/unicode_text.h"
#include "stand/util/files.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"

namespace stand {
namespace {

namespace sql = storage_sql;
using namespace storage_detail;

constexpr std::size_t UUID_BYTES = 16;
constexpr std::array OUTCOMES = {Outcome::RUNNING, Outcome::DONE, Outcome::STOPPED, Outcome::FAILED};
// The files SQLite keeps beside a database while it is open or after a crash: replacing one loses
// the runs not yet moved into the database itself.
constexpr std::array JOURNAL_SUFFIXES = {"-wal", "-shm", "-journal"};

// SQLite would store a NaN as NULL, and an infinity is no measurement: neither may reach a file
// that the worksheet and the operator read.
void require_finite(std::initializer_list<std::pair<const char*, double>> fields) {
  for (const auto& [name, value] : fields) {
    if (!std::isfinite(value))
      throw std::invalid_argument(fmt::format("{} має бути скінченним числом: {}", name, value));
  }
}

std::optional<std::int64_t> seconds_count(std::optional<std::chrono::seconds> span) {
  if (!span) return std::nullopt;
  return span->count();
}

// The offset of a local time given without one: the one local time had then, a guess only in the
// hour that an autumn clock change repeats; none for a text that is no such time.
std::optional<std::chrono::seconds> offset_of_local(const std::string& local_iso_text) {
  try {
    return wall_clock::utc_offset(wall_clock::parse_local_iso(local_iso_text));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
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
        lab_synced_at(query.getColumnIndex("lab_synced_at")),
        started_utc_offset(query.getColumnIndex("started_utc_offset")),
        finished_utc_offset(query.getColumnIndex("finished_utc_offset")),
        time_scale(query.getColumnIndex("time_scale")),
        calibration(query.getColumnIndex("calibration")),
        start_volts(query.getColumnIndex("start_volts")) {}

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
        .started_utc_offset = optional_seconds(row.getColumn(started_utc_offset)),
        .finished_utc_offset = optional_seconds(row.getColumn(finished_utc_offset)),
        .time_scale = row.getColumn(time_scale).getDouble(),
        .calibration = row.getColumn(calibration).getString(),
        .start_volts = optional_number(row.getColumn(start_volts)),
    };
  }

  int id, serial, stand, position, operator_, started_at, finished_at, current_a, cutoff_v, capacity_ah, energy_wh,
      last_volts, outcome, note, synced_at, sync_id, cell, ir_mohm, ir_end_mohm, grade, expected_ah, lab_synced_at,
      started_utc_offset, finished_utc_offset, time_scale, calibration, start_volts;
};

std::vector<Run> read_runs(Query& query) {
  const RunColumns columns(*query);
  std::vector<Run> runs;
  while (query->executeStep()) runs.push_back(columns.read(*query));
  return runs;
}

// casefold(text) in SQL, for the filters: SQLite's own LIKE ignores the case of Latin letters only.
void casefold_sql(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  if (text == nullptr) return sqlite3_result_null(context);
  try {
    const std::string folded = fold_case(std::string_view(text, sqlite3_value_bytes(arguments[0])));
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

bool has_table(SQLite::Database& db, const char* table) {
  SQLite::Statement query(db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?");
  query.bind(1, table);
  return query.executeStep();
}

// Of the file itself, never of a view of the same name that a reader puts before it.
bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?, 'main') WHERE name = ?");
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

std::string unread_words(const StorageError& error, std::string_view file) {
  switch (error.code() & 0xff) {  // the primary code
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return fmt::format("{}: файл не є базою результатів або пошкоджений", file);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fmt::format("{}: базу зайнято іншою програмою; спробуйте ще раз, коли вона закінчить запис", file);
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return fmt::format("{}: файл не відкривається для читання; перевірте права доступу до нього і до його теки",
                         file);
    case SQLITE_IOERR: return fmt::format("{}: файл не прочитано з диска; перевірте диск або скопіюйте файл", file);
    case SQLITE_NOMEM: return fmt::format("{}: для читання бази забракло памʼяті", file);
    case SQLITE_MISMATCH: return fmt::format("{}: {}", file, error.what());  // the program's own words
    default: return fmt::format("{}: базу результатів не прочитано (код помилки SQLite {})", file, error.code());
  }
}

void refuse_replacing_database(const std::filesystem::path& target, const std::filesystem::path& database) {
  bool replaces = files::same_file(target, database);
  for (const char* suffix : JOURNAL_SUFFIXES) {
    auto journal = database;
    journal += suffix;
    replaces = replaces || files::same_file(target, journal);
  }
  if (replaces) {
    throw ReplacesDatabase(fmt::format(
        "{} — це база результатів {} або її журнал: запис на його місце знищив би тести. Вкажіть інший файл",
        strings::utf8(target), strings::utf8(database)));
  }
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

wall_clock::Time Run::started() const { return wall_clock::instant(started_at, started_utc_offset); }

std::optional<wall_clock::Time> Run::finished() const {
  if (!finished_at) return std::nullopt;
  return wall_clock::instant(*finished_at, finished_utc_offset);
}

std::chrono::seconds Run::duration() const {
  const auto end = finished().value_or(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return std::chrono::duration_cast<std::chrono::seconds>(end - started());
}

namespace {

// `path` as the path of an SQLite URI: absolute, with "/" between its parts, and every byte that
// could end it or read as an escape written as %XX.
std::string uri_path(const std::filesystem::path& path) {
  const std::u8string generic = std::filesystem::absolute(path).generic_u8string();
  std::string text(generic.begin(), generic.end());
  if (!text.starts_with('/')) text.insert(0, "/");  // "C:/x" is "/C:/x"
  std::string escaped;
  for (const char c : text) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/-._~:").find(c) != std::string_view::npos;
    escaped += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return escaped;
}

// How a reader opens a file so as to leave it exactly as it was. A shared read of a file in WAL
// mode makes the "-wal" and "-shm" files beside it, and only a writer removes them again. Without
// a "-wal" beside it no program has the file open and no crash left it unfinished, so it is read as
// it lies (immutable): nothing is made, nothing is locked. A "-wal" that is there belongs to the
// stand's program, still writing, and is read with it. A folder that cannot be written leaves only
// the read as it lies.
std::string reader_uri(const std::filesystem::path& path) {
  auto journal = path;
  journal += "-wal";
  const auto folder = std::filesystem::absolute(path).parent_path();
  const bool as_it_lies = !std::filesystem::exists(journal) || !platform::folder_writable(folder);
  return fmt::format("file:{}?mode=ro{}", uri_path(path), as_it_lies ? "&immutable=1" : "");
}

}  // namespace

Storage::Connection::Connection(const std::filesystem::path& path, Access access)
    : db(access == Access::READ_ONLY ? reader_uri(path) : strings::utf8(path),
         access == Access::READ_ONLY ? SQLite::OPEN_READONLY | SQLite::OPEN_URI
                                     : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
         BUSY_TIMEOUT_MS) {
  db.createFunction("casefold", 1, true, nullptr, &casefold_sql);
  // A reader takes the file as the stand left it: the journal mode is the file's own, and a
  // migration would be a write.
  if (access == Access::READ_ONLY) {
    read_as_current_schema();
    return;
  }
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = FULL");  // a commit is on the disk before it returns
  migrate();
}

// Brings any earlier file up to the current schema in one transaction, so that an interrupted
// migration leaves the file as it was.
void Storage::Connection::migrate() {
  SQLite::Transaction transaction(db);
  db.exec(sql::CREATE_RUNS);
  db.exec(sql::CREATE_RUNS_UNSYNCED);
  db.exec(sql::CREATE_SAMPLES);
  db.exec(sql::CREATE_SAMPLES_RUN);
  db.exec(sql::CREATE_SAMPLES_RUN_ORDER);
  // A new file takes the same steps as an old one, so that the columns stand in one order in
  // every file.
  for (const auto& column : sql::ADDED_COLUMNS) {
    if (!has_column(db, column.table, column.name)) db.exec(column.add);
  }
  give_sync_ids();                    // files from before worksheet identities
  db.exec(sql::CREATE_RUNS_SYNC_ID);  // only now are the identities distinct
  db.exec(sql::CREATE_RUNS_LAB_UNSYNCED);
  db.exec(sql::CREATE_RUNS_SHEET_SET_ASIDE);
  db.exec(sql::CREATE_RUNS_LAB_SET_ASIDE);
  db.exec(sql::CREATE_RUNS_CELL);
  db.exec(sql::CREATE_SHEET_ROWS);
  db.exec(sql::CREATE_PACKS);
  db.exec(sql::CREATE_PACKS_KEPT_NAME);
  db.exec(sql::CREATE_PACK_CELLS);
  db.exec(sql::CREATE_PACK_CELLS_KEPT);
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

// A file of an earlier program lacks columns that this one reads. Views of this connection's own,
// which the file never sees, stand in front of its tables with each missing column at the value
// the migration would give it, so that every query reads every file this program ever wrote.
void Storage::Connection::read_as_current_schema() {
  for (const char* table : {"runs", "samples"}) {
    if (!has_table(db, table)) throw StorageError(SQLITE_NOTADB, "файл не є базою результатів");
  }
  std::map<std::string, std::string> missing;  // by table: the columns as the select adds them
  for (const auto& column : sql::ADDED_COLUMNS) {
    if (!has_column(db, column.table, column.name))
      missing[column.table] += fmt::format(", {} AS {}", column.old_rows_value, column.name);
  }
  for (const auto& [table, columns] : missing)
    db.exec(fmt::format("CREATE TEMP VIEW {0} AS SELECT *{1} FROM main.{0}", table, columns));
  // A file from before saved packs has none: every cell in it is in stock.
  for (const auto& [table, create] : sql::PACK_TABLES) {
    if (has_table(db, table)) continue;
    const std::string shape = fmt::format("empty_{}", table);
    db.exec(
        fmt::format("CREATE TEMP TABLE {}{}", shape,
                    create + std::string_view("CREATE TABLE IF NOT EXISTS ").size() + std::string_view(table).size()));
    db.exec(fmt::format("CREATE TEMP VIEW {} AS SELECT * FROM temp.{}", table, shape));
  }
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

Storage::Storage(const std::filesystem::path& path, Access access, wall_clock::Clock now)
    : _path(path), _now(std::move(now)) {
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
  require_finite({{"current_set", run.current_a},
                  {"cutoff_volts", run.cutoff_v},
                  {"expected_ah", run.expected_ah.value_or(0.0)},
                  {"time_scale", run.time_scale},
                  {"start_volts", run.start_volts.value_or(0.0)}});
  return under_lock(_lock, _connection, [&](Connection& connection) {
    if (run.started_at.empty()) {
      const auto now = _now();
      run.started_at = wall_clock::local_iso(now);
      run.started_utc_offset = wall_clock::utc_offset(now);
    } else if (!run.started_utc_offset) {
      run.started_utc_offset = offset_of_local(run.started_at);
    }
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
    bind_or_null(insert, 12, seconds_count(run.started_utc_offset));
    insert->bind(13, run.time_scale);
    insert->bind(14, run.calibration);
    bind_or_null(insert, 15, run.start_volts);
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
    const auto now = _now();
    update->bind(1, wall_clock::local_iso(now));
    update->bind(2, result.capacity_ah);
    update->bind(3, result.energy_wh);
    update->bind(4, result.last_volts);
    update->bind(5, std::string(text(result.outcome)));
    update->bind(6, result.note);
    bind_or_null(update, 7, result.ir_mohm);
    bind_or_null(update, 8, result.ir_end_mohm);
    update->bind(9, result.grade);
    update->bind(10, static_cast<std::int64_t>(wall_clock::utc_offset(now).count()));
    update->bind(11, run_id);
    update->exec();
  });
}

void Storage::add_sample(std::int64_t run_id, const Sample& sample) {
  require_finite({{"volts", sample.volts}, {"amps", sample.amps}, {"ah", sample.ah}, {"wh", sample.wh}});
  under_lock(_lock, _connection, [&](Connection& connection) {
    auto insert = connection.query(sql::ADD_SAMPLE);
    const auto now = _now();
    insert->bind(1, run_id);
    insert->bind(2, wall_clock::local_iso(now));
    insert->bind(3, sample.volts);
    insert->bind(4, sample.amps);
    insert->bind(5, sample.ah);
    insert->bind(6, sample.wh);
    insert->bind(7, static_cast<std::int64_t>(wall_clock::utc_offset(now).count()));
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
  if (!filter.serial_part.empty()) serial = contains_pattern(fold_case(filter.serial_part));
  std::optional<std::string> cell;
  if (!filter.cell_part.empty()) cell = contains_pattern(fold_case(filter.cell_part));
  std::optional<std::string> stand;
  if (!filter.stand_part.empty()) stand = contains_pattern(fold_case(filter.stand_part));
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
                                    .wh = select->getColumn(4).getDouble()},
                         .utc_offset = optional_seconds(select->getColumn(5))});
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

std::int64_t Storage::queue_length(Destination destination) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(destination == Destination::LAB ? sql::LAB_QUEUE_LENGTH : sql::QUEUE_LENGTH);
    select->executeStep();
    return select->getColumn(0).getInt64();
  });
}

void Storage::set_aside(std::int64_t run_id, Destination destination, const std::string& reason) {
  under_lock(_lock, _connection, [&](Connection& connection) {
    auto update = connection.query(destination == Destination::LAB ? sql::LAB_SET_ASIDE : sql::SET_ASIDE);
    update->bind(1, reason);
    update->bind(2, run_id);
    update->exec();
  });
}

std::vector<SetAsideRun> Storage::set_aside_runs(Destination destination, std::int64_t limit) const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    auto select = connection.query(destination == Destination::LAB ? sql::LAB_SET_ASIDE_RUNS : sql::SET_ASIDE_RUNS);
    select->bind(1, limit);
    std::vector<SetAsideRun> runs;
    while (select->executeStep())
      runs.push_back({.id = select->getColumn(0).getInt64(), .reason = select->getColumn(1).getString()});
    return runs;
  });
}

void Storage::mark_synced(std::span<const std::int64_t> run_ids, Destination destination) {
  under_lock(_lock, _connection, [&](Connection& connection) {
    if (run_ids.empty()) return;
    const auto now = wall_clock::local_iso(_now());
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
