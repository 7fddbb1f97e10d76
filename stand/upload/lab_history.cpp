/*
 * Reads runs and their sample curves from the lab's PostgreSQL database. Both public reads turn
 * their arguments into text parameters for a fixed statement and pass it to _query, which fills in
 * the schema and runs it on the one shared LabLink under a lock. Rows come back as optional
 * strings, converted by column position.
 */
#include "stand/upload/lab_history.h"

#include <fmt/format.h>

namespace stand {
namespace {

// Times as the local database keeps them, "2024-05-01T14:03:09".
constexpr const char* LOCAL_ISO = "'YYYY-MM-DD\"T\"HH24:MI:SS'";

// The server's ICU root collation: ILIKE and lower() under the database's own collation fold only
// what its C library knows, and a database made with LC_CTYPE C folds no Cyrillic at all.
constexpr const char* UNICODE_CASE = "\"und-x-icu\"";

// Every condition is switched off by its NULL, as in the local database's query; `{0}` is the
// schema. Both a text and its pattern are lowered under Unicode's rules, so that any case matches.
const std::string FIND_RUNS = fmt::format(
    "SELECT lab_id, serial, stand, position, operator, to_char(started_at, {0}), to_char(finished_at, {0}), "
    "current_a, cutoff_v, capacity_ah, energy_wh, last_volts, outcome, note, to_char(received_at, {0}), sync_id, "
    "cell, ir_mohm, ir_end_mohm, grade, expected_ah FROM {{0}}.runs "
    "WHERE ($1::text IS NULL OR lower(serial COLLATE {1}) LIKE lower($1 COLLATE {1})) "
    "AND ($2::integer IS NULL OR position = $2) "
    "AND ($3::text IS NULL OR outcome = $3) AND ($4::timestamp IS NULL OR started_at >= $4) "
    "AND ($5::timestamp IS NULL OR started_at < $5) "
    "AND ($6::text IS NULL OR lower(cell COLLATE {1}) LIKE lower($6 COLLATE {1})) "
    "AND ($7::text IS NULL OR lower(stand COLLATE {1}) LIKE lower($7 COLLATE {1})) "
    "ORDER BY started_at DESC, lab_id DESC LIMIT $8",
    LOCAL_ISO, UNICODE_CASE);
// Formatted twice: here {0} becomes LOCAL_ISO and the doubled braces shrink to {0}, which _query
// later replaces with the quoted schema. Samples point at a run by sync_id while callers know its
// lab_id, hence the join.
const std::string SAMPLES_OF = fmt::format(
    "SELECT to_char(s.at, {0}), s.volts, s.amps, s.ah, s.wh FROM {{0}}.samples s JOIN {{0}}.runs r ON r.sync_id = "
    "s.run "
    "WHERE r.lab_id = $1 ORDER BY s.number",
    LOCAL_ISO);

// An empty filter text becomes NULL, which switches its condition off, rather than a pattern.
LabValue pattern_or_null(const std::string& part) {
  if (part.empty()) return std::nullopt;
  return contains_pattern(part);
}

double number(const LabValue& value) { return lab_double(value); }

std::optional<double> optional_number(const LabValue& value) {
  if (!value) return std::nullopt;
  return number(value);
}

// The indices follow the SELECT list of FIND_RUNS, from lab_id at 0 to expected_ah at 20, so a
// column inserted in the middle shifts those after it. NULL becomes 0 in the plain number fields,
// but stays absent in the two resistances and expected_ah. An outcome that parse_outcome does not
// know is shown as FAILED.
Run run_of(LabRow row) {
  const auto text = [&](std::size_t i) { return row[i].value_or(""); };
  return Run{.serial = text(1),
             .stand = text(2),
             .position = static_cast<int>(lab_integer(row[3])),
             .operator_ = text(4),
             .started_at = text(5),
             .finished_at = row[6],
             .current_a = number(row[7]),
             .cutoff_v = number(row[8]),
             .capacity_ah = number(row[9]),
             .energy_wh = number(row[10]),
             .last_volts = number(row[11]),
             .outcome = parse_outcome(text(12)).value_or(Outcome::FAILED),
             .note = text(13),
             .synced_at = row[14],
             .id = lab_integer(row[0]),
             .sync_id = text(15),
             .cell = text(16),
             .ir_mohm = optional_number(row[17]),
             .ir_end_mohm = optional_number(row[18]),
             .grade = text(19),
             .expected_ah = optional_number(row[20]),
             .lab_synced_at = row[14]};
}

}  // namespace

std::shared_ptr<const LabHistory> lab_history_of(const Config& config) {
  if (!config.lab_database) return nullptr;
  return std::make_shared<LabHistory>(lab_connection(config), lab_password_file(config));
}

// _schema is declared before _link and so is copied out before settings is moved away; swapping
// the two members would break that.
LabHistory::LabHistory(LabDatabase settings, std::filesystem::path password_file)
    : _schema(settings.schema), _link(std::move(settings), std::move(password_file)) {}

std::vector<LabRow> LabHistory::_query(const std::string& sql_with_schema, const std::vector<LabValue>& values) const {
  // Held from the stale check to the last row, because the steps below use the same connection and
  // must not mix with another thread's read.
  std::lock_guard lock(_lock);
  // Has to come before identifier, which quotes through the current connection: a dead one is
  // dropped here, and identifier then opens a new one.
  _link.drop_if_stale();
  // SQL parameters can stand for values but not for names, so the schema goes into the text
  // itself, quoted by the library.
  const std::string sql = fmt::format(fmt::runtime(sql_with_schema), _link.identifier(_schema));
  return _link.query(sql, values);
}

std::vector<Run> LabHistory::find_runs(const RunFilter& filter) const {
  // Filters left unset stay empty LabValues and reach the statement as NULL.
  LabValue position;
  if (filter.position) position = std::to_string(*filter.position);
  LabValue outcome;
  if (filter.outcome) outcome = std::string(text(*filter.outcome));
  LabValue from;
  if (filter.started_from) from = iso_day(*filter.started_from);
  LabValue before;  // the day after the last one
  // started_to is inclusive while the statement compares with "<". For 2024-02-29 the bound is
  // 2024-03-01, so a run started late on the 29th is still found; going through sys_days carries
  // over month ends.
  if (filter.started_to) before = iso_day(std::chrono::sys_days(*filter.started_to) + std::chrono::days(1));
  // The order of these eight values must match $1 to $8 in FIND_RUNS.
  auto rows = _query(
      FIND_RUNS, {pattern_or_null(filter.serial_part), position, outcome, from, before,
                  pattern_or_null(filter.cell_part), pattern_or_null(filter.stand_part), std::to_string(filter.limit)});
  std::vector<Run> runs;
  runs.reserve(rows.size());
  for (auto& row : rows) runs.push_back(run_of(std::move(row)));
  return runs;
}

std::vector<StoredSample> LabHistory::samples_of(std::int64_t run_id) const {
  std::vector<StoredSample> samples;
  // A run id with no samples gives an empty vector, not an error.
  for (const LabRow& row : _query(SAMPLES_OF, {std::to_string(run_id)})) {
    samples.push_back(
        {.at = row[0].value_or(""),
         .values = {.volts = number(row[1]), .amps = number(row[2]), .ah = number(row[3]), .wh = number(row[4])}});
  }
  return samples;
}

}  // namespace stand
