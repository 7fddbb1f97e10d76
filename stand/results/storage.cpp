#include "stand/results/storage.h"

#include <SQLiteCpp/Transaction.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <stdexcept>

#include "stand/results/storage_sql.h"
#include "stand/util/text.h"

namespace stand {
namespace {

namespace sql = storage_sql;

constexpr std::size_t UUID_BYTES = 16;

[[noreturn]] void refuse_closed() { throw SQLite::Exception("cannot operate on a closed database", SQLITE_MISUSE); }

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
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
        current_set(query.getColumnIndex("current_set")),
        cutoff_volts(query.getColumnIndex("cutoff_volts")),
        capacity_ah(query.getColumnIndex("capacity_ah")),
        energy_wh(query.getColumnIndex("energy_wh")),
        last_volts(query.getColumnIndex("last_volts")),
        outcome(query.getColumnIndex("outcome")),
        note(query.getColumnIndex("note")),
        synced_at(query.getColumnIndex("synced_at")),
        sync_id(query.getColumnIndex("sync_id")) {}

  // The current row. Every field is given, so no default (a fresh time, a fresh sync id) is
  // drawn for a record that already has its own.
  Run read(const SQLite::Statement& row) const {
    return Run{
        .serial = row.getColumn(serial).getString(),
        .stand = row.getColumn(stand).getString(),
        .position = row.getColumn(position).getInt(),
        .operator_ = row.getColumn(operator_).getString(),
        .started_at = row.getColumn(started_at).getString(),
        .finished_at = optional_text(row.getColumn(finished_at)),
        .current_set = row.getColumn(current_set).getDouble(),
        .cutoff_volts = row.getColumn(cutoff_volts).getDouble(),
        .capacity_ah = row.getColumn(capacity_ah).getDouble(),
        .energy_wh = row.getColumn(energy_wh).getDouble(),
        .last_volts = row.getColumn(last_volts).getDouble(),
        .outcome = row.getColumn(outcome).getString(),
        .note = row.getColumn(note).getString(),
        .synced_at = optional_text(row.getColumn(synced_at)),
        .id = row.getColumn(id).getInt64(),
        .sync_id = row.getColumn(sync_id).getString(),
    };
  }

  int id, serial, stand, position, operator_, started_at, finished_at, current_set, cutoff_volts, capacity_ah,
      energy_wh, last_volts, outcome, note, synced_at, sync_id;
};

bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  query.bind(1, table);
  query.bind(2, column);
  return query.executeStep();
}

}  // namespace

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

// A prepared statement lent out for one use; it is reset on the way out, so that no read stays
// open (a pending read would pin an old snapshot of the file) whatever escaped.
class Storage::Query {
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

Storage::Storage(const std::filesystem::path& path)
    : _db(std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS)) {
  _db->exec("PRAGMA journal_mode = WAL");
  _db->exec("PRAGMA synchronous = FULL");  // a commit is on the disk before it returns
  _migrate();
}

Storage::~Storage() { close(); }

void Storage::close() {
  std::lock_guard lock(_lock);
  _statements.clear();  // a connection closes only once its statements are gone
  _db.reset();
}

// Brings any earlier file up to the current schema in one transaction, so that an interrupted
// migration leaves the file as it was.
void Storage::_migrate() {
  SQLite::Database& db = *_db;
  SQLite::Transaction transaction(db);
  db.exec(sql::CREATE_RUNS);
  db.exec(sql::CREATE_RUNS_UNSYNCED);
  db.exec(sql::CREATE_SAMPLES);
  db.exec(sql::CREATE_SAMPLES_RUN);
  // Files from before worksheet identities had no sync_id; a new file takes the same step, so
  // the column is last in every file.
  if (!has_column(db, "runs", "sync_id")) db.exec(sql::ADD_SYNC_ID);
  _give_sync_ids();
  db.exec(sql::CREATE_RUNS_SYNC_ID);  // only now are the identities distinct
  db.exec(sql::CREATE_SHEET_ROWS);
  transaction.commit();
}

void Storage::_give_sync_ids() {
  std::vector<std::int64_t> ids;
  SQLite::Statement select(*_db, sql::RUNS_WITHOUT_SYNC_ID);
  while (select.executeStep()) ids.push_back(select.getColumn(0).getInt64());
  SQLite::Statement update(*_db, sql::SET_SYNC_ID);
  for (const auto id : ids) {
    update.bind(1, new_sync_id());
    update.bind(2, id);
    update.exec();
    update.reset();
  }
}

SQLite::Database& Storage::_open_database() {
  if (!_db) refuse_closed();
  return *_db;
}

Storage::Query Storage::_query(const char* text) {
  SQLite::Database& db = _open_database();
  auto& statement = _statements[text];
  if (!statement) statement = std::make_unique<SQLite::Statement>(db, text);
  return Query(*statement);
}

std::vector<Run> Storage::_runs(Query& query) {
  const RunColumns columns(*query);
  std::vector<Run> runs;
  while (query->executeStep()) runs.push_back(columns.read(*query));
  return runs;
}

Run Storage::start_run(Run run) {
  std::lock_guard lock(_lock);
  auto insert = _query(sql::START_RUN);
  insert->bind(1, run.serial);
  insert->bind(2, run.stand);
  insert->bind(3, run.position);
  insert->bind(4, run.operator_);
  insert->bind(5, run.started_at);
  insert->bind(6, run.current_set);
  insert->bind(7, run.cutoff_volts);
  insert->bind(8, run.note);
  insert->bind(9, run.sync_id);
  insert->exec();
  run.id = _db->getLastInsertRowid();
  run.outcome = OUTCOME_RUNNING;
  return run;
}

void Storage::finish_run(std::int64_t run_id, double capacity_ah, double energy_wh, double last_volts,
                         std::string_view outcome, std::string_view note) {
  std::lock_guard lock(_lock);
  auto update = _query(sql::FINISH_RUN);
  update->bind(1, wall_clock::local_iso_now());
  update->bind(2, capacity_ah);
  update->bind(3, energy_wh);
  update->bind(4, last_volts);
  update->bind(5, std::string(outcome));
  update->bind(6, std::string(note));
  update->bind(7, run_id);
  update->exec();
}

void Storage::add_sample(std::int64_t run_id, double volts, double amps, double ah, double wh) {
  std::lock_guard lock(_lock);
  auto insert = _query(sql::ADD_SAMPLE);
  insert->bind(1, run_id);
  insert->bind(2, wall_clock::local_iso_now());
  insert->bind(3, volts);
  insert->bind(4, amps);
  insert->bind(5, ah);
  insert->bind(6, wh);
  insert->exec();
}

std::optional<Run> Storage::get_run(std::int64_t run_id) {
  std::lock_guard lock(_lock);
  auto select = _query(sql::GET_RUN);
  select->bind(1, run_id);
  if (!select->executeStep()) return std::nullopt;
  return RunColumns(*select).read(*select);
}

std::vector<Run> Storage::recent_runs(std::int64_t limit) {
  std::lock_guard lock(_lock);
  auto select = _query(sql::RECENT_RUNS);
  select->bind(1, limit);
  return _runs(select);
}

std::vector<Run> Storage::pending_sync(std::int64_t limit) {
  std::lock_guard lock(_lock);
  auto select = _query(sql::PENDING_SYNC);
  select->bind(1, limit);
  return _runs(select);
}

void Storage::mark_synced(std::span<const std::int64_t> run_ids) {
  std::lock_guard lock(_lock);
  SQLite::Database& db = _open_database();
  if (run_ids.empty()) return;
  const auto now = wall_clock::local_iso_now();
  SQLite::Transaction transaction(db);
  {
    auto update = _query(sql::MARK_SYNCED);
    for (const auto id : run_ids) {
      update->bind(1, now);
      update->bind(2, id);
      update->exec();
      update->reset();
    }
  }
  transaction.commit();
}

std::int64_t Storage::reserve_sheet_row(const std::string& destination, const std::string& sync_id,
                                        std::int64_t first_free) {
  std::lock_guard lock(_lock);
  {
    auto reserved = _query(sql::RESERVED_ROW);
    reserved->bind(1, destination);
    reserved->bind(2, sync_id);
    if (reserved->executeStep()) return reserved->getColumn(0).getInt64();
  }
  auto reserve = _query(sql::RESERVE_ROW);
  reserve->bind(1, destination);
  reserve->bind(2, sync_id);
  reserve->bind(3, first_free);
  reserve->executeStep();
  const std::int64_t row = reserve->getColumn(0).getInt64();
  reserve->executeStep();  // runs the statement to its end, where the insert commits
  return row;
}

int Storage::recover_interrupted(const std::string& serial) {
  std::lock_guard lock(_lock);
  std::vector<std::int64_t> running;
  {
    auto select = _query(sql::RUNNING_OF_SERIAL);
    select->bind(1, serial);
    while (select->executeStep()) running.push_back(select->getColumn(0).getInt64());
  }
  for (const auto run_id : running) {
    double volts = 0.0, ah = 0.0, wh = 0.0;
    {
      auto newest = _query(sql::NEWEST_SAMPLE);
      newest->bind(1, run_id);
      if (newest->executeStep()) {
        volts = newest->getColumn("volts").getDouble();
        ah = newest->getColumn("ah").getDouble();
        wh = newest->getColumn("wh").getDouble();
      }
    }
    finish_run(run_id, ah, wh, volts, OUTCOME_FAILED, INTERRUPTED_NOTE);  // each run commits on its own
  }
  return static_cast<int>(running.size());
}

}  // namespace stand
