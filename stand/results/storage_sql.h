#pragma once

// The SQL of the results database, kept apart so that the benchmark can time the very same
// statements through the bare SQLite interface and the tests can ask for their query plans.

namespace stand::storage_sql {

// The schema before the migration adds `runs.sync_id` as its last column.
inline constexpr const char* CREATE_RUNS = R"(CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial TEXT NOT NULL,
  stand TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  operator TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  current_set REAL NOT NULL DEFAULT 0,
  cutoff_volts REAL NOT NULL DEFAULT 0,
  capacity_ah REAL NOT NULL DEFAULT 0,
  energy_wh REAL NOT NULL DEFAULT 0,
  last_volts REAL NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL DEFAULT 'running',
  note TEXT NOT NULL DEFAULT '',
  synced_at TEXT
))";
inline constexpr const char* CREATE_RUNS_UNSYNCED =
    "CREATE INDEX IF NOT EXISTS runs_unsynced ON runs (synced_at) WHERE synced_at IS NULL";
inline constexpr const char* CREATE_SAMPLES = R"(CREATE TABLE IF NOT EXISTS samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  volts REAL NOT NULL,
  amps REAL NOT NULL,
  ah REAL NOT NULL,
  wh REAL NOT NULL
))";
inline constexpr const char* CREATE_SAMPLES_RUN = "CREATE INDEX IF NOT EXISTS samples_run ON samples (run_id, at)";
// A run's samples in the order they were taken (by id), without a sort.
inline constexpr const char* CREATE_SAMPLES_RUN_ORDER =
    "CREATE INDEX IF NOT EXISTS samples_run_order ON samples (run_id, id)";
inline constexpr const char* ADD_SYNC_ID = "ALTER TABLE runs ADD COLUMN sync_id TEXT NOT NULL DEFAULT ''";
// The cell lab's columns, added after sync_id in this order by every file's migration; older
// programs read such a file as before, since nothing is renamed or dropped.
inline constexpr const char* ADD_CELL = "ALTER TABLE runs ADD COLUMN cell TEXT NOT NULL DEFAULT ''";
inline constexpr const char* ADD_IR = "ALTER TABLE runs ADD COLUMN ir_mohm REAL";
inline constexpr const char* ADD_IR_END = "ALTER TABLE runs ADD COLUMN ir_end_mohm REAL";
inline constexpr const char* ADD_GRADE = "ALTER TABLE runs ADD COLUMN grade TEXT NOT NULL DEFAULT ''";
inline constexpr const char* ADD_EXPECTED = "ALTER TABLE runs ADD COLUMN expected_ah REAL";
// The lab database's own mark, after the cell lab's columns: a run leaves each destination's queue
// only when that destination has confirmed it.
inline constexpr const char* ADD_LAB_SYNCED = "ALTER TABLE runs ADD COLUMN lab_synced_at TEXT";
// The offsets from UTC, in seconds east of it, of the local times written with them: a run's start
// and finish, a sample's time. They name one instant even in the hour a clock change repeats.
// Absent in rows from before they existed.
inline constexpr const char* ADD_STARTED_OFFSET = "ALTER TABLE runs ADD COLUMN started_utc_offset INTEGER";
inline constexpr const char* ADD_FINISHED_OFFSET = "ALTER TABLE runs ADD COLUMN finished_utc_offset INTEGER";
inline constexpr const char* ADD_SAMPLE_OFFSET = "ALTER TABLE samples ADD COLUMN utc_offset INTEGER";
// Why a destination refused a run for its own content: such a run leaves that destination's queue
// and stays in the file, for a person to look at.
inline constexpr const char* ADD_SHEET_SET_ASIDE = "ALTER TABLE runs ADD COLUMN sheet_set_aside TEXT";
inline constexpr const char* ADD_LAB_SET_ASIDE = "ALTER TABLE runs ADD COLUMN lab_set_aside TEXT";
// The load's seconds per second of the clock: 120 on the demonstration's simulators, whose results
// and curves are then told apart from a real cell's.
inline constexpr const char* ADD_TIME_SCALE = "ALTER TABLE runs ADD COLUMN time_scale REAL NOT NULL DEFAULT 1";
// The calibration a run ran with, as compact JSON (gains, offset, wiring and their dates); empty
// for a run without one and in rows from before it was stored.
inline constexpr const char* ADD_CALIBRATION = "ALTER TABLE runs ADD COLUMN calibration TEXT NOT NULL DEFAULT ''";
// The cell's rested voltage just before the load went on, which tells of self-discharge; absent
// in rows from before it was stored.
inline constexpr const char* ADD_START_VOLTS = "ALTER TABLE runs ADD COLUMN start_volts REAL";

// A column the migration adds to a file that lacks it, and the value a reader of such a file,
// which must not change it, sees in its place: the one the migration gives the old rows.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* add;
  const char* old_rows_value;
};
// Every column ever added, in the order the migration adds them: each file of this program ever
// written has the columns of a first part of this list.
inline constexpr AddedColumn ADDED_COLUMNS[] = {
    {"runs", "sync_id", ADD_SYNC_ID, "''"},
    {"runs", "cell", ADD_CELL, "''"},
    {"runs", "ir_mohm", ADD_IR, "NULL"},
    {"runs", "ir_end_mohm", ADD_IR_END, "NULL"},
    {"runs", "grade", ADD_GRADE, "''"},
    {"runs", "expected_ah", ADD_EXPECTED, "NULL"},
    {"runs", "lab_synced_at", ADD_LAB_SYNCED, "NULL"},
    {"runs", "started_utc_offset", ADD_STARTED_OFFSET, "NULL"},
    {"runs", "finished_utc_offset", ADD_FINISHED_OFFSET, "NULL"},
    {"samples", "utc_offset", ADD_SAMPLE_OFFSET, "NULL"},
    {"runs", "sheet_set_aside", ADD_SHEET_SET_ASIDE, "NULL"},
    {"runs", "lab_set_aside", ADD_LAB_SET_ASIDE, "NULL"},
    {"runs", "time_scale", ADD_TIME_SCALE, "1"},
    {"runs", "calibration", ADD_CALIBRATION, "''"},
    {"runs", "start_volts", ADD_START_VOLTS, "NULL"},
};

inline constexpr const char* CREATE_RUNS_LAB_UNSYNCED =
    "CREATE INDEX IF NOT EXISTS runs_lab_unsynced ON runs (lab_synced_at) WHERE lab_synced_at IS NULL";
inline constexpr const char* CREATE_RUNS_SHEET_SET_ASIDE =
    "CREATE INDEX IF NOT EXISTS runs_sheet_set_aside ON runs (id) WHERE sheet_set_aside IS NOT NULL";
inline constexpr const char* CREATE_RUNS_LAB_SET_ASIDE =
    "CREATE INDEX IF NOT EXISTS runs_lab_set_aside ON runs (id) WHERE lab_set_aside IS NOT NULL";
inline constexpr const char* CREATE_RUNS_CELL = "CREATE INDEX IF NOT EXISTS runs_cell ON runs (cell) WHERE cell <> ''";
inline constexpr const char* RUNS_WITHOUT_SYNC_ID = "SELECT id FROM runs WHERE sync_id = '' ORDER BY id";
inline constexpr const char* SET_SYNC_ID = "UPDATE runs SET sync_id = ? WHERE id = ?";
inline constexpr const char* CREATE_RUNS_SYNC_ID = "CREATE UNIQUE INDEX IF NOT EXISTS runs_sync_id ON runs (sync_id)";
inline constexpr const char* CREATE_SHEET_ROWS = R"(CREATE TABLE IF NOT EXISTS sheet_rows (
  destination TEXT NOT NULL,
  sync_id TEXT NOT NULL,
  row_number INTEGER NOT NULL,
  PRIMARY KEY (destination, sync_id),
  UNIQUE (destination, row_number)
))";
// One row: the identity of this database, by which it claims the worksheets it fills.
inline constexpr const char* CREATE_META = R"(CREATE TABLE IF NOT EXISTS meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  database_id TEXT NOT NULL
))";
inline constexpr const char* GIVE_DATABASE_ID = "INSERT INTO meta (id, database_id) VALUES (1, ?)";
inline constexpr const char* DATABASE_ID = "SELECT database_id FROM meta WHERE id = 1";

// Saved packs. A pack is never deleted: dissolving it stamps it and its cells, which leave the
// unique index of kept cells and so return to stock; the record stays. The indexes, not a look
// before the write, keep a cell in one kept pack and a name on one kept pack.
inline constexpr const char* CREATE_PACKS = R"(CREATE TABLE IF NOT EXISTS packs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  series INTEGER NOT NULL,
  parallel INTEGER NOT NULL,
  rule TEXT NOT NULL,
  max_ir_spread_mohm REAL,
  saved_by TEXT NOT NULL DEFAULT '',
  saved_at TEXT NOT NULL,
  saved_utc_offset INTEGER,
  dissolved_at TEXT
))";
inline constexpr const char* CREATE_PACKS_KEPT_NAME =
    "CREATE UNIQUE INDEX IF NOT EXISTS packs_kept_name ON packs (name) WHERE dissolved_at IS NULL";
inline constexpr const char* CREATE_PACK_CELLS = R"(CREATE TABLE IF NOT EXISTS pack_cells (
  pack_id INTEGER NOT NULL REFERENCES packs (id),
  block INTEGER NOT NULL,
  place INTEGER NOT NULL,
  cell TEXT NOT NULL,
  run_id INTEGER NOT NULL,
  run_sync_id TEXT NOT NULL,
  capacity_ah REAL NOT NULL,
  ir_mohm REAL,
  grade TEXT NOT NULL,
  stand TEXT NOT NULL,
  dissolved_at TEXT,
  PRIMARY KEY (pack_id, block, place)
))";
inline constexpr const char* CREATE_PACK_CELLS_KEPT =
    "CREATE UNIQUE INDEX IF NOT EXISTS pack_cells_kept ON pack_cells (cell) WHERE dissolved_at IS NULL";
// The tables a reader of an older file sees in their place: views of the same columns, empty, in
// its own TEMP schema, which refuse a write as the file would.
inline constexpr const char* PACK_TABLES[][2] = {{"packs", CREATE_PACKS}, {"pack_cells", CREATE_PACK_CELLS}};

inline constexpr const char* INSERT_PACK =
    "INSERT INTO packs (name, series, parallel, rule, max_ir_spread_mohm, saved_by, saved_at, saved_utc_offset) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* INSERT_PACK_CELL =
    "INSERT INTO pack_cells (pack_id, block, place, cell, run_id, run_sync_id, capacity_ah, ir_mohm, grade, stand) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* PACK_OF_CELL =
    "SELECT p.name FROM pack_cells c JOIN packs p ON p.id = c.pack_id WHERE c.cell = ? AND c.dissolved_at IS NULL";
inline constexpr const char* KEPT_PACKS =
    "SELECT id, name, series, parallel, rule, max_ir_spread_mohm, saved_by, saved_at FROM packs "
    "WHERE dissolved_at IS NULL ORDER BY id DESC";
inline constexpr const char* KEPT_PACK_CELLS =
    "SELECT pack_id, block, place, cell, run_id, run_sync_id, capacity_ah, ir_mohm, grade, stand FROM pack_cells "
    "WHERE dissolved_at IS NULL ORDER BY pack_id DESC, block, place";
inline constexpr const char* KEPT_PACK_ID = "SELECT id FROM packs WHERE name = ? AND dissolved_at IS NULL";
inline constexpr const char* DISSOLVE_PACK = "UPDATE packs SET dissolved_at = ? WHERE id = ?";
inline constexpr const char* DISSOLVE_PACK_CELLS = "UPDATE pack_cells SET dissolved_at = ? WHERE pack_id = ?";

inline constexpr const char* START_RUN =
    "INSERT INTO runs (serial, stand, position, operator, started_at, current_set, cutoff_volts, note, sync_id, "
    "cell, expected_ah, started_utc_offset, time_scale, calibration, start_volts, outcome) VALUES (?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, 'running')";
inline constexpr const char* FINISH_RUN =
    "UPDATE runs SET finished_at = ?, capacity_ah = ?, energy_wh = ?, last_volts = ?, outcome = ?, note = ?, "
    "ir_mohm = ?, ir_end_mohm = ?, grade = ?, finished_utc_offset = ? WHERE id = ?";
inline constexpr const char* ADD_SAMPLE =
    "INSERT INTO samples (run_id, at, volts, amps, ah, wh, utc_offset) VALUES (?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* GET_RUN = "SELECT * FROM runs WHERE id = ?";
inline constexpr const char* RECENT_RUNS = "SELECT * FROM runs ORDER BY id DESC LIMIT ?";
// Every condition is switched off by its NULL, so that one prepared statement serves every filter.
// The serial, the cell and the stand are LIKE patterns, case-folded, with `\` escaping their
// wildcards, matched against the folded texts (casefold is the connection's own function); the
// dates are "2024-05-01" and the day after the last one. The scan walks the primary key
// backwards: newest first without a sort.
inline constexpr const char* FIND_RUNS =
    "SELECT * FROM runs WHERE (?1 IS NULL OR casefold(serial) LIKE ?1 ESCAPE '\\') "
    "AND (?2 IS NULL OR position = ?2) AND (?3 IS NULL OR outcome = ?3) AND (?4 IS NULL OR started_at >= ?4) "
    "AND (?5 IS NULL OR started_at < ?5) AND (?7 IS NULL OR casefold(cell) LIKE ?7 ESCAPE '\\') "
    "AND (?8 IS NULL OR casefold(stand) LIKE ?8 ESCAPE '\\') ORDER BY id DESC LIMIT ?6";
// The newest finished run of a cell, for the hint a scan brings up.
inline constexpr const char* LATEST_OF_CELL =
    "SELECT * FROM runs WHERE cell = ? AND finished_at IS NOT NULL ORDER BY id DESC LIMIT 1";
inline constexpr const char* LATEST_DONE_OF_CELL =
    "SELECT * FROM runs WHERE cell = ? AND finished_at IS NOT NULL AND outcome = 'done' ORDER BY id DESC LIMIT 1";
// By id, never by the local time: an autumn clock change repeats an hour of times.
inline constexpr const char* SAMPLES_OF =
    "SELECT at, volts, amps, ah, wh, utc_offset FROM samples WHERE run_id = ? ORDER BY id";
// Each destination's queue: finished "done" runs without its mark that it has not set aside.
inline constexpr const char* PENDING_SYNC =
    "SELECT * FROM runs WHERE synced_at IS NULL AND finished_at IS NOT NULL AND outcome = 'done' "
    "AND sheet_set_aside IS NULL ORDER BY id LIMIT ?";
inline constexpr const char* QUEUE_LENGTH =
    "SELECT count(*) FROM runs WHERE synced_at IS NULL AND finished_at IS NOT NULL AND outcome = 'done' "
    "AND sheet_set_aside IS NULL";
inline constexpr const char* MARK_SYNCED = "UPDATE runs SET synced_at = ? WHERE id = ?";
inline constexpr const char* SET_ASIDE = "UPDATE runs SET sheet_set_aside = ? WHERE id = ?";
inline constexpr const char* SET_ASIDE_RUNS =
    "SELECT id, sheet_set_aside FROM runs WHERE sheet_set_aside IS NOT NULL ORDER BY id DESC LIMIT ?";
inline constexpr const char* PENDING_LAB_SYNC =
    "SELECT * FROM runs WHERE lab_synced_at IS NULL AND finished_at IS NOT NULL AND outcome = 'done' "
    "AND lab_set_aside IS NULL ORDER BY id LIMIT ?";
inline constexpr const char* LAB_QUEUE_LENGTH =
    "SELECT count(*) FROM runs WHERE lab_synced_at IS NULL AND finished_at IS NOT NULL AND outcome = 'done' "
    "AND lab_set_aside IS NULL";
inline constexpr const char* MARK_LAB_SYNCED = "UPDATE runs SET lab_synced_at = ? WHERE id = ?";
inline constexpr const char* LAB_SET_ASIDE = "UPDATE runs SET lab_set_aside = ? WHERE id = ?";
inline constexpr const char* LAB_SET_ASIDE_RUNS =
    "SELECT id, lab_set_aside FROM runs WHERE lab_set_aside IS NOT NULL ORDER BY id DESC LIMIT ?";
inline constexpr const char* RESERVED_ROW = "SELECT row_number FROM sheet_rows WHERE destination = ? AND sync_id = ?";
// One past the highest row of the destination (2 for a destination without rows: row 1 is the
// header), but never below `first_free`.
inline constexpr const char* RESERVE_ROW =
    "INSERT INTO sheet_rows (destination, sync_id, row_number) "
    "SELECT ?1, ?2, max(2, ?3, coalesce(max(row_number), 1) + 1) FROM sheet_rows WHERE destination = ?1 "
    "RETURNING row_number";
inline constexpr const char* HAS_SHEET_ROWS = "SELECT 1 FROM sheet_rows WHERE destination = ? LIMIT 1";
inline constexpr const char* RUNNING_OF_SERIAL =
    "SELECT id FROM runs WHERE serial = ? AND outcome = 'running' ORDER BY id";
inline constexpr const char* NEWEST_SAMPLE =
    "SELECT volts, ah, wh FROM samples WHERE run_id = ? ORDER BY id DESC LIMIT 1";

}  // namespace stand::storage_sql
