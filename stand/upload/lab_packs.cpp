/*
 * Saves, lists and dissolves battery packs in the lab's PostgreSQL tables. A public call takes the
 * mutex, has `_prepare` open the link and make missing tables, then runs its own transaction,
 * since one link serves all callers. Two partial unique indexes decide conflicts: a row counts
 * while its `dissolved_at` is NULL, so stamping it frees the pack's name and its cells without
 * deleting anything. The SQL constants hold `{0}` until `_table` puts the quoted schema in.
 */
#include "stand/upload/lab_packs.h"

#include <fmt/format.h>

#include <map>

#include "stand/util/clock.h"

namespace stand {
namespace {

// The upload's lock (lab_sink.cpp): one stand at a time makes tables in the lab's schema.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7460210431)";
// The outer single quotes belong to the SQL literal; the inner double quotes make `to_char` copy
// the T as it is, giving texts like 2024-05-03T14:07:09.
constexpr const char* LOCAL_ISO = "'YYYY-MM-DD\"T\"HH24:MI:SS'";

// `{0}` is the schema. The conflict targets name the partial unique indexes, so that the insert
// does nothing for a row they refuse (after waiting for a save under way that holds the same key),
// and the rows it returns tell what went in.
constexpr const char* INSERT_PACK =
    "INSERT INTO {0}.packs (name, series, parallel, rule, max_ir_spread_mohm, saved_by, stand, saved_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (name) WHERE dissolved_at IS NULL DO NOTHING "
    "RETURNING pack_id";
// `unnest` pairs the nine arrays by position, so one statement carries a pack of any size. `c.*`
// fills the columns after `pack_id` in order: a column added to the list needs its array at the
// same place. The conflict target covers the cell alone, so two cells at one block and place break
// the primary key and fail the statement instead of being skipped.
constexpr const char* INSERT_CELLS =
    "INSERT INTO {0}.pack_cells (pack_id, block, place, cell, run_id, run_sync_id, capacity_ah, ir_mohm, grade, "
    "stand) SELECT $1, c.* FROM unnest($2::integer[], $3::integer[], $4::text[], $5::bigint[], $6::text[], "
    "$7::float8[], $8::float8[], $9::text[], $10::text[]) AS c "
    "ON CONFLICT (cell) WHERE dissolved_at IS NULL DO NOTHING RETURNING cell";
constexpr const char* PACK_OF_CELL =
    "SELECT p.name FROM {0}.pack_cells c JOIN {0}.packs p USING (pack_id) WHERE c.cell = $1 AND c.dissolved_at IS "
    "NULL";
// Formatted twice: here `{}` takes the time pattern and `{{0}}` shrinks to `{0}`, which `_table`
// fills later. A NULL `$1` selects every kept pack, newest first.
const std::string KEPT_PACKS = fmt::format(
    "SELECT pack_id, name, series, parallel, rule, max_ir_spread_mohm, saved_by, to_char(saved_at, {}) FROM "
    "{{0}}.packs WHERE dissolved_at IS NULL AND ($1::text IS NULL OR name = $1) ORDER BY pack_id DESC",
    LOCAL_ISO);
constexpr const char* KEPT_CELLS =
    "SELECT pack_id, block, place, cell, run_id, run_sync_id, capacity_ah, ir_mohm, grade, stand FROM "
    "{0}.pack_cells WHERE dissolved_at IS NULL ORDER BY pack_id DESC, block, place";
// Must end in its WHERE clause, because `dissolve_pack` appends a further condition and a
// RETURNING to it.
constexpr const char* DISSOLVE_PACK = "UPDATE {0}.packs SET dissolved_at = now() WHERE pack_id = $1";
// The cells need a stamp of their own, since a partial index sees only the columns of its own
// table. `now()` is the transaction's start, so the pack and its cells get the same time.
constexpr const char* DISSOLVE_CELLS = "UPDATE {0}.pack_cells SET dissolved_at = now() WHERE pack_id = $1";

// One field of the pack's cells as a single array value, in the order of `pack.cells`. Every
// column must keep that order, or `unnest` would join one cell's capacity to another's name. An
// empty optional becomes a NULL element.
template <typename Field>
std::string column(const SavedPack& pack, Field field) {
  std::vector<LabValue> values;
  for (const auto& cell : pack.cells) values.push_back(field(cell));
  return lab_array(values);
}

}  // namespace

// `packs` comes before `pack_cells`, which references it. IF NOT EXISTS lets the list run over
// tables already made, but leaves a table of another shape as it is.
std::vector<std::string> lab_pack_statements(const std::string& schema) {
  return {
      fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema),
      // Never deleted: a dissolved pack is stamped, and its cells leave the index of kept cells.
      fmt::format(R"(CREATE TABLE IF NOT EXISTS {}.packs (
  pack_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL,
  series integer NOT NULL,
  parallel integer NOT NULL,
  rule text NOT NULL,
  max_ir_spread_mohm double precision,
  saved_by text NOT NULL,
  stand text NOT NULL,
  saved_at timestamp NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  dissolved_at timestamptz
))",
                  schema),
      fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS packs_kept_name ON {}.packs (name) WHERE dissolved_at IS NULL",
                  schema),
      fmt::format(R"(CREATE TABLE IF NOT EXISTS {0}.pack_cells (
  pack_id bigint NOT NULL REFERENCES {0}.packs (pack_id),
  block integer NOT NULL,
  place integer NOT NULL,
  cell text NOT NULL,
  run_id bigint NOT NULL,
  run_sync_id text NOT NULL,
  capacity_ah double precision NOT NULL,
  ir_mohm double precision,
  grade text NOT NULL,
  stand text NOT NULL,
  dissolved_at timestamptz,
  PRIMARY KEY (pack_id, block, place)
))",
                  schema),
      fmt::format(
          "CREATE UNIQUE INDEX IF NOT EXISTS pack_cells_kept ON {}.pack_cells (cell) WHERE dissolved_at IS NULL",
          schema),
  };
}

std::shared_ptr<LabPacks> lab_packs_of(const Config& config) {
  if (!config.lab_database) return nullptr;
  return std::make_shared<LabPacks>(lab_connection(config), lab_password_file(config), config.stand);
}

// `_schema` is copied before `settings` is moved into `_link`. Members initialise in the order of
// their declaration, so `_schema` must stay declared ahead of `_link`.
LabPacks::LabPacks(LabDatabase settings, std::filesystem::path password_file, std::string stand)
    : _schema(settings.schema), _stand(std::move(stand)), _link(std::move(settings), std::move(password_file)) {}

std::string LabPacks::_table(const char* sql) const {
  return fmt::format(fmt::runtime(sql), _link.identifier(_schema));
}

void LabPacks::_prepare() const {
  _link.drop_if_stale();
  // A failure closes the link, so one still open has been through the table check below.
  if (_link.connected()) return;
  const std::string schema = _link.identifier(_schema);
  // `to_regclass` gives NULL for a missing table instead of an error. It parses its text as SQL
  // does, hence the quoted schema.
  const auto found = _link.query("SELECT to_regclass($1) IS NOT NULL AND to_regclass($2) IS NOT NULL",
                                 {schema + ".packs", schema + ".pack_cells"});
  if (found.at(0).at(0) == "t") return;
  // Another stand may make the tables between the look above and the lock; the statements then
  // find them and change nothing. COMMIT releases the lock.
  _link.query("BEGIN");
  _link.query(SCHEMA_LOCK);
  for (const std::string& statement : lab_pack_statements(schema)) _link.query(statement);
  _link.query("COMMIT");
}

SavedPack LabPacks::save_pack(const SavedPack& pack) {
  check_saveable(pack);
  std::lock_guard lock(_lock);
  _prepare();
  SavedPack saved = pack;
  saved.saved_at = wall_clock::local_iso_now();
  // Any failure below closes the connection, and the server rolls the transaction back with it.
  _link.query("BEGIN");
  const auto id = _link.query(_table(INSERT_PACK),
                              {pack.name, std::to_string(pack.series), std::to_string(pack.parallel), pack.rule,
                               lab_number(pack.max_ir_spread_mohm), pack.saved_by, _stand, saved.saved_at});
  // No row back means a kept pack has this name. The link stays open after a refusal, so the
  // transaction must be ended before throwing.
  if (id.empty()) {
    _link.query("ROLLBACK");
    throw PackNameTaken(pack.name);
  }
  saved.id = lab_integer(id.at(0).at(0));
  const auto taken =
      _link.query(_table(INSERT_CELLS),
                  {std::to_string(*saved.id), column(pack, [](const PackedCell& c) { return std::to_string(c.block); }),
                   column(pack, [](const PackedCell& c) { return std::to_string(c.place); }),
                   column(pack, [](const PackedCell& c) { return c.cell; }),
                   column(pack, [](const PackedCell& c) { return std::to_string(c.run_id); }),
                   column(pack, [](const PackedCell& c) { return c.run_sync_id; }),
                   column(pack, [](const PackedCell& c) { return lab_number(c.capacity_ah); }),
                   column(pack, [](const PackedCell& c) { return lab_number(c.ir_mohm); }),
                   column(pack, [](const PackedCell& c) { return c.grade; }),
                   column(pack, [](const PackedCell& c) { return c.stand; })});
  // Skipped cells are missing from the returned rows: 8 sent and 7 back means one was refused, and
  // the rollback takes the pack's row with it.
  if (taken.size() == pack.cells.size()) {
    _link.query("COMMIT");
    return saved;
  }
  // The first cell, in the pack's order, that another kept pack holds; that pack has committed,
  // since the insert waited for it.
  std::map<std::string, bool> in;
  for (const LabRow& row : taken) in[row.at(0).value_or("")] = true;
  for (const auto& cell : pack.cells) {
    if (in.contains(cell.cell)) continue;
    const auto holder = _link.query(_table(PACK_OF_CELL), {cell.cell});
    _link.query("ROLLBACK");
    // The holder may have been dissolved since the insert, which leaves its name empty.
    throw CellAlreadyPacked(cell.cell, holder.empty() ? std::string() : holder.at(0).at(0).value_or(""));
  }
  // Reached when the count is short yet every name went in, as when a pack lists one cell twice:
  // A, A returns a single row.
  _link.query("ROLLBACK");
  throw LabError("сервер прийняв не всі елементи батареї");
}

std::optional<SavedPack> LabPacks::dissolve_pack(const std::string& name) {
  std::lock_guard lock(_lock);
  _prepare();
  _link.query("BEGIN");
  // Read before stamping, because the queries see kept rows only; the caller gets the pack as it
  // stood.
  auto found = _read(name);
  if (found.empty()) {
    _link.query("ROLLBACK");
    return std::nullopt;
  }
  const std::string id = std::to_string(found.front().id.value_or(0));
  // Locks the pack's row: a second dissolution waits, then finds nothing left to stamp.
  const auto stamped = _link.query(_table(DISSOLVE_PACK) + " AND dissolved_at IS NULL RETURNING pack_id", {id});
  if (stamped.empty()) {
    _link.query("ROLLBACK");
    return std::nullopt;
  }
  _link.query(_table(DISSOLVE_CELLS), {id});
  _link.query("COMMIT");
  return std::move(found.front());
}

std::vector<SavedPack> LabPacks::saved_packs() const {
  std::lock_guard lock(_lock);
  _prepare();
  // One snapshot for both reads: no pack listed without the cells it had.
  _link.query("BEGIN ISOLATION LEVEL REPEATABLE READ");
  auto packs = _read(std::nullopt);
  _link.query("COMMIT");
  return packs;
}

// Expects the caller to hold `_lock` and to have a transaction open on a prepared link. Packs come
// first, then the cells are dealt out to them by id.
std::vector<SavedPack> LabPacks::_read(const LabValue& name) const {
  std::vector<SavedPack> packs;
  std::map<std::int64_t, std::size_t> index;  // by id
  for (const LabRow& row : _link.query(_table(KEPT_PACKS.c_str()), {name})) {
    // Stores a position, not a pointer, since the vector moves its elements as it grows: ids 12
    // and 9 map to 0 and 1.
    index[lab_integer(row[0])] = packs.size();
    SavedPack& pack = packs.emplace_back();
    pack.id = lab_integer(row[0]);
    pack.name = row[1].value_or("");
    pack.series = static_cast<int>(lab_integer(row[2]));
    pack.parallel = static_cast<int>(lab_integer(row[3]));
    pack.rule = row[4].value_or("");
    // `lab_double` reads NULL as 0, which would turn "no limit given" into a limit of zero.
    if (row[5]) pack.max_ir_spread_mohm = lab_double(row[5]);
    pack.saved_by = row[6].value_or("");
    pack.saved_at = row[7].value_or("");
  }
  if (packs.empty()) return packs;
  for (const LabRow& row : _link.query(_table(KEPT_CELLS))) {
    const auto found = index.find(lab_integer(row[0]));
    // The cell query takes no name, so when one pack is asked for, the cells of the others are
    // passed over here.
    if (found == index.end()) continue;
    packs[found->second].cells.push_back({.block = static_cast<int>(lab_integer(row[1])),
                                          .place = static_cast<int>(lab_integer(row[2])),
                                          .cell = row[3].value_or(""),
                                          .run_id = lab_integer(row[4]),
                                          .run_sync_id = row[5].value_or(""),
                                          .capacity_ah = lab_double(row[6]),
                                          .ir_mohm = row[7] ? std::optional(lab_double(row[7])) : std::nullopt,
                                          .grade = row[8].value_or(""),
                                          .stand = row[9].value_or("")});
  }
  return packs;
}

}  // namespace stand
